;; A WASI command: "_start" does its set-up and leaves through proc_exit(0),
;; as a C library's start code may. "run" fails unless "_start" ran.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (global $started (mut i32) (i32.const 0))
  (func (export "_start")
    (global.set $started (i32.const 1))
    (call $proc_exit (i32.const 0))
    (global.set $started (i32.const 2)))
  (func (export "run") (result i32)
    (if (result i32) (i32.eq (global.get $started) (i32.const 1))
      (then (i32.const 0))
      (else (i32.add (i32.const 10) (global.get $started)))))
)
