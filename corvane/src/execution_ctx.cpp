/*
 * Keeps a process-wide table of prepared runs, each under its own id, and executes them. A record
 * is built from a configuration, inserted into the table and then altered by id under the write
 * lock. A run by id takes the record out of the table, so the guest executes without the lock
 * held, and puts it back after a successful run. A record whose run failed is not put back, so its
 * id is unknown from then on.
 */
#include "execution_ctx.h"

#include <sys/random.h>

#include <cerrno>
#include <unordered_map>

#include "ffi_utils.h"
#include "module.h"
#include "registry_lock.h"
#include "wasi_ctx.h"
#include "wasm_engine.h"

namespace corvane {

namespace {

struct ExecutionCtxRegistry {
  RegistryLock lock{"CORVANE_EXECUTIONCTXS"};
  std::unordered_map<std::string, ExecutionCtxPtr, TextHash, TextEq> map;
};

// Allocated on first use and left alive at process exit, so calls made while other static objects
// are being destroyed still find a valid table.
ExecutionCtxRegistry &contexts() {
  static ExecutionCtxRegistry *registry = new ExecutionCtxRegistry;
  return *registry;
}

// The caller must hold the registry lock and may use the pointer only while holding it, because
// another thread can remove the record as soon as it is released.
WasmExecutionCtx *find_locked(std::string_view id) {
  auto &map = contexts().map;
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

Error not_created(std::string_view id) {
  return make_error("Wasm execution context '" + std::string(id) + "' not created previously!");
}

}  // namespace

// Four random bytes become eight uppercase hex digits. Nothing here checks whether the id is in
// use; insert_execution_ctx refuses a duplicate.
std::string generate_execution_ctx_id() {
  static const char kDigits[] = "0123456789ABCDEF";
  unsigned char random[4];
  std::size_t got = 0;
  while (got < sizeof random) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `got` until all four are there.
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("FATAL! The operating system's random source is unusable!");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id(8, '0');
  for (std::size_t i = 0; i < 4; ++i) {
    // The high half of each byte comes first: 0x3F gives '3' and then 'F'.
    id[2 * i] = kDigits[random[i] >> 4];
    id[2 * i + 1] = kDigits[random[i] & 0xF];
  }
  return id;
}

ExecutionCtxPtr make_execution_ctx(const WasmConfig &config, std::string id) {
  auto ctx = std::make_unique<WasmExecutionCtx>();
  ctx->id = std::move(id);
  ctx->config_id = config.config_id;
  ctx->module_id = config.module_id;
  ctx->args = config.args;
  // Room for a request's CGI variables, so that adding them later does not
  // reallocate while the registry is locked.
  ctx->envs.reserve(config.envs.size() + 48);
  // Copied after the reserve, so the assignment can use the larger storage: with 5 configured
  // variables there is room for 53.
  ctx->envs = config.envs;
  ctx->dirs = config.dirs;
  ctx->mapdirs = config.mapdirs;
  ctx->stdout_buf = make_stdout_buf();
  return ctx;
}

// The record gets copies of the configured values, so later changes to the configuration do not
// reach it. If the random id is already taken, the caller gets the error and no second id is
// tried.
Result<std::string> create_execution_ctx(std::string_view config_id) {
  ConfigsReader configs;
  const WasmConfig *config = configs.find(config_id);
  if (config == nullptr)
    return make_error("Wasm config '" + std::string(config_id) +
                      "' not found while creating new Wasm execution context");
  return insert_execution_ctx(make_execution_ctx(*config, generate_execution_ctx_id()));
}

Result<std::string> insert_execution_ctx(ExecutionCtxPtr ctx) {
  std::string id = ctx->id;
  {
    WriteGuard guard(contexts().lock);
    // The null value claims the id before `ctx` is given up. No other thread can see it, as it is
    // filled under the same lock.
    auto [it, inserted] = contexts().map.try_emplace(id, nullptr);
    if (inserted) {
      it->second = std::move(ctx);
      return id;
    }
  }
  // The record is destroyed outside the lock.
  return make_error("Wasm execution context '" + id + "' already exist!");
}

Result<ExecutionCtxPtr> remove_execution_ctx(std::string_view id) {
  WriteGuard guard(contexts().lock);
  auto it = contexts().map.find(id);
  if (it == contexts().map.end())
    return make_error("Wasm execution context '" + std::string(id) + "' not found!");
  // Ownership must leave the map before the erase, which would otherwise destroy the record.
  ExecutionCtxPtr ctx = std::move(it->second);
  contexts().map.erase(it);
  return ctx;
}

Result<void> add_execution_ctx_env(std::string_view id, std::string_view name, std::string_view value) {
  // Copies are made before the lock is taken: every thread's calls go
  // through this one lock.
  EnvPair pair{std::string(name), std::string(value)};
  WriteGuard guard(contexts().lock);
  WasmExecutionCtx *ctx = find_locked(id);
  if (ctx == nullptr) return not_created(id);
  // Pairs are added without looking for the name, so setting a name twice keeps both pairs in
  // order.
  ctx->envs.push_back(std::move(pair));
  return success();
}

// Replaces earlier input as a whole instead of adding to it.
Result<void> set_execution_ctx_stdin(std::string_view id, StdinBytes bytes) {
  StdinBytes old;
  {
    WriteGuard guard(contexts().lock);
    WasmExecutionCtx *ctx = find_locked(id);
    if (ctx == nullptr) return not_created(id);
    old.swap(ctx->stdin);
    ctx->stdin = std::move(bytes);
  }
  return success();  // the old bytes are freed outside the lock
}

Result<void> run_execution_ctx(WasmExecutionCtx &ctx, std::optional<int32_t> *exit_status) {
  // The reference keeps the module and its engine alive for the run, also
  // when the path is loaded afresh meanwhile.
  ModuleEntryRef entry = find_module(ctx.module_id);
  if (!entry)
    return make_error("ERROR! Wasm Module '" + ctx.module_id + "' referred by execution context '" + ctx.id +
                      "' not found!");

  InstanceSource::Lease lease = entry->instances.acquire();
  const RunnableModule &runnable = lease.module();
  Result<wasi::WasiCtxPtr> built = build_wasi_ctx(ctx, entry->program_name);
  if (!built) return make_error("ERROR! Couldn't build WASI Context for '" + ctx.config_id + "'! " + built.error());
  wasi::WasiCtxPtr wasi_ctx = std::move(built).value();

  // The store goes first, then the WASI context it points to, then the
  // lease of the instance slot the store used (declared above).
  StorePtr store = new_store(runnable.engine.get(), wasi_ctx.get());
  Result<StartFailure> started = instantiate_and_start(runnable.prepared, wasmtime_store_context(store.get()));
  if (!started) return std::move(started).take_error();

  // Read before the outcome is judged, since a guest's exit status can come together with a
  // reported start failure. Status 0 is then still a success, while status 3 with a failure gives
  // an error and leaves 3 in *exit_status. Errors returned above leave *exit_status untouched.
  std::optional<int32_t> status = wasi::exit_status(*wasi_ctx);
  if (exit_status != nullptr) *exit_status = status;
  if (status && *status == 0) return success();
  if (started.value())
    return make_error("ERROR! Invocation of function '_start' failed! Wasm Trap returned! " + *started.value());
  return success();
}

Result<RunOutput> run_execution_ctx(std::string_view id) {
  // With the record out of the table, a second call for the same id during the run gets an error
  // instead of sharing the record.
  Result<ExecutionCtxPtr> removed = remove_execution_ctx(id);
  if (!removed)
    return make_error("Can't run Wasm execution context '" + std::string(id) + "'! " + removed.error());
  ExecutionCtxPtr ctx = std::move(removed).value();

  Result<void> ran = run_execution_ctx(*ctx);
  if (!ran) return std::move(ran).take_error();

  char *block;
  std::size_t size;
  {
    WriteGuard guard(ctx->stdout_buf->lock);
    size = ctx->stdout_buf->bytes.size();
    block = ctx->stdout_buf->bytes.release_with_nul();
  }
  RunOutput output(block, size);

  // This fails when another context was inserted under the same id during the run; the caller then
  // gets the error instead of the output.
  Result<std::string> inserted = insert_execution_ctx(std::move(ctx));
  if (!inserted)
    return make_error("Can't insert back Wasm execution context '" + std::string(id) + "' after execution! " +
                      inserted.error());
  return output;
}

}  // namespace corvane
