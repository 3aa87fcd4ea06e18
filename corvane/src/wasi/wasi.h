// The WASI host: contexts, their builder, file objects and the host
// functions defined on an engine linker. This header is what the rest of the
// library uses; everything else under wasi/ is the host's own business.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "wasi/file.h"  // File and the standard-stream objects
#include "base/result.h"
#include "base/output_buffer.h"
#include "base/string_list.h"

namespace corvane::wasi {

class WasiCtx;  // the guest's view of its process for one run

// Deletes a context (usable as the store's finalizer too).
void destroy(WasiCtx *ctx);
struct WasiCtxDeleter {
  void operator()(WasiCtx *ctx) const { destroy(ctx); }
};
using WasiCtxPtr = std::unique_ptr<WasiCtx, WasiCtxDeleter>;

class WasiCtxBuilder {
 public:
  WasiCtxBuilder();  // default clocks, random source and scheduler; streams
                     // not set are an empty stdin, a stdout that keeps
                     // nothing and the host's stderr
  ~WasiCtxBuilder();
  WasiCtxBuilder(const WasiCtxBuilder &) = delete;
  WasiCtxBuilder &operator=(const WasiCtxBuilder &) = delete;

  void set_stdin(std::unique_ptr<File> file);
  void set_stdout(std::unique_ptr<File> file);
  void set_stderr(std::unique_ptr<File> file);
  // Refused only when the list outgrows its 32-bit counts or sizes.
  Result<void> push_arg(std::string_view arg);
  Result<void> push_env(std::string_view name, std::string_view value);
  // Lends a whole list instead, used as it stands (no copy): it must outlive
  // the built context and stay unchanged meanwhile.
  void lend_args(const StringList &args);
  void lend_env(const StringList &env);
  // Takes ownership of dir_fd (opened with O_DIRECTORY); refused only when the
  // descriptor table is full. Preopens get descriptors 3, 4, ... in order.
  Result<void> push_preopened_dir(int dir_fd, std::string_view guest_path);
  // Bounds the descriptors the guest may have open at once, the standard
  // streams and preopened directories included: past it, opening answers
  // EMFILE.
  void set_max_files(uint32_t count);
  // The context; the builder is spent and may only be destroyed after.
  WasiCtxPtr build();

 private:
  WasiCtx &ctx();

  WasiCtxPtr ctx_;
  std::unique_ptr<File> streams_[3];  // set ones; the rest get defaults
};

// Ends the run at the first failing host call once the deadline
// (CLOCK_MONOTONIC nanoseconds, UINT64_MAX for none) has passed or `output`
// was written past its limit; poll_oneoff waits no longer than the deadline.
void set_run_bounds(WasiCtx &ctx, uint64_t deadline_ns, StdoutBuf output);

// Exit status requested by the guest through proc_exit, if it did.
std::optional<int32_t> exit_status(const WasiCtx &ctx);

// Host functions under "wasi_snapshot_preview1" and "wasi_unstable". Each
// finds its context through the store's data, which must be the WasiCtx* of
// the run.
Result<void> define_preview1(wasmtime_linker_t *linker);
Result<void> define_preview0(wasmtime_linker_t *linker);

}  // namespace corvane::wasi
