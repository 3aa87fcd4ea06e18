;; A reactor: `_initialize` prints "init "; `run` prints "run" and returns 0;
;; `fail` returns 3; `ask_host` calls an import no WASI host provides.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "host" "call" (func $host_call (param i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "init ")
  (data (i32.const 32) "run\n")
  (func $print (param $at i32) (param $len i32)
    (i32.store (i32.const 0) (local.get $at))
    (i32.store (i32.const 4) (local.get $len))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8))))
  (func (export "_initialize") (call $print (i32.const 16) (i32.const 5)))
  (func (export "run") (result i32) (call $print (i32.const 32) (i32.const 4)) (i32.const 0))
  (func (export "fail") (result i32) (i32.const 3))
  (func (export "ask_host") (drop (call $host_call (i32.const 0)))))
