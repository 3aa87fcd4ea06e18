;; The core module of the engine server's hello component (wasi:http proxy
;; world): each request gets "Hello, world!\n" with its Content-Length.
;; bench/http/install-peers.sh makes the component with wasm-tools
;; (component embed, component new) and the WIT of the wasip2 crate.
;; Signatures are the canonical ABI's lowered forms; results of more than one
;; value come back through a pointer into memory.
(module
  (import "wasi:http/types@0.2.12" "[constructor]fields" (func $fields_new (result i32)))
  ;; append(self, name, value) -> result<_, header-error>
  (import "wasi:http/types@0.2.12" "[method]fields.append"
    (func $fields_append (param i32 i32 i32 i32 i32 i32)))
  (import "wasi:http/types@0.2.12" "[constructor]outgoing-response"
    (func $response_new (param i32) (result i32)))
  ;; body(self) -> result<outgoing-body>
  (import "wasi:http/types@0.2.12" "[method]outgoing-response.body"
    (func $response_body (param i32 i32)))
  ;; write(self) -> result<output-stream>
  (import "wasi:http/types@0.2.12" "[method]outgoing-body.write"
    (func $body_write (param i32 i32)))
  ;; finish(body, option<trailers>) -> result<_, error-code>
  (import "wasi:http/types@0.2.12" "[static]outgoing-body.finish"
    (func $body_finish (param i32 i32 i32 i32)))
  ;; set(param, result<outgoing-response, error-code>), flattened
  (import "wasi:http/types@0.2.12" "[static]response-outparam.set"
    (func $outparam_set (param i32 i32 i32 i32 i64 i32 i32 i32 i32)))
  (import "wasi:http/types@0.2.12" "[resource-drop]incoming-request"
    (func $drop_request (param i32)))
  ;; blocking-write-and-flush(self, list<u8>) -> result<_, stream-error>
  (import "wasi:io/streams@0.2.12" "[method]output-stream.blocking-write-and-flush"
    (func $write_and_flush (param i32 i32 i32 i32)))
  (import "wasi:io/streams@0.2.12" "[resource-drop]output-stream"
    (func $drop_stream (param i32)))

  (memory (export "memory") 1)
  (data (i32.const 16) "Hello, world!\n")
  (data (i32.const 32) "content-length")
  (data (i32.const 48) "14")
  ;; 128..191: results returned through memory; the heap starts at 1024

  ;; Texts the host hands back (an error's message) go on a heap that the
  ;; request's instance drops whole.
  (global $heap (mut i32) (i32.const 1024))
  (func (export "cabi_realloc") (param $old i32) (param $old_size i32) (param $align i32) (param $size i32)
    (result i32)
    (local $p i32)
    (local.set $p (i32.and (i32.add (global.get $heap) (i32.sub (local.get $align) (i32.const 1)))
      (i32.sub (i32.const 0) (local.get $align))))
    (global.set $heap (i32.add (local.get $p) (local.get $size)))
    (if (i32.gt_u (global.get $heap) (i32.mul (memory.size) (i32.const 65536)))
      (then (if (i32.lt_s (memory.grow (i32.add (i32.shr_u (local.get $size) (i32.const 16)) (i32.const 1)))
                          (i32.const 0))
              (then unreachable))))
    (if (local.get $old_size)
      (then (memory.copy (local.get $p) (local.get $old) (local.get $old_size))))
    (local.get $p))

  ;; The first byte at 128 is a result's case (0: ok); its value follows at 132.
  (func $ok_handle (result i32)
    (if (i32.load8_u (i32.const 128)) (then unreachable))
    (i32.load (i32.const 132)))

  (func (export "wasi:http/incoming-handler@0.2.12#handle") (param $request i32) (param $out i32)
    (local $headers i32) (local $response i32) (local $body i32) (local $stream i32)
    (call $drop_request (local.get $request))
    (local.set $headers (call $fields_new))
    (call $fields_append (local.get $headers) (i32.const 32) (i32.const 14) (i32.const 48) (i32.const 2)
      (i32.const 128))
    (if (i32.load8_u (i32.const 128)) (then unreachable))
    (local.set $response (call $response_new (local.get $headers)))
    (call $response_body (local.get $response) (i32.const 128))
    (local.set $body (call $ok_handle))
    (call $outparam_set (local.get $out) (i32.const 0) (local.get $response)
      (i32.const 0) (i64.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0))
    (call $body_write (local.get $body) (i32.const 128))
    (local.set $stream (call $ok_handle))
    (call $write_and_flush (local.get $stream) (i32.const 16) (i32.const 14) (i32.const 128))
    (if (i32.load8_u (i32.const 128)) (then unreachable))
    (call $drop_stream (local.get $stream))
    (call $body_finish (local.get $body) (i32.const 0) (i32.const 0) (i32.const 128))
    (if (i32.load8_u (i32.const 128)) (then unreachable)))
)
