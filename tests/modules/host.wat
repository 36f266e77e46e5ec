;; Calls the field-type host functions with its input as the request block.
(module
  (import "extism:host/env" "input_offset" (func $input_offset (result i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (import "extism:host/user" "log" (func $log (param i64)))
  (import "extism:host/user" "read_related_table" (func $read_related_table (param i64) (result i64)))
  (memory (export "memory") 1)

  (func (export "log_input") (result i32)
    (call $log (call $input_offset))
    (i32.const 0))

  (func (export "log_unreadable") (result i32)
    (call $log (i64.const 12345))
    (i32.const 0))

  (func (export "related") (result i32)
    (local $answer i64)
    (local.set $answer (call $read_related_table (call $input_offset)))
    (call $output_set (local.get $answer) (call $length (local.get $answer)))
    (i32.const 0))

  (func (export "related_unreadable") (result i32)
    (local $answer i64)
    (local.set $answer (call $read_related_table (i64.const 12345)))
    (call $output_set (local.get $answer) (call $length (local.get $answer)))
    (i32.const 0))
)
