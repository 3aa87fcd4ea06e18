//! Re-exports the wasmtime C API so that it ends up in one static library.
pub use wasmtime_c_api::*;
