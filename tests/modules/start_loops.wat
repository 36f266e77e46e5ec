;; A command whose "_start" never returns: instantiation must be cut off.
(module
  (memory (export "memory") 1)
  (func (export "_start") (loop $forever (br $forever)))
  (func (export "run") (result i32) (i32.const 0))
)
