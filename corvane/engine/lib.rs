//! Re-exports the wasmtime C API so that it ends up in one static library,
//! with a compile entry point whose helper threads end before it returns.
pub use wasmtime_c_api::*;

struct CompileJob<'a> {
    engine: &'a wasm_engine_t,
    wasm: *const u8,
    len: usize,
    out: &'a mut *mut wasmtime_module_t,
}

// The job's pointers are only used by the one thread that runs it.
unsafe impl Send for CompileJob<'_> {}

/// Compiles like `wasmtime_module_new`, spreading the functions over
/// `threads` threads (0: one per available core). The threads are joined
/// before this returns, so no helper thread outlives a compile (the process
/// may fork afterwards). Returns null and sets `*out`, or an error.
#[no_mangle]
pub unsafe extern "C" fn corvane_module_compile(
    engine: &wasm_engine_t,
    wasm: *const u8,
    len: usize,
    threads: usize,
    out: &mut *mut wasmtime_module_t,
) -> Option<Box<wasmtime_error_t>> {
    let job = CompileJob { engine, wasm, len, out };
    // Threads of our own, joined one by one once the pool is gone: a scoped
    // pool only waits for their work, and an ending thread may still be alive
    // when it returns.
    let mut handles = Vec::new();
    let built = rayon::ThreadPoolBuilder::new()
        .num_threads(threads)
        .thread_name(|i| format!("corvane-cc-{i}"))
        .spawn_handler(|thread| {
            let mut builder = std::thread::Builder::new();
            if let Some(name) = thread.name() {
                builder = builder.name(name.to_owned());
            }
            if let Some(size) = thread.stack_size() {
                builder = builder.stack_size(size);
            }
            handles.push(builder.spawn(move || thread.run())?);
            Ok(())
        })
        .build();
    let result = match built {
        Ok(pool) => {
            let result = pool.install(move || {
                let job = job;
                unsafe { wasmtime_module_new(job.engine, job.wasm, job.len, job.out) }
            });
            drop(pool);
            result
        }
        Err(e) => Some(Box::new(wasmtime_error_t::from(wasmtime::Error::msg(format!(
            "can't start the compiler's threads: {e}"
        ))))),
    };
    for handle in handles {
        let _ = handle.join();
    }
    result
}

/// Has a pooled slot's linear memory reset by the pages its run dirtied
/// (found with Linux's `PAGEMAP_SCAN` ioctl, 6.7 and later), up to the
/// keep-resident size, instead of clearing the whole keep-resident part.
/// Where the kernel lacks the ioctl the engine resets as before.
#[no_mangle]
pub extern "C" fn corvane_pooling_pagemap_scan_set(config: &mut wasmtime_pooling_allocation_config_t, enable: bool) {
    // The C API's type is a #[repr(C)] struct whose one field is the
    // engine's configuration, so both start at the same address.
    let pool = unsafe {
        &mut *(config as *mut wasmtime_pooling_allocation_config_t as *mut wasmtime::PoolingAllocationConfig)
    };
    pool.pagemap_scan(if enable { wasmtime::Enabled::Auto } else { wasmtime::Enabled::No });
}
