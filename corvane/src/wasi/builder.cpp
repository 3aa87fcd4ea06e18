/*
 * Collects what a guest starts with, namely its arguments, environment, standard streams and
 * preopened directories, and hands it over as one WasiCtx. The stream setters park their files in
 * streams_ until build() places them at descriptors 0 to 2 and gives the context away; the other
 * setters write straight into the context.
 */
#include <string>

#include "wasi/context.h"
#include "wasi/wasi.h"

namespace corvane::wasi {

void destroy(WasiCtx *ctx) { delete ctx; }

// The context is made on first use, so that building one makes no spare.
WasiCtxBuilder::WasiCtxBuilder() = default;
WasiCtxBuilder::~WasiCtxBuilder() = default;

WasiCtx &WasiCtxBuilder::ctx() {
  if (!ctx_) ctx_.reset(new WasiCtx);
  return *ctx_;
}

void WasiCtxBuilder::set_stdin(std::unique_ptr<File> file) {
  if (file) streams_[0] = std::move(file);
}
void WasiCtxBuilder::set_stdout(std::unique_ptr<File> file) {
  if (file) streams_[1] = std::move(file);
}
void WasiCtxBuilder::set_stderr(std::unique_ptr<File> file) {
  if (file) streams_[2] = std::move(file);
}

// Points args back at the context's own list, so a push after lend_args() replaces the lent list
// instead of adding to it.
Result<void> WasiCtxBuilder::push_arg(std::string_view arg) {
  WasiCtx &c = ctx();
  c.args = &c.own_args;
  return c.own_args.append(arg);
}

Result<void> WasiCtxBuilder::push_env(std::string_view name, std::string_view value) {
  WasiCtx &c = ctx();
  c.env = &c.own_env;
  return c.own_env.append(name, "=", value);
}

// Just the address is kept, so the lent list must outlive the context.
void WasiCtxBuilder::lend_args(const StringList &args) { ctx().args = &args; }
void WasiCtxBuilder::lend_env(const StringList &env) { ctx().env = &env; }

Result<void> WasiCtxBuilder::push_preopened_dir(int dir_fd, std::string_view guest_path) {
  UniqueFd fd(dir_fd);
  WasiCtx &c = ctx();
  // Descriptors 0 to 2 are left for build() to fill; with 3 and 4 taken, the loop stops at 5.
  uint32_t slot = 3;
  while (c.fds.get(slot)) ++slot;
  if (slot >= FdTable::capacity) return make_error("the WASI descriptor table is full");
  FdEntry entry;
  entry.file = make_os_dir(std::move(fd));
  entry.base = entry.file->max_rights();
  entry.inheriting = entry.file->max_inheriting();
  entry.preopen = std::string(guest_path);
  c.fds.insert_at(slot, std::move(entry));
  return success();
}

void WasiCtxBuilder::set_max_files(uint32_t count) { ctx().fds.set_limit(count); }

WasiCtxPtr WasiCtxBuilder::build() {
  WasiCtx &c = ctx();
  if (!streams_[0]) streams_[0] = make_read_pipe(StdinBytes{});
  if (!streams_[1]) streams_[1] = make_write_pipe(nullptr);
  if (!streams_[2]) streams_[2] = make_host_stderr();
  // Highest first, so that the table grows once.
  for (uint32_t fd = 3; fd-- > 0;) {
    // Read before the braces below move the stream out, since they are evaluated left to right.
    Rights base = streams_[fd]->max_rights();
    c.fds.insert_at(fd, FdEntry{std::move(streams_[fd]), base, 0, std::nullopt});
  }
  return std::move(ctx_);
}

std::optional<int32_t> exit_status(const WasiCtx &ctx) { return ctx.exit_code; }

void set_run_bounds(WasiCtx &ctx, uint64_t deadline_ns, StdoutBuf output) {
  ctx.deadline_ns = deadline_ns;
  ctx.output = std::move(output);
}

}  // namespace corvane::wasi
