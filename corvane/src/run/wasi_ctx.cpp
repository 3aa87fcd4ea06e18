/*
 * Turns an execution context into the WASI context of one run: standard streams, lent arguments
 * and environment, a limit on open files, and preopened directories. The directories are first
 * opened and checked one by one and held as owned descriptors; only when all of them are open are
 * they handed to the builder. A directory that fails therefore closes those opened before it.
 */
#include "run/wasi_ctx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/messages.h"
#include "base/guarded_dirs.h"
#include "base/open_beneath.h"
#include "bounds/run_files.h"
#include "base/unique_fd.h"

namespace corvane {

namespace {

// An open directory waiting to be handed over, with the name the guest will see.
struct Preopen {
  std::string guest_path;
  UniqueFd dir;
};

// Both ways of opening a directory end here. On refusal the descriptor is closed, as it was passed
// by value.
Result<UniqueFd> checked(UniqueFd fd) {
  Result<void> allowed = check_preopen(fd.get());
  if (!allowed) return std::move(allowed).take_error();
  return fd;
}

Result<UniqueFd> open_host_dir(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return make_error(os_error_text(errno));
  return checked(std::move(fd));
}

// A directory beneath one of `roots`, reached from it without leaving it
// (through "..", a symbolic link or /proc).
Result<UniqueFd> open_host_dir_beneath(const std::string &path, const std::vector<std::string> &roots) {
  // The first root that path_beneath accepts decides: if opening fails there, later roots are not
  // tried.
  for (const std::string &root : roots) {
    std::optional<std::string> rest = path_beneath(path, root);
    if (!rest) continue;
    // The root is only a starting point for the lookup and is never read, so O_PATH is enough.
    UniqueFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) return make_error(os_error_text(errno));
    UniqueFd dir(openat_beneath(base.get(), rest->c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.valid()) return checked(std::move(dir));
    if (errno == EXDEV) return make_error("it leads out of `" + root + "`");
    return make_error(os_error_text(errno));
  }
  return make_error("it is not beneath a directory this configuration may preopen");
}

}  // namespace

Result<wasi::WasiCtxPtr> build_wasi_ctx(const WasmExecutionCtx &ctx) {
  // The arguments and the environment are lent as the context holds them,
  // and the read pipe shares the context's stdin bytes. No run changes
  // either.
  const ContextTemplate &from = *ctx.from;
  wasi::WasiCtxBuilder builder;
  // A reader callback takes precedence over stdin bytes.
  if (ctx.stdin_reader.function)
    builder.set_stdin(wasi::make_read_pipe(ctx.stdin_reader));
  else
    builder.set_stdin(wasi::make_read_pipe(ctx.stdin));
  builder.set_stdout(wasi::make_write_pipe(ctx.stdout_buf));
  if (ctx.stderr_handler.function)
    builder.set_stderr(wasi::make_write_sink(ctx.stderr_handler.function, ctx.stderr_handler.data));
  else
    builder.set_stderr(wasi::make_host_stderr());
  builder.lend_args(from.argv);
  builder.lend_env(ctx.envs());

  builder.set_max_files(run_max_files(ctx.limits.max_files));

  if (from.dirs.empty() && from.mapdirs.empty()) return builder.build();
  std::vector<Preopen> preopens;
  preopens.reserve(from.dirs.size() + from.mapdirs.size());
  auto open_dir = [&](const std::string &dir) {
    // Without configured roots a directory may lie anywhere, but it still goes through
    // check_preopen.
    return from.preopen_roots.empty() ? open_host_dir(dir) : open_host_dir_beneath(dir, from.preopen_roots);
  };
  for (const std::string &dir : from.dirs) {
    Result<UniqueFd> fd = open_dir(dir);
    if (!fd) return make_error("ERROR! Failed to open host directory '" + dir + "' for preopen! " + fd.error());
    // A plain directory appears to the guest under its host path; a mapped one, below, under its
    // guest path.
    preopens.push_back({dir, std::move(fd).value()});
  }
  for (const MapDirPair &map : from.mapdirs) {
    Result<UniqueFd> fd = open_dir(map.second);
    if (!fd)
      return make_error("ERROR! Failed to open host directory '" + map.second + "' for preopen with mapping to '" +
                        map.first + "'! " + fd.error());
    preopens.push_back({map.first, std::move(fd).value()});
  }
  for (Preopen &preopen : preopens) {
    // release() ends the ownership here, so the descriptor must not be used or closed through
    // `preopen` afterwards.
    Result<void> pushed = builder.push_preopened_dir(preopen.dir.release(), preopen.guest_path);
    // Ends the process, whereas a directory that can't be opened is returned as an error.
    if (!pushed) fatal("ERROR! Can't build WASI context due to preopen directories! " + pushed.error());
  }
  return builder.build();
}

}  // namespace corvane
