#include "registry/execution_ctx.h"

#include <sys/random.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/hex.h"
#include "base/messages.h"
#include "registry/lent_blocks.h"
#include "registry/registry_lock.h"

namespace corvane {

namespace {

// The registry is split into shards, each behind its own mutex, so that the
// calls of concurrent requests (a few dozen per CGI request) seldom meet on
// one lock. A mutex, not a reader-writer lock: it is held only for a lookup
// and the move of a pointer, and is cheaper to take.
constexpr int kShardBits = 6;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

// Ids are eight random characters: their bytes, mixed once, are a good
// hash; other texts (wrong ids from a caller) take the general one.
uint64_t id_hash(std::string_view id) {
  if (id.size() != 8) return std::hash<std::string_view>{}(id);
  uint64_t word;
  std::memcpy(&word, id.data(), 8);
  word *= 0x9E3779B97F4A7C15ull;
  return word ^ (word >> 29);
}

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return id_hash(id); }
};

using CtxMap = std::unordered_map<std::string, ExecutionCtxPtr, IdHash, TextEq>;

struct alignas(64) Shard {
  std::mutex lock;
  CtxMap map;
};

// The map node of a context that left, kept by its thread for the next one
// that comes in: a steady stream of contexts (and runs, which take theirs
// out and put it back) then allocates no nodes.
thread_local CtxMap::node_type t_spare_node;

struct ExecutionCtxRegistry {
  Shard shards[kShards];
};

Shard &shard_of(std::string_view id) {
  static ExecutionCtxRegistry *registry = new ExecutionCtxRegistry;
  // The top bits: the maps use the low ones.
  return registry->shards[id_hash(id) >> (64 - kShardBits)];
}

Error not_created(std::string_view id) {
  return make_error("Wasm execution context '" + std::string(id) + "' not created previously!");
}

// Calls change(ctx) with the context's own lock held, or fails when there is
// no such context. The shard's lock is held only until the context's lock is
// taken: whoever takes the context out of the registry takes its lock once
// afterwards, so it waits for a change that is under way.
template <typename F>
Result<void> change_execution_ctx(std::string_view id, F &&change) {
  Shard &shard = shard_of(id);
  std::unique_lock<std::mutex> held;
  WasmExecutionCtx *ctx = nullptr;
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.map.find(id);
    if (it == shard.map.end()) return not_created(id);
    ctx = it->second.get();
    held = std::unique_lock<std::mutex>(ctx->lock);
  }
  return change(*ctx);
}

// Random bytes for ids, drawn from the operating system a block at a time
// per thread; a forked process draws afresh, so that parent and child never
// hand out the same ids.
std::atomic<uint64_t> fork_generation{0};

// One thread's block; a byte is handed out once.
struct RandomPool {
  unsigned char bytes[256];
  std::size_t left = 0;
  uint64_t generation = 0;
};

void random_bytes(unsigned char *out, std::size_t count) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local RandomPool pool;
  RandomPool &p = pool;
  uint64_t now = fork_generation.load(std::memory_order_relaxed);
  if (p.generation != now) {
    p.left = 0;
    p.generation = now;
  }
  while (count > 0) {
    if (p.left == 0) {
      std::size_t got = 0;
      while (got < sizeof p.bytes) {
        ssize_t n = ::getrandom(p.bytes + got, sizeof p.bytes - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          fatal("FATAL! The operating system's random source is unusable!");
        }
        got += static_cast<std::size_t>(n);
      }
      p.left = sizeof p.bytes;
    }
    std::size_t n = count < p.left ? count : p.left;
    // Taken from the end, and wiped.
    std::memcpy(out, p.bytes + p.left - n, n);
    std::memset(p.bytes + p.left - n, 0, n);
    p.left -= n;
    out += n;
    count -= n;
  }
}

}  // namespace

WasmExecutionCtx::~WasmExecutionCtx() {
  if (output_lent && give_up_block(stdout_buf->bytes.data())) stdout_buf->bytes.forget();
}

void WasmExecutionCtx::take_back_output() {
  if (!output_lent) return;
  output_lent = false;
  if (give_up_block(stdout_buf->bytes.data())) stdout_buf->bytes.copy_out();
}

void give_up_output(const void *block) {
  if (!give_up_block(block)) std::free(const_cast<void *>(block));
}

std::string generate_execution_ctx_id() {
  unsigned char random[4];
  random_bytes(random, sizeof random);
  char id[8];
  for (std::size_t i = 0; i < sizeof random; ++i) hex_digits(random[i], id + 2 * i, HexCase::upper);
  return std::string(id, sizeof id);
}

StringList &WasmExecutionCtx::own_envs() {
  if (!own_envs_) {
    envs_.assign(from->envs);
    own_envs_ = true;
  }
  return envs_;
}

Result<void> WasmExecutionCtx::add_env(std::string_view first, std::string_view second, std::string_view third) {
  return own_envs().append(first, second, third);
}

Result<void> WasmExecutionCtx::add_env_block(std::string_view block, uint32_t entries) {
  return own_envs().append_packed(block, entries);
}

