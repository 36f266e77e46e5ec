;; A field-type module whose every export goes wrong in its own way.
(module
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_offset" (func $input_offset (result i64)))
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (import "extism:host/env" "error_set" (func $error_set (param i64)))
  (import "extism:host/env" "var_get" (func $var_get (param i64) (result i64)))
  (import "extism:host/env" "var_set" (func $var_set (param i64 i64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "last")
  (data (i32.const 256) "{\"values\":[1]}")
  (data (i32.const 288) "unknown function foo")
  (data (i32.const 336) "{\"allowed\":\"yes\"}")
  (data (i32.const 384) "counter refused")
  (data (i32.const 416) "{\"native_type\":\"TEXT); DROP TABLE users; --\"}")
  (data (i32.const 480) "")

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

  (func $answer (param $ptr i32) (param $len i32)
    (call $output_set (call $block (local.get $ptr) (local.get $len)) (i64.extend_i32_u (local.get $len))))

  (func $remember
    (if (i64.ne (call $input_length) (i64.const 0))
      (then (call $var_set (call $block (i32.const 16) (i32.const 4)) (call $input_offset)))))

  (func (export "last") (result i32)
    (local $v i64)
    (local.set $v (call $var_get (call $block (i32.const 16) (i32.const 4))))
    (call $output_set (local.get $v) (call $length (local.get $v)))
    (i32.const 0))

  (func (export "evaluate_batch") (result i32) (call $remember) (call $answer (i32.const 256) (i32.const 14)) (i32.const 0))
  (func (export "validate_definition") (result i32) (call $remember) (call $error_set (call $block (i32.const 288) (i32.const 20))) (i32.const 1))
  (func (export "validate_upload") (result i32) (call $remember) (call $answer (i32.const 336) (i32.const 17)) (i32.const 0))
  (func (export "format_value") (result i32) (call $remember) (call $error_set (call $block (i32.const 384) (i32.const 15))) (i32.const 1))
  (func (export "native_type") (result i32) (call $remember) (call $answer (i32.const 416) (i32.const 45)) (i32.const 0))
  (func (export "transform_write_value") (result i32) (call $remember) unreachable)
)
