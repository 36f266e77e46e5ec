;; Shaped like a module of the plain C plug-in kit: exports take nothing and
;; return i32; input and output pass only through the kernel functions, the
;; input in 8-byte words first and then bytes.
(module
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
  (import "extism:host/env" "input_load_u64" (func $input_load_u64 (param i64) (result i64)))
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (import "extism:host/env" "load_u64" (func $load_u64 (param i64) (result i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (import "extism:host/env" "error_set" (func $error_set (param i64)))
  (import "extism:host/env" "var_get" (func $var_get (param i64) (result i64)))
  (import "extism:host/env" "var_set" (func $var_set (param i64 i64)))
  (import "extism:host/env" "log_info" (func $log_info (param i64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "bad input")
  (data (i32.const 32) "count")
  (data (i32.const 48) "hello from the plug-in")

  ;; A new block holding linear memory [ptr, ptr+len).
  (func $block (param $ptr i32) (param $len i32) (result i64)
    (local $b i64) (local $i i32)
    (local.set $b (call $alloc (i64.extend_i32_u (local.get $len))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (call $store_u8 (i64.add (local.get $b) (i64.extend_i32_u (local.get $i)))
                        (i32.load8_u (i32.add (local.get $ptr) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (local.get $b))

  ;; Output = input, copied word by word, the tail byte by byte.
  (func (export "echo") (result i32)
    (local $n i64) (local $b i64) (local $i i64)
    (local.set $n (call $input_length))
    (local.set $b (call $alloc (local.get $n)))
    (block $words
      (loop $w
        (br_if $words (i64.gt_u (i64.add (local.get $i) (i64.const 8)) (local.get $n)))
        (call $store_u64 (i64.add (local.get $b) (local.get $i))
                         (call $input_load_u64 (local.get $i)))
        (local.set $i (i64.add (local.get $i) (i64.const 8)))
        (br $w)))
    (block $bytes
      (loop $c
        (br_if $bytes (i64.ge_u (local.get $i) (local.get $n)))
        (call $store_u8 (i64.add (local.get $b) (local.get $i))
                        (call $input_load_u8 (local.get $i)))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $c)))
    (call $output_set (local.get $b) (local.get $n))
    (i32.const 0))

  ;; An 8-byte word stored and loaded back at an odd offset.
  (func (export "unaligned") (result i32)
    (local $b i64)
    (local.set $b (call $alloc (i64.const 16)))
    (call $store_u64 (i64.add (local.get $b) (i64.const 3)) (i64.const 0x1122334455667788))
    (if (i64.ne (call $load_u64 (i64.add (local.get $b) (i64.const 3)))
                (i64.const 0x1122334455667788))
      (then (return (i32.const 1))))
    (call $output_set (local.get $b) (i64.const 16))
    (i32.const 0))

  (func (export "fail") (result i32)
    (call $error_set (call $block (i32.const 16) (i32.const 9)))
    (i32.const 1))

  (func (export "fail_silently") (result i32) (i32.const 3))

  ;; A counter kept in a variable across calls; the output is its value as one byte.
  (func (export "count") (result i32)
    (local $key i64) (local $v i64) (local $n i32)
    (local.set $key (call $block (i32.const 32) (i32.const 5)))
    (local.set $v (call $var_get (local.get $key)))
    (if (i64.ne (local.get $v) (i64.const 0))
      (then (local.set $n (i32.wrap_i64 (i64.and (call $load_u64 (local.get $v)) (i64.const 0xff))))))
    (local.set $n (i32.add (local.get $n) (i32.const 1)))
    (local.set $v (call $alloc (i64.const 8)))
    (call $store_u64 (local.get $v) (i64.extend_i32_u (local.get $n)))
    (call $var_set (local.get $key) (local.get $v))
    (call $output_set (local.get $v) (i64.const 1))
    (i32.const 0))

  (func (export "log") (result i32)
    (call $log_info (call $block (i32.const 48) (i32.const 22)))
    (i32.const 0))

  ;; Reads past the end of the input: the kernel traps.
  (func (export "overread") (result i32)
    (drop (call $input_load_u64 (call $input_length)))
    (i32.const 0))
)
