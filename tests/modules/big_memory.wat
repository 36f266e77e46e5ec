;; Asks for 10 pages at start: refused under a smaller cap.
(module
  (memory (export "memory") 10)
  (func (export "run") (result i32) (i32.const 0))
)
