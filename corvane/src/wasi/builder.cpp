#include <string>

#include "ctx.h"
#include "wasi.h"

namespace corvane::wasi {

namespace {

constexpr uint64_t max_u32 = 0xFFFFFFFFull;

WasiCtxPtr fresh_ctx() {
  WasiCtxPtr ctx(new WasiCtx);
  ctx->fds.insert_at(0, FdEntry{make_read_pipe(StdinBytes{}), 0, 0, std::nullopt});
  ctx->fds.insert_at(1, FdEntry{make_write_pipe(nullptr), 0, 0, std::nullopt});
  ctx->fds.insert_at(2, FdEntry{make_host_stderr(), 0, 0, std::nullopt});
  for (uint32_t fd = 0; fd < 3; ++fd) {
    FdEntry *e = ctx->fds.get(fd);
    e->base = e->file->max_rights();
  }
  return ctx;
}

void set_stream(WasiCtx &ctx, uint32_t fd, std::unique_ptr<File> file) {
  if (!file) return;
  (void)ctx.fds.take(fd);
  Rights base = file->max_rights();
  ctx.fds.insert_at(fd, FdEntry{std::move(file), base, 0, std::nullopt});
}

// Checks that one more NUL-terminated entry of `size` bytes keeps the list's
// count and sizes within 32 bits.
Result<void> check_entry(const std::vector<std::string> &list, uint64_t bytes, uint64_t size, const char *what) {
  if (list.size() + 1 > max_u32) return make_error(std::string("too many ") + what + " (the count must fit 32 bits)");
  if (size + 1 > max_u32) return make_error(std::string("an entry of the ") + what + " is too long for 32-bit sizes");
  if (bytes + size + 1 > max_u32) return make_error(std::string("the ") + what + " outgrow 32-bit sizes in total");
  return success();
}

}  // namespace

void destroy(WasiCtx *ctx) { delete ctx; }

WasiCtxBuilder::WasiCtxBuilder() : ctx_(fresh_ctx()) {}
WasiCtxBuilder::~WasiCtxBuilder() = default;

void WasiCtxBuilder::set_stdin(std::unique_ptr<File> file) { set_stream(*ctx_, 0, std::move(file)); }
void WasiCtxBuilder::set_stdout(std::unique_ptr<File> file) { set_stream(*ctx_, 1, std::move(file)); }
void WasiCtxBuilder::set_stderr(std::unique_ptr<File> file) { set_stream(*ctx_, 2, std::move(file)); }

Result<void> WasiCtxBuilder::push_arg(std::string_view arg) {
  if (auto r = check_entry(ctx_->args, ctx_->args_bytes, arg.size(), "arguments"); !r) return r;
  ctx_->args.emplace_back(arg);
  ctx_->args_bytes += arg.size() + 1;
  return success();
}

Result<void> WasiCtxBuilder::push_env(std::string_view name, std::string_view value) {
  uint64_t size = static_cast<uint64_t>(name.size()) + 1 + value.size();
  if (auto r = check_entry(ctx_->env, ctx_->env_bytes, size, "environment variables"); !r) return r;
  std::string entry;
  entry.reserve(size);
  entry.append(name).append("=").append(value);
  ctx_->env.push_back(std::move(entry));
  ctx_->env_bytes += size + 1;
  return success();
}

Result<void> WasiCtxBuilder::push_preopened_dir(int dir_fd, std::string_view guest_path) {
  UniqueFd fd(dir_fd);
  uint32_t slot = 3;
  while (ctx_->fds.get(slot)) ++slot;
  if (slot >= FdTable::capacity) return make_error("the WASI descriptor table is full");
  FdEntry entry;
  entry.file = make_os_dir(std::move(fd));
  entry.base = entry.file->max_rights();
  entry.inheriting = entry.file->max_inheriting();
  entry.preopen = std::string(guest_path);
  ctx_->fds.insert_at(slot, std::move(entry));
  return success();
}

WasiCtxPtr WasiCtxBuilder::build() {
  WasiCtxPtr built = std::move(ctx_);
  ctx_ = fresh_ctx();
  return built;
}

std::optional<int32_t> exit_status(const WasiCtx &ctx) { return ctx.exit_code; }

}  // namespace corvane::wasi
