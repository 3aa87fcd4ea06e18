;; Loads from far beyond the end of its one-page memory.
(module
  (memory 1)
  (func (export "_start")
    (drop (i32.load (i32.const 0x7ffffff0)))))
