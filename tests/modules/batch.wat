;; A trivial "evaluate_batch" for benchmarks: reads its whole input through the
;; kernel, as a real module does, and answers one value per record for a page
;; of 100 records.
(module
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_load_u64" (func $input_load_u64 (param i64) (result i64)))
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory (export "memory") 1)
  (data (i32.const 1024) "{\"values\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}")

  (func (export "evaluate_batch") (result i32)
    (local $i i64) (local $n i64) (local $b i64) (local $j i32)
    ;; read the request into linear memory at 4096, word by word
    (local.set $n (call $input_length))
    (block $done
      (loop $w
        (br_if $done (i64.gt_u (i64.add (local.get $i) (i64.const 8)) (local.get $n)))
        (i64.store (i32.add (i32.const 4096) (i32.wrap_i64 (local.get $i)))
                   (call $input_load_u64 (local.get $i)))
        (local.set $i (i64.add (local.get $i) (i64.const 8)))
        (br $w)))
    ;; answer from the data segment
    (local.set $b (call $alloc (i64.const 212)))
    (block $out
      (loop $c
        (br_if $out (i32.ge_u (local.get $j) (i32.const 212)))
        (call $store_u8 (i64.add (local.get $b) (i64.extend_i32_u (local.get $j)))
                        (i32.load8_u (i32.add (i32.const 1024) (local.get $j))))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br $c)))
    (call $output_set (local.get $b) (i64.const 212))
    (i32.const 0))
)
