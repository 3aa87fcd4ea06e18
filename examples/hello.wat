;; A module written by hand in the WebAssembly text format: the server loads
;; the .wat file directly, there is no compile step.
(module
  (import "wasi_snapshot_preview1" "fd_write"
    (func $fd_write (param $fd i32) (param $iovs i32) (param $count i32) (param $written i32)
                    (result i32)))
  (memory (export "memory") 1)
  ;; One iovec at 0: the text at 16, its length.
  (data (i32.const 16) "Hello from a module written in WAT!\n")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 36))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
