;; Faults a host must survive: a trap, an endless loop, memory growth up to the
;; cap, a clean and an unclean exit, and an outgoing HTTP request. "ok" answers
;; "alive" and how many times it ran since the instance was made.
(module
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (import "extism:host/env" "http_request" (func $http_request (param i64 i64) (result i64)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (global $runs (mut i32) (i32.const 0))

  (func $out_u64 (param $v i64)
    (local $b i64)
    (local.set $b (call $alloc (i64.const 8)))
    (call $store_u64 (local.get $b) (local.get $v))
    (call $output_set (local.get $b) (i64.const 8)))

  (func (export "ok") (result i32)
    (global.set $runs (i32.add (global.get $runs) (i32.const 1)))
    (call $out_u64 (i64.extend_i32_u (global.get $runs)))
    (i32.const 0))

  (func (export "trap") (result i32)
    (global.set $runs (i32.add (global.get $runs) (i32.const 1)))
    unreachable)

  (func (export "spin") (result i32)
    (loop $forever (br $forever))
    (i32.const 0))

  ;; Grows one page at a time until refused; answers the final size in pages.
  (func (export "grow_all") (result i32)
    (block $refused
      (loop $more
        (br_if $refused (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
        (br $more)))
    (call $out_u64 (i64.extend_i32_u (memory.size)))
    (i32.const 0))

  ;; One growth of 5000 pages, past the default cap: answers memory.grow's result.
  (func (export "grow_big") (result i32)
    (call $out_u64 (i64.extend_i32_s (memory.grow (i32.const 5000))))
    (i32.const 0))

  (func (export "exit_clean") (result i32)
    (call $proc_exit (i32.const 0))
    (i32.const 7))

  (func (export "exit_dirty") (result i32)
    (call $proc_exit (i32.const 3))
    (i32.const 0))

  ;; The request block holds "secret!!", as a request's headers may hold a token.
  (func (export "http") (result i32)
    (local $req i64)
    (local.set $req (call $alloc (i64.const 8)))
    (call $store_u64 (local.get $req) (i64.const 0x2121746572636573))
    (drop (call $http_request (local.get $req) (i64.const 0)))
    (i32.const 0))

  (func (export "takes_arg") (param i32) (result i32) (i32.const 0))
)