ExecutionCtxPtr make_execution_ctx(ContextTemplateRef from, std::string id) {
  auto ctx = std::make_unique<WasmExecutionCtx>();
  ctx->id = std::move(id);
  ctx->limits = from->limits;
  ctx->from = std::move(from);
  ctx->stdout_buf = make_stdout_buf();
  return ctx;
}

ExecutionCtxPtr make_execution_ctx(const WasmConfig &config, std::string id) {
  return make_execution_ctx(make_context_template(config), std::move(id));
}

Result<std::string> create_execution_ctx(std::string_view config_id) {
  ContextTemplateRef from = config_template(config_id);
  if (!from)
    return make_error("Wasm config '" + std::string(config_id) +
                      "' not found while creating new Wasm execution context");
  return insert_execution_ctx(make_execution_ctx(std::move(from), generate_execution_ctx_id()));
}

Result<std::string> insert_execution_ctx(ExecutionCtxPtr ctx) {
  std::string id = ctx->id;
  Shard &shard = shard_of(id);
  CtxMap::node_type node = std::move(t_spare_node);
  if (!node.empty()) {
    node.key() = id;
    node.mapped() = std::move(ctx);
    CtxMap::insert_return_type inserted;
    {
      std::lock_guard<std::mutex> guard(shard.lock);
      inserted = shard.map.insert(std::move(node));
    }
    if (inserted.inserted) return id;
    // The record is destroyed outside the lock.
    inserted.node.mapped().reset();
    t_spare_node = std::move(inserted.node);
  } else {
    std::lock_guard<std::mutex> guard(shard.lock);
    auto [it, inserted] = shard.map.try_emplace(id, nullptr);
    if (inserted) {
      it->second = std::move(ctx);
      return id;
    }
  }
  return make_error("Wasm execution context '" + id + "' already exist!");
}

Result<ExecutionCtxPtr> remove_execution_ctx(std::string_view id) {
  CtxMap::node_type node;
  {
    Shard &shard = shard_of(id);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.map.find(id);
    if (it == shard.map.end())
      return make_error("Wasm execution context '" + std::string(id) + "' not found!");
    node = shard.map.extract(it);
  }
  ExecutionCtxPtr ctx = std::move(node.mapped());
  if (t_spare_node.empty()) t_spare_node = std::move(node);
  // A change that found the context before it left is finished first.
  std::lock_guard<std::mutex> finished(ctx->lock);
  return ctx;
}

Result<void> add_execution_ctx_env(std::string_view id, std::string_view name, std::string_view value) {
  return change_execution_ctx(id, [&](WasmExecutionCtx &ctx) { return ctx.add_env(name, "=", value); });
}

Result<void> add_execution_ctx_env_block(std::string_view id, std::string_view block) {
  if (!block.empty() && block.back() != '\0') return make_error("the block does not end with a NUL byte");
  // Checked whole first, then appended as it stands: it is already in the
  // list's form.
  uint32_t entries = 0;
  for (std::size_t at = 0; at < block.size();) {
    const char *entry = block.data() + at;
    const std::size_t size = std::strlen(entry);
    const void *equals = std::memchr(entry, '=', size);
    if (equals == nullptr || equals == entry)
      return make_error("entry " + std::to_string(uint64_t{entries} + 1) + " is not NAME=VALUE");
    if (++entries == 0) return make_error("too many environment variables (the count must fit 32 bits)");
    at += size + 1;
  }
  return change_execution_ctx(id, [&](WasmExecutionCtx &ctx) {
    return entries == 0 ? success() : ctx.add_env_block(block, entries);
  });
}

Result<void> set_execution_ctx_bound(std::string_view id, Bound bound, uint64_t value) {
  return change_execution_ctx(id, [&](WasmExecutionCtx &ctx) {
    ctx.limits[bound] = value;
    return success();
  });
}

Result<void> set_execution_ctx_stdin(std::string_view id, StdinBytes bytes) {
  Result<void> set = change_execution_ctx(id, [&](WasmExecutionCtx &ctx) {
    ctx.stdin.swap(bytes);
    return success();
  });
  return set;  // the old bytes, now in `bytes`, are freed outside the locks
}

Result<void> set_execution_ctx_stderr_handler(std::string_view id, StderrHandler handler) {
  return change_execution_ctx(id, [&](WasmExecutionCtx &ctx) {
    ctx.stderr_handler = handler;
    return success();
  });
}

Result<void> set_execution_ctx_stdout_handler(std::string_view id, StdoutHandler handler) {
  return change_execution_ctx(id, [&](WasmExecutionCtx &ctx) {
    std::lock_guard<std::mutex> guard(ctx.stdout_buf->lock);
    ctx.stdout_buf->handler = handler;
    return success();
  });
}

Result<void> set_execution_ctx_stdin_reader(std::string_view id, wasi::StdinReader reader) {
  return change_execution_ctx(id, [&](WasmExecutionCtx &ctx) {
    ctx.stdin_reader = reader;
    return success();
  });
}

}  // namespace corvane
