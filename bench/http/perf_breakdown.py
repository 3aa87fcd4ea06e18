#!/usr/bin/env python3
"""Splits the CPU samples of `perf script -F comm,tid,period,ip,sym,dso` (DWARF
call graphs) of the server into the steps of one request.

Usage: perf_breakdown.py PERF_SCRIPT_OUTPUT REQUESTS
Each sample goes to the innermost step found on its stack; time per request is
the samples' summed period divided by REQUESTS.
"""
import collections
import sys

# (step, markers): walking from the leaf, the first frame containing a marker
# decides the step.
STEPS = [
    # Release before set-up: "deallocate_memories" also contains "allocate_memor".
    ("engine: memory release (munmap, or pool reset)", ["drop_in_place<wasmtime::runtime::vm::memory::Memory>",
                                                       "deallocate_memor", "MemoryPool::deallocate", "decommit",
                                                       "reset_with_pagemap", "reset_with_original_mapping"]),
    ("engine: memory set-up (mmap or pool slot, CoW image)", ["allocate_memor", "MemoryImageSlot::instantiate",
                                                             "LocalMemory::new", "MmapMemory::new",
                                                             "MemoryPool::allocate"]),
    ("engine: store drop (rest)", ["wasmtime_store_delete"]),
    ("engine: instantiation (rest)", ["wasmtime_instance_pre_instantiate"]),
    ("engine: guest _start (JIT code, faults)", ["wasmtime_func_call_unchecked"]),
    ("engine: store creation", ["wasmtime_store_new"]),
    ("corvane: WASI set-up (build_wasi_ctx)", ["corvane::build_wasi_ctx"]),
    ("corvane: run (registry, rest)", ["corvane::run_module_instance", "corvane::run_execution_ctx",
                                        "wasm_executionctx_run"]),
    ("corvane: contexts (create, env, stdin, free)", ["wasm_executionctx_create_from_config",
                                                      "wasm_executionctx_env_add", "wasm_executionctx_stdin_set",
                                                      "wasm_executionctx_deallocate",
                                                      "wasm_return_const_char_ownership"]),
    ("tessaro: CGI header parse", ["ap_scan_script_header_err"]),
    ("tessaro: CGI variables", ["ap_add_common_vars", "ap_add_cgi_vars"]),
    # The body goes on as the guest writes it, from inside its WASI calls.
    ("tessaro: response body (output filters)", ["::pass_on", "::finish_response"]),
    ("tessaro: handler (rest)", ["content_handler"]),
]
SERVER = "server: Apache outside the handler"
GUEST = "engine: guest _start (JIT code, faults)"
WASI_CALLS = "corvane: WASI calls made by the guest"


def samples(path):
    with open(path, errors="replace") as f:
        header, frames = None, []
        for line in f:
            line = line.rstrip("\n")
            if not line.strip():
                if header is not None:
                    yield header, frames
                header, frames = None, []
            elif not line.startswith((" ", "\t")):
                header, frames = line, []
            else:
                parts = line.strip().split(None, 1)
                frames.append(parts[1] if len(parts) > 1 else "")
        if header is not None:
            yield header, frames


def main():
    path, requests = sys.argv[1], int(sys.argv[2])
    total = collections.Counter()
    kernel = collections.Counter()
    all_ns = 0
    for header, frames in samples(path):
        try:
            period = int(header.split()[2])
        except (IndexError, ValueError):
            continue
        step = SERVER
        for frame in frames:
            hit = next((name for name, marks in STEPS if any(m in frame for m in marks)), None)
            if hit:
                step = hit
                break
        # Unwinding stops at JIT frames: a host function's stack may end there.
        if step in (GUEST, SERVER) and any("corvane::wasi::" in frame for frame in frames):
            step = WASI_CALLS
        total[step] += period
        if frames and "kernel.kallsyms" in frames[0]:
            kernel[step] += period
        all_ns += period
    if not all_ns:
        print("no samples")
        return
    print(f"{'step':52} {'us/req':>8} {'share':>6} {'kernel':>7}")
    for name in [n for n, _ in STEPS] + [WASI_CALLS, SERVER]:
        if total[name] == 0:
            continue
        print(f"{name:52} {total[name] / 1000 / requests:8.1f} {100 * total[name] / all_ns:5.1f}% "
              f"{100 * kernel[name] / total[name]:6.0f}%")
    print(f"{'total':52} {all_ns / 1000 / requests:8.1f}  (kernel {100 * sum(kernel.values()) / all_ns:.0f}%)")


if __name__ == "__main__":
    main()
