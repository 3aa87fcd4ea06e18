// A small driver for the WASI host tests: compiles a guest, runs its _start
// in a fresh store whose data is the WasiCtx, and reports what happened.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wasmtime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "wasi/wasi.h"

namespace wasi_test {

namespace wasi = corvane::wasi;

struct Outcome {
  std::optional<int32_t> exit_status;  // set when the guest called proc_exit
  std::string trap;                    // empty when _start returned normally
  std::string out;                     // standard output
  std::string err;                     // standard error
};

inline wasm_engine_t *engine() {
  static wasm_engine_t *e = wasm_engine_new();
  return e;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string guest_path(const std::string &name) { return std::string(CORVANE_WASI_GUEST_DIR) + "/" + name + ".wasm"; }
inline std::string fixture_path(const std::string &name) { return std::string(CORVANE_WASI_FIXTURE_DIR) + "/" + name; }

inline std::string error_text(wasmtime_error_t *err) {
  wasm_byte_vec_t msg;
  wasmtime_error_message(err, &msg);
  std::string text(msg.data, msg.size);
  wasm_byte_vec_delete(&msg);
  wasmtime_error_delete(err);
  return text;
}

// Compiles wasm bytes or WAT text; empty on failure (with the reason in `why`).
inline wasmtime_module_t *compile(const std::string &code, std::string &why) {
  std::vector<uint8_t> wasm(code.begin(), code.end());
  if (code.compare(0, 4, std::string("\0asm", 4)) != 0) {
    wasm_byte_vec_t out;
    if (wasmtime_error_t *err = wasmtime_wat2wasm(code.data(), code.size(), &out)) {
      why = error_text(err);
      return nullptr;
    }
    wasm.assign(out.data, out.data + out.size);
    wasm_byte_vec_delete(&out);
  }
  wasmtime_module_t *module = nullptr;
  if (wasmtime_error_t *err = wasmtime_module_new(engine(), wasm.data(), wasm.size(), &module)) {
    why = error_text(err);
    return nullptr;
  }
  return module;
}

// Runs `code` with the context the builder makes; stdout and stderr are
// captured unless the builder already has its own.
inline Outcome run(const std::string &code, wasi::WasiCtxBuilder &builder, bool capture_streams = true) {
  Outcome result;
  corvane::StdoutBuf out = corvane::make_stdout_buf();
  corvane::StdoutBuf err = corvane::make_stdout_buf();
  if (capture_streams) {
    builder.set_stdout(wasi::make_write_pipe(out));
    builder.set_stderr(wasi::make_write_pipe(err));
  }
  wasi::WasiCtxPtr ctx = builder.build();

  std::string why;
  wasmtime_module_t *module = compile(code, why);
  if (!module) {
    result.trap = "compile: " + why;
    return result;
  }
  wasmtime_store_t *store = wasmtime_store_new(engine(), ctx.get(), nullptr);
  wasmtime_context_t *context = wasmtime_store_context(store);
  wasmtime_linker_t *linker = wasmtime_linker_new(engine());
  if (auto r = wasi::define_preview1(linker); !r) result.trap = "define: " + r.error();
  if (auto r = wasi::define_preview0(linker); !r) result.trap = "define: " + r.error();

  wasmtime_instance_t instance;
  wasm_trap_t *trap = nullptr;
  if (result.trap.empty()) {
    if (wasmtime_error_t *e = wasmtime_linker_instantiate(linker, context, module, &instance, &trap)) {
      result.trap = "instantiate: " + error_text(e);
    } else if (trap) {
      wasm_byte_vec_t msg;
      wasm_trap_message(trap, &msg);
      result.trap = "instantiate: " + std::string(msg.data, msg.size);
      wasm_byte_vec_delete(&msg);
      wasm_trap_delete(trap);
    }
  }
  if (result.trap.empty()) {
    wasmtime_extern_t start;
    if (!wasmtime_instance_export_get(context, &instance, "_start", 6, &start) || start.kind != WASMTIME_EXTERN_FUNC) {
      result.trap = "no _start";
    } else {
      trap = nullptr;
      wasmtime_error_t *e = wasmtime_func_call(context, &start.of.func, nullptr, 0, nullptr, 0, &trap);
      if (e) {
        result.trap = error_text(e);
      } else if (trap) {
        wasm_byte_vec_t msg;
        wasm_trap_message(trap, &msg);
        result.trap = std::string(msg.data, msg.size);
        wasm_byte_vec_delete(&msg);
        wasm_trap_delete(trap);
      }
    }
  }
  result.exit_status = wasi::exit_status(*ctx);
  wasmtime_linker_delete(linker);
  wasmtime_store_delete(store);
  wasmtime_module_delete(module);
  ctx.reset();
  result.out.assign(out->bytes.begin(), out->bytes.end());
  result.err.assign(err->bytes.begin(), err->bytes.end());
  return result;
}

inline Outcome run_guest(const std::string &name, wasi::WasiCtxBuilder &builder) {
  return run(read_file(guest_path(name)), builder);
}

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-wasi-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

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
