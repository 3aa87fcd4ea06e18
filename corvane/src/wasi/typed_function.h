// Host functions as typed C++ functions. A handler such as
//   Errno fd_pread(Call &c, uint32_t fd, Ptr iovs, uint32_t iovs_len, uint64_t offset, Ptr nread)
// gets its WebAssembly type from its parameter and result types, so the type
// is written once and a table row can't disagree with its handler.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wasi/context.h"
#include "wasi/serdes.h"

namespace corvane::wasi {

using Ptr = uint32_t;  // an address in guest memory (i32)

// What a handler sees of its call: the run's context and the guest's memory.
struct Call {
  WasiCtx &ctx;
  GuestMemory mem;

  // Guest text [ptr, ptr + len) as a view into guest memory.
  bool text(Ptr ptr, uint32_t len, std::string_view &out) const {
    const uint8_t *p = mem.at(ptr, len);
    if (!p) return false;
    out = std::string_view(reinterpret_cast<const char *>(p), len);
    return true;
  }
};

// The result of a handler that ends the run instead of returning (proc_exit):
// the trap to raise; the function has no WebAssembly results.
struct Exit {
  wasm_trap_t *trap;
};

// The WebAssembly value type of each C++ parameter type.
template <typename T>
struct ValType;
template <>
struct ValType<uint32_t> {
  static constexpr wasm_valkind_t kind = WASM_I32;
  static uint32_t from(const wasmtime_val_raw_t &v) { return static_cast<uint32_t>(v.i32); }
};
template <>
struct ValType<int32_t> {
  static constexpr wasm_valkind_t kind = WASM_I32;
  static int32_t from(const wasmtime_val_raw_t &v) { return v.i32; }
};
template <>
struct ValType<uint64_t> {
  static constexpr wasm_valkind_t kind = WASM_I64;
  static uint64_t from(const wasmtime_val_raw_t &v) { return static_cast<uint64_t>(v.i64); }
};
template <>
struct ValType<int64_t> {
  static constexpr wasm_valkind_t kind = WASM_I64;
  static int64_t from(const wasmtime_val_raw_t &v) { return v.i64; }
};

// One row of a module's table of host functions.
struct HostFunction {
  const char *name;
  wasm_functype_t *(*type)();  // a new function type, owned by the caller
  wasmtime_func_unchecked_callback_t callback;
};

// The run's context and memory for a call from the guest; nullptr context when
// the store carries none.
WasiCtx *context_of(wasmtime_caller_t *caller);
GuestMemory memory_of(WasiCtx &ctx, wasmtime_caller_t *caller);
wasm_trap_t *no_context_trap();
// A trap when the run went past one of its bounds (time, output), else
// nullptr; asked after a call that failed.
wasm_trap_t *out_of_bounds(const WasiCtx &ctx);

namespace detail {

wasm_functype_t *functype(const wasm_valkind_t *params, size_t nparams, bool errno_result);

template <typename F>
struct Handler;

template <typename R, typename... A>
struct Handler<R (*)(Call &, A...)> {
  static_assert(std::is_same_v<R, Errno> || std::is_same_v<R, Exit>, "a handler returns Errno or Exit");

  static wasm_functype_t *type() {
    static constexpr wasm_valkind_t kinds[sizeof...(A) + 1] = {ValType<A>::kind..., WASM_I32};
    return functype(kinds, sizeof...(A), std::is_same_v<R, Errno>);
  }

  template <R (*F)(Call &, A...)>
  static wasm_trap_t *callback(void *, wasmtime_caller_t *caller, wasmtime_val_raw_t *raw, size_t) {
    WasiCtx *ctx = context_of(caller);
    if (!ctx) return no_context_trap();
    Call call{*ctx, memory_of(*ctx, caller)};
    return invoke<F>(call, raw, std::index_sequence_for<A...>{});
  }

  template <R (*F)(Call &, A...), size_t... I>
  static wasm_trap_t *invoke(Call &call, wasmtime_val_raw_t *raw, std::index_sequence<I...>) {
    if constexpr (std::is_same_v<R, Exit>) {
      return F(call, ValType<A>::from(raw[I])...).trap;
    } else {
      Errno e;
      try {
        e = F(call, ValType<A>::from(raw[I])...);
      } catch (const std::bad_alloc &) {
        // A guest asking for more than the host can allocate; nothing may
        // unwind into the engine.
        e = Errno::nomem;
      } catch (...) {
        e = Errno::io;
      }
      raw[0].i32 = static_cast<int32_t>(e);  // every argument was read above
      return e == Errno::success ? nullptr : out_of_bounds(call.ctx);
    }
  }
};

}  // namespace detail

template <auto F>
constexpr HostFunction host_function(const char *name) {
  using H = detail::Handler<decltype(F)>;
  return {name, &H::type, &H::template callback<F>};
}

}  // namespace corvane::wasi
