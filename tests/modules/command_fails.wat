;; A WASI command whose "_start" exits with status 2: the module cannot serve.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (func (export "_start") (call $proc_exit (i32.const 2)))
  (func (export "run") (result i32) (i32.const 0))
)
