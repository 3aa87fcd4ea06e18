// A small driver for the WASI host tests: compiles a guest and runs its
// _start the way the library runs one, with a WASI context the test builds,
// and reports what happened.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wasmtime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"
#include "run/execution_run.h"
#include "engine/wasm_engine.h"
#include "wasi/wasi.h"

namespace wasi_test {

namespace wasi = corvane::wasi;

struct Outcome {
  std::optional<int32_t> exit_status;  // set when the guest called proc_exit
  std::string trap;                    // empty when _start returned normally
  std::string out;                     // standard output
  std::string err;                     // standard error
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A guest's standard input of these bytes.
inline std::unique_ptr<wasi::File> stdin_of(std::string_view bytes) {
  return wasi::make_read_pipe(std::make_shared<const std::vector<char>>(bytes.begin(), bytes.end()));
}

inline std::string guest_path(const std::string &name) { return std::string(CORVANE_WASI_GUEST_DIR) + "/" + name + ".wasm"; }
inline std::string fixture_path(const std::string &name) { return std::string(CORVANE_WASI_FIXTURE_DIR) + "/" + name; }

// Runs `code` (binary or text) through the library's own run path with the
// context the builder makes; stdout and stderr are captured unless the
// builder already has its own.
inline Outcome run(const std::string &code, wasi::WasiCtxBuilder &builder, bool capture_streams = true) {
  Outcome result;
  corvane::StdoutBuf out = corvane::make_stdout_buf();
  corvane::StdoutBuf err = corvane::make_stdout_buf();
  if (capture_streams) {
    builder.set_stdout(wasi::make_write_pipe(out));
    builder.set_stderr(wasi::make_write_pipe(err));
  }
  wasi::WasiCtxPtr ctx = builder.build();

  corvane::Result<corvane::RunnableModulePtr> module =
      corvane::compile_module(std::vector<char>(code.begin(), code.end()), "test module");
  if (!module) {
    result.trap = "compile: " + module.error();
    return result;
  }
  corvane::Result<void> ran = corvane::run_module(*module.value(), *ctx, corvane::RunLimits{}, out);
  if (!ran) result.trap = ran.error();
  result.exit_status = wasi::exit_status(*ctx);
  ctx.reset();
  result.out.assign(out->bytes.begin(), out->bytes.end());
  result.err.assign(err->bytes.begin(), err->bytes.end());
  return result;
}

inline Outcome run_guest(const std::string &name, wasi::WasiCtxBuilder &builder) {
  return run(read_file(guest_path(name)), builder);
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opens a host directory and registers it as a preopen.
inline void preopen(wasi::WasiCtxBuilder &builder, const std::string &host, const std::string &guest) {
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto r = builder.push_preopened_dir(fd, guest);
  (void)r;
}

}  // namespace wasi_test
