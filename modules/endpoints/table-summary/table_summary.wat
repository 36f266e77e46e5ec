;; The "table-summary" endpoint module: GET /table-summary/:table_id answers
;; how many rows of the table the caller can read and, per column, how many
;; of them hold a value:
;;
;;   {"table_id":"…","row_count":42,"complete":true,
;;    "columns":[{"name":"id","non_null":42},…]}
;;
;; Rows are read through "query_table" as the request's caller, 250 a page
;; (so one page of large cells stays small in the host's memory), at most
;; kMaxPages pages: a larger table answers the rows counted so far with
;; "complete":false. The host reads pages in the database's own order,
;; so a table written to while it is being counted may be counted off by the
;; rows that moved.
;;
;; Errors answer {"error":{"code","message"}} as the API does: 400 for an
;; empty table ID, 403 for a caller without read permission (or without
;; credentials), 404 for an unknown table, 502 for any other failure of the
;; read.
;;
;; Nothing is unescaped: the table ID, column names and error texts are JSON
;; string tokens copied byte for byte from the host's JSON into the answer,
;; so they stay valid JSON whatever they hold.
(module
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
  (import "extism:host/env" "input_load_u64" (func $input_load_u64 (param i64) (result i64)))
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "free" (func $free (param i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (import "extism:host/env" "load_u8" (func $load_u8 (param i64) (result i32)))
  (import "extism:host/env" "load_u64" (func $load_u64 (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (import "extism:host/user" "query_table" (func $query_table (param i64) (result i64)))

  ;; Linear memory, fixed regions (16 pages, never grown):
  ;;   0x00000 static texts
  ;;   0x00400 the table ID token, quotes included (kMaxToken)
  ;;   0x01400 the key being read (kMaxToken)
  ;;   0x02400 the query_table request
  ;;   0x04400 the error token of a failed read (kMaxToken)
  ;;   0x10000 the column table: kMaxColumns entries of 16 bytes
  ;;           (name offset i32, name length i32, non-null count i64)
  ;;   0x20000 column names (kNamesSize)
  ;;   0x60000 the answer being written, up to the end of memory
  (memory (export "memory") 16)

  (data (i32.const 0x000) "\"params\":{")                       ;; 10
  (data (i32.const 0x010) "\"table_id\"")                       ;; 10
  (data (i32.const 0x020) "{\"rows\":[")                        ;; 9
  (data (i32.const 0x030) "{\"error\":")                        ;; 9
  (data (i32.const 0x040) "{\"table_id\":")                     ;; 12
  (data (i32.const 0x050) ",\"limit\":250,\"offset\":")          ;; 22
  (data (i32.const 0x070) "{\"status\":200,\"body\":{\"table_id\":") ;; 33
  (data (i32.const 0x0a0) ",\"row_count\":")                    ;; 13
  (data (i32.const 0x0b0) ",\"complete\":")                     ;; 12
  (data (i32.const 0x0c0) ",\"columns\":[")                     ;; 12
  (data (i32.const 0x0d0) "{\"name\":\"")                       ;; 9
  (data (i32.const 0x0e0) "\",\"non_null\":")                   ;; 13
  (data (i32.const 0x0f0) "]}}")                                ;; 3
  (data (i32.const 0x100) "true")                               ;; 4
  (data (i32.const 0x108) "false")                              ;; 5
  (data (i32.const 0x110) "{\"status\":")                       ;; 10
  (data (i32.const 0x120) ",\"body\":{\"error\":{\"code\":\"")    ;; 26
  (data (i32.const 0x140) "\",\"message\":")                    ;; 12
  (data (i32.const 0x150) "}}}")                                ;; 3
  (data (i32.const 0x160) "missing_field")                      ;; 13
  (data (i32.const 0x170) "forbidden")                          ;; 9
  (data (i32.const 0x180) "not_found")                          ;; 9
  (data (i32.const 0x190) "query_failed")                       ;; 12
  (data (i32.const 0x1a0) "\"permission denied")                ;; 18
  (data (i32.const 0x1c0) "\"table not found\"")                ;; 17
  (data (i32.const 0x1e0) "\"a table id is required\"")         ;; 24
  (data (i32.const 0x200) "\"query_table answered something other than rows\"") ;; 48
  (data (i32.const 0x240) "\"the table has too many columns to summarise\"") ;; 45
  (data (i32.const 0x280) "\"the table could not be read\"") ;; 29
  (data (i32.const 0x2a0) "\"the request names no table id\"") ;; 31

  (global $kTidAt i32 (i32.const 0x00400))
  (global $kKeyAt i32 (i32.const 0x01400))
  (global $kReqAt i32 (i32.const 0x02400))
  (global $kErrAt i32 (i32.const 0x04400))
  (global $kColsAt i32 (i32.const 0x10000))
  (global $kNamesAt i32 (i32.const 0x20000))
  (global $kOutAt i32 (i32.const 0x60000))
  (global $kMaxToken i32 (i32.const 4096))
  (global $kMaxColumns i32 (i32.const 4096))
  (global $kNamesSize i32 (i32.const 0x40000))
  (global $kPageRows i32 (i32.const 250))
  (global $kMaxPages i32 (i32.const 400))

  ;; The reader: bytes of the call's input or of one host block, fetched a
  ;; word at a time.
  (global $rd_input (mut i32) (i32.const 1))
  (global $rd_base (mut i64) (i64.const 0))
  (global $rd_len (mut i64) (i64.const 0))
  (global $rd_widx (mut i64) (i64.const -1))
  (global $rd_word (mut i64) (i64.const 0))

  (global $tid_len (mut i32) (i32.const 0))
  (global $err_len (mut i32) (i32.const 0))
  (global $ncols (mut i32) (i32.const 0))
  (global $names_used (mut i32) (i32.const 0))
  (global $out (mut i32) (i32.const 0))

  (func $read_input
    (global.set $rd_input (i32.const 1))
    (global.set $rd_base (i64.const 0))
    (global.set $rd_len (call $input_length))
    (global.set $rd_widx (i64.const -1)))

  (func $read_block (param $b i64)
    (global.set $rd_input (i32.const 0))
    (global.set $rd_base (local.get $b))
    (global.set $rd_len (call $length (local.get $b)))
    (global.set $rd_widx (i64.const -1)))

  ;; The byte at `pos`, or -1 past the end.
  (func $at (param $pos i64) (result i32)
    (local $w i64)
    (if (i64.ge_u (local.get $pos) (global.get $rd_len)) (then (return (i32.const -1))))
    (local.set $w (i64.shr_u (local.get $pos) (i64.const 3)))
    (if (i64.le_u (i64.add (i64.shl (local.get $w) (i64.const 3)) (i64.const 8)) (global.get $rd_len))
      (then
        (if (i64.ne (local.get $w) (global.get $rd_widx))
          (then
            (global.set $rd_widx (local.get $w))
            (if (global.get $rd_input)
              (then (global.set $rd_word (call $input_load_u64 (i64.shl (local.get $w) (i64.const 3)))))
              (else (global.set $rd_word
                      (call $load_u64 (i64.add (global.get $rd_base)
                                               (i64.shl (local.get $w) (i64.const 3)))))))))
        (return (i32.wrap_i64
                  (i64.and (i64.shr_u (global.get $rd_word)
                                      (i64.shl (i64.and (local.get $pos) (i64.const 7)) (i64.const 3)))
                           (i64.const 0xff))))))
    (if (result i32) (global.get $rd_input)
      (then (call $input_load_u8 (local.get $pos)))
      (else (call $load_u8 (i64.add (global.get $rd_base) (local.get $pos))))))

  ;; Whether the read bytes at `pos` equal linear memory [ptr, ptr+len).
  (func $matches (param $pos i64) (param $ptr i32) (param $len i32) (result i32)
    (local $i i32)
    (block $no
      (loop $next
        (br_if 1 (i32.ge_u (local.get $i) (local.get $len)))
        (br_if $no (i32.ne (call $at (i64.add (local.get $pos) (i64.extend_i32_u (local.get $i))))
                           (i32.load8_u (i32.add (local.get $ptr) (local.get $i)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (if (i32.ge_u (local.get $i) (local.get $len)) (then (return (i32.const 1))))
    (i32.const 0))

  (func $mem_eq (param $a i32) (param $b i32) (param $len i32) (result i32)
    (local $i i32)
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (if (i32.ne (i32.load8_u (i32.add (local.get $a) (local.get $i)))
                    (i32.load8_u (i32.add (local.get $b) (local.get $i))))
          (then (return (i32.const 0))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (i32.const 1))

  (func $copy (param $dst i32) (param $src i32) (param $len i32)
    (memory.copy (local.get $dst) (local.get $src) (local.get $len)))

  ;; Copies the string token starting at `pos` (its opening quote) into
  ;; memory at `dst`, quotes included, at most `cap` bytes; its length, or
  ;; -1 when it is longer or unterminated.
  (func $token (param $pos i64) (param $dst i32) (param $cap i32) (result i32)
    (local $n i32) (local $c i32) (local $esc i32)
    (if (i32.ne (call $at (local.get $pos)) (i32.const 34)) (then (return (i32.const -1))))
    (i32.store8 (local.get $dst) (i32.const 34))
    (local.set $n (i32.const 1))
    (loop $next
      (local.set $c (call $at (i64.add (local.get $pos) (i64.extend_i32_u (local.get $n)))))
      (if (i32.lt_s (local.get $c) (i32.const 0)) (then (return (i32.const -1))))
      (if (i32.ge_u (local.get $n) (local.get $cap)) (then (return (i32.const -1))))
      (i32.store8 (i32.add (local.get $dst) (local.get $n)) (local.get $c))
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (if (local.get $esc)
        (then (local.set $esc (i32.const 0)) (br $next)))
      (if (i32.eq (local.get $c) (i32.const 92))
        (then (local.set $esc (i32.const 1)) (br $next)))
      (br_if $next (i32.ne (local.get $c) (i32.const 34))))
    (local.get $n))

  ;; The position just past the string token at `pos`, or -1.
  (func $skip_string (param $pos i64) (result i64)
    (local $c i32)
    (local.set $pos (i64.add (local.get $pos) (i64.const 1)))
    (loop $next
      (local.set $c (call $at (local.get $pos)))
      (if (i32.lt_s (local.get $c) (i32.const 0)) (then (return (i64.const -1))))
      (local.set $pos (i64.add (local.get $pos) (i64.const 1)))
      (if (i32.eq (local.get $c) (i32.const 92))
        (then (local.set $pos (i64.add (local.get $pos) (i64.const 1))) (br $next)))
      (br_if $next (i32.ne (local.get $c) (i32.const 34))))
    (local.get $pos))

  ;; Finds the path parameter "table_id" in the request and keeps its token;
  ;; 0 when the request names none. Only the delimiting quotes of the
  ;; request's JSON are bare, so the first "params":{ is the member itself.
  (func $find_table_id (result i32)
    (local $pos i64) (local $c i32) (local $n i32)
    (call $read_input)
    (block $found
      (loop $scan
        (if (i64.ge_u (local.get $pos) (global.get $rd_len)) (then (return (i32.const 0))))
        (br_if $found (call $matches (local.get $pos) (i32.const 0x000) (i32.const 10)))
        (local.set $pos (i64.add (local.get $pos) (i64.const 1)))
        (br $scan)))
    (local.set $pos (i64.add (local.get $pos) (i64.const 10)))
    ;; Members "key":"value", every value a string.
    (loop $member
      (if (i32.ne (call $at (local.get $pos)) (i32.const 34)) (then (return (i32.const 0))))
      (if (call $matches (local.get $pos) (i32.const 0x010) (i32.const 10))
        (then
          (if (i32.eq (call $at (i64.add (local.get $pos) (i64.const 10))) (i32.const 58))
            (then
              (local.set $n (call $token (i64.add (local.get $pos) (i64.const 11))
                                  (global.get $kTidAt) (global.get $kMaxToken)))
              (if (i32.lt_s (local.get $n) (i32.const 0)) (then (return (i32.const 0))))
              (global.set $tid_len (local.get $n))
              (return (i32.const 1))))))
      (local.set $pos (call $skip_string (local.get $pos)))            ;; the key
      (if (i64.lt_s (local.get $pos) (i64.const 0)) (then (return (i32.const 0))))
      (local.set $pos (i64.add (local.get $pos) (i64.const 1)))        ;; ":"
      (local.set $pos (call $skip_string (local.get $pos)))            ;; the value
      (if (i64.lt_s (local.get $pos) (i64.const 0)) (then (return (i32.const 0))))
      (local.set $c (call $at (local.get $pos)))
      (local.set $pos (i64.add (local.get $pos) (i64.const 1)))
      (br_if $member (i32.eq (local.get $c) (i32.const 44))))
    (i32.const 0))

  ;; --- the answer

  (func $emit (param $ptr i32) (param $len i32)
    (call $copy (global.get $out) (local.get $ptr) (local.get $len))
    (global.set $out (i32.add (global.get $out) (local.get $len))))

  (func $emit_u64 (param $v i64)
    (local $digits i32) (local $i i32)
    ;; Digits backwards into the scratch at the end of the key buffer.
    (local.set $i (i32.const 24))
    (loop $next
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (i32.store8 (i32.add (i32.add (global.get $kKeyAt) (i32.const 4000)) (local.get $i))
                  (i32.add (i32.const 48) (i32.wrap_i64 (i64.rem_u (local.get $v) (i64.const 10)))))
      (local.set $v (i64.div_u (local.get $v) (i64.const 10)))
      (br_if $next (i64.ne (local.get $v) (i64.const 0))))
    (call $emit (i32.add (i32.add (global.get $kKeyAt) (i32.const 4000)) (local.get $i))
                (i32.sub (i32.const 24) (local.get $i))))

  ;; A new host block holding linear memory [ptr, ptr+len).
  (func $block_of (param $ptr i32) (param $len i32) (result i64)
    (local $b i64) (local $i i32)
    (local.set $b (call $alloc (i64.extend_i32_u (local.get $len))))
    (block $words
      (loop $w
        (br_if $words (i32.gt_u (i32.add (local.get $i) (i32.const 8)) (local.get $len)))
        (call $store_u64 (i64.add (local.get $b) (i64.extend_i32_u (local.get $i)))
                         (i64.load (i32.add (local.get $ptr) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 8)))
        (br $w)))
    (block $bytes
      (loop $c
        (br_if $bytes (i32.ge_u (local.get $i) (local.get $len)))
        (call $store_u8 (i64.add (local.get $b) (i64.extend_i32_u (local.get $i)))
                        (i32.load8_u (i32.add (local.get $ptr) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $c)))
    (local.get $b))

  (func $finish (result i32)
    (local $len i32)
    (local.set $len (i32.sub (global.get $out) (global.get $kOutAt)))
    (call $output_set (call $block_of (global.get $kOutAt) (local.get $len))
                      (i64.extend_i32_u (local.get $len)))
    (i32.const 0))

  ;; {"status":S,"body":{"error":{"code":"CODE","message":MESSAGE}}}, the
  ;; message a JSON string token in memory.
  (func $fail (param $status i64) (param $code i32) (param $code_len i32)
              (param $msg i32) (param $msg_len i32) (result i32)
    (global.set $out (global.get $kOutAt))
    (call $emit (i32.const 0x110) (i32.const 10))
    (call $emit_u64 (local.get $status))
    (call $emit (i32.const 0x120) (i32.const 26))
    (call $emit (local.get $code) (local.get $code_len))
    (call $emit (i32.const 0x140) (i32.const 12))
    (call $emit (local.get $msg) (local.get $msg_len))
    (call $emit (i32.const 0x150) (i32.const 3))
    (call $finish))

  ;; --- counting

  ;; The index of the column named by the key buffer [0, len), added when
  ;; new; `hint` is where it stood in the rows read so far. -1 when the
  ;; column table is full.
  (func $column (param $len i32) (param $hint i32) (result i32)
    (local $i i32) (local $e i32)
    (if (i32.lt_u (local.get $hint) (global.get $ncols))
      (then
        (local.set $e (i32.add (global.get $kColsAt) (i32.shl (local.get $hint) (i32.const 4))))
        (if (i32.and (i32.eq (i32.load offset=4 (local.get $e)) (local.get $len))
                     (call $mem_eq (i32.load (local.get $e)) (global.get $kKeyAt) (local.get $len)))
          (then (return (local.get $hint))))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (global.get $ncols)))
        (local.set $e (i32.add (global.get $kColsAt) (i32.shl (local.get $i) (i32.const 4))))
        (if (i32.and (i32.eq (i32.load offset=4 (local.get $e)) (local.get $len))
                     (call $mem_eq (i32.load (local.get $e)) (global.get $kKeyAt) (local.get $len)))
          (then (return (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (if (i32.ge_u (global.get $ncols) (global.get $kMaxColumns)) (then (return (i32.const -1))))
    (if (i32.gt_u (i32.add (global.get $names_used) (local.get $len)) (global.get $kNamesSize))
      (then (return (i32.const -1))))
    (local.set $e (i32.add (global.get $kColsAt) (i32.shl (global.get $ncols) (i32.const 4))))
    (i32.store (local.get $e) (i32.add (global.get $kNamesAt) (global.get $names_used)))
    (i32.store offset=4 (local.get $e) (local.get $len))
    (i64.store offset=8 (local.get $e) (i64.const 0))
    (call $copy (i32.add (global.get $kNamesAt) (global.get $names_used)) (global.get $kKeyAt)
                (local.get $len))
    (global.set $names_used (i32.add (global.get $names_used) (local.get $len)))
    (global.set $ncols (i32.add (global.get $ncols) (i32.const 1)))
    (i32.sub (global.get $ncols) (i32.const 1)))

  ;; Reads the rows array of a {"rows":[...]} block from just past its "[":
  ;; the number of rows, counting every non-null value per column; -1 when
  ;; the columns do not fit, -2 when the text ends early or a key is too long.
  (func $scan_rows (param $pos i64) (result i32)
    (local $c i32) (local $depth i32) (local $in_str i32) (local $esc i32)
    (local $expect i32)   ;; 0 nothing, 1 a key, 2 a value (at row level)
    (local $capture i32) (local $klen i32) (local $kidx i32) (local $cur i32)
    (local $rows i32) (local $e i32)
    (local.set $depth (i32.const 2))
    (local.set $cur (i32.const -1))
    (loop $next
      (local.set $c (call $at (local.get $pos)))
      (if (i32.lt_s (local.get $c) (i32.const 0)) (then (return (i32.const -2))))
      (local.set $pos (i64.add (local.get $pos) (i64.const 1)))
      (if (local.get $in_str)
        (then
          (if (local.get $esc)
            (then (local.set $esc (i32.const 0)))
            (else
              (if (i32.eq (local.get $c) (i32.const 92))
                (then (local.set $esc (i32.const 1)))
                (else
                  (if (i32.eq (local.get $c) (i32.const 34))
                    (then
                      (local.set $in_str (i32.const 0))
                      (if (local.get $capture)
                        (then
                          (local.set $capture (i32.const 0))
                          (local.set $cur (call $column (local.get $klen) (local.get $kidx)))
                          (if (i32.lt_s (local.get $cur) (i32.const 0)) (then (return (i32.const -1))))
                          (local.set $kidx (i32.add (local.get $kidx) (i32.const 1)))))
                      (br $next)))))))
          (if (local.get $capture)
            (then
              (if (i32.ge_u (local.get $klen) (i32.const 3072)) (then (return (i32.const -2))))
              (i32.store8 (i32.add (global.get $kKeyAt) (local.get $klen)) (local.get $c))
              (local.set $klen (i32.add (local.get $klen) (i32.const 1)))))
          (br $next)))
      ;; Outside strings. The first character of a row member's value tells
      ;; null from everything else.
      (if (i32.and (i32.eq (local.get $expect) (i32.const 2)) (i32.eq (local.get $depth) (i32.const 3)))
        (then
          (if (i32.gt_u (local.get $c) (i32.const 32))
            (then
              (local.set $expect (i32.const 0))
              (if (i32.and (i32.ne (local.get $c) (i32.const 110)) (i32.ge_s (local.get $cur) (i32.const 0)))
                (then
                  (local.set $e (i32.add (global.get $kColsAt) (i32.shl (local.get $cur) (i32.const 4))))
                  (i64.store offset=8 (local.get $e)
                             (i64.add (i64.load offset=8 (local.get $e)) (i64.const 1)))))))))
      (block $char
        (if (i32.eq (local.get $c) (i32.const 34))
          (then
            (local.set $in_str (i32.const 1))
            (if (i32.and (i32.eq (local.get $depth) (i32.const 3)) (i32.eq (local.get $expect) (i32.const 1)))
              (then
                (local.set $capture (i32.const 1))
                (local.set $klen (i32.const 0))
                (local.set $expect (i32.const 0))))
            (br $char)))
        (if (i32.eq (local.get $c) (i32.const 58))
          (then
            (if (i32.eq (local.get $depth) (i32.const 3)) (then (local.set $expect (i32.const 2))))
            (br $char)))
        (if (i32.eq (local.get $c) (i32.const 44))
          (then
            (if (i32.eq (local.get $depth) (i32.const 3)) (then (local.set $expect (i32.const 1))))
            (br $char)))
        (if (i32.eq (local.get $c) (i32.const 123))
          (then
            (if (i32.eq (local.get $depth) (i32.const 2))
              (then
                (local.set $rows (i32.add (local.get $rows) (i32.const 1)))
                (local.set $expect (i32.const 1))
                (local.set $kidx (i32.const 0))))
            (local.set $depth (i32.add (local.get $depth) (i32.const 1)))
            (br $char)))
        (if (i32.eq (local.get $c) (i32.const 91))
          (then (local.set $depth (i32.add (local.get $depth) (i32.const 1))) (br $char)))
        (if (i32.or (i32.eq (local.get $c) (i32.const 125)) (i32.eq (local.get $c) (i32.const 93)))
          (then
            (local.set $depth (i32.sub (local.get $depth) (i32.const 1)))
            (if (i32.le_s (local.get $depth) (i32.const 1)) (then (return (local.get $rows)))))))
      (br $next))
    (i32.const -2))

  ;; The error of a failed read: the status and code follow from its text.
  (func $read_failed (result i32)
    (if (call $mem_eq (global.get $kErrAt) (i32.const 0x1a0) (i32.const 18))
      (then (return (call $fail (i64.const 403) (i32.const 0x170) (i32.const 9)
                               (global.get $kErrAt) (global.get $err_len)))))
    (if (i32.and (i32.eq (global.get $err_len) (i32.const 17))
                 (call $mem_eq (global.get $kErrAt) (i32.const 0x1c0) (i32.const 17)))
      (then (return (call $fail (i64.const 404) (i32.const 0x180) (i32.const 9)
                               (global.get $kErrAt) (global.get $err_len)))))
    (call $fail (i64.const 502) (i32.const 0x190) (i32.const 12)
                (global.get $kErrAt) (global.get $err_len)))

  (func (export "handle") (result i32)
    (local $page i32) (local $rows i32) (local $total i64) (local $complete i32)
    (local $req i64) (local $ans i64) (local $i i32) (local $e i32) (local $n i32)
    (global.set $ncols (i32.const 0))
    (global.set $names_used (i32.const 0))
    (if (i32.eqz (call $find_table_id))
      (then (return (call $fail (i64.const 400) (i32.const 0x160) (i32.const 13)
                                (i32.const 0x2a0) (i32.const 31)))))
    (if (i32.le_u (global.get $tid_len) (i32.const 2))
      (then (return (call $fail (i64.const 400) (i32.const 0x160) (i32.const 13)
                                (i32.const 0x1e0) (i32.const 24)))))
    (block $counted
      (loop $pages
        ;; {"table_id":TID,"limit":1000,"offset":N}
        (global.set $out (global.get $kReqAt))
        (call $emit (i32.const 0x040) (i32.const 12))
        (call $emit (global.get $kTidAt) (global.get $tid_len))
        (call $emit (i32.const 0x050) (i32.const 22))
        (call $emit_u64 (local.get $total))
        (call $emit (i32.const 0x150) (i32.const 1))
        (local.set $req (call $block_of (global.get $kReqAt)
                                        (i32.sub (global.get $out) (global.get $kReqAt))))
        (local.set $ans (call $query_table (local.get $req)))
        (call $free (local.get $req))
        (call $read_block (local.get $ans))
        (if (call $matches (i64.const 0) (i32.const 0x030) (i32.const 9))
          (then
            (local.set $n (call $token (i64.const 9) (global.get $kErrAt) (global.get $kMaxToken)))
            (call $free (local.get $ans))
            (if (i32.lt_s (local.get $n) (i32.const 0))
              (then
                (call $copy (global.get $kErrAt) (i32.const 0x280) (i32.const 29))
                (local.set $n (i32.const 29))))
            (global.set $err_len (local.get $n))
            (return (call $read_failed))))
        (if (i32.eqz (call $matches (i64.const 0) (i32.const 0x020) (i32.const 9)))
          (then
            (call $free (local.get $ans))
            (return (call $fail (i64.const 502) (i32.const 0x190) (i32.const 12)
                                (i32.const 0x200) (i32.const 48)))))
        (local.set $rows (call $scan_rows (i64.const 9)))
        (call $free (local.get $ans))
        (if (i32.eq (local.get $rows) (i32.const -1))
          (then (return (call $fail (i64.const 502) (i32.const 0x190) (i32.const 12)
                                    (i32.const 0x240) (i32.const 45)))))
        (if (i32.lt_s (local.get $rows) (i32.const 0))
          (then (return (call $fail (i64.const 502) (i32.const 0x190) (i32.const 12)
                                    (i32.const 0x200) (i32.const 48)))))
        (local.set $total (i64.add (local.get $total) (i64.extend_i32_u (local.get $rows))))
        (local.set $page (i32.add (local.get $page) (i32.const 1)))
        (if (i32.lt_u (local.get $rows) (global.get $kPageRows))
          (then (local.set $complete (i32.const 1)) (br $counted)))
        (br_if $counted (i32.ge_u (local.get $page) (global.get $kMaxPages)))
        (br $pages)))
    ;; {"status":200,"body":{"table_id":TID,"row_count":N,"complete":B,"columns":[...]}}
    (global.set $out (global.get $kOutAt))
    (call $emit (i32.const 0x070) (i32.const 33))
    (call $emit (global.get $kTidAt) (global.get $tid_len))
    (call $emit (i32.const 0x0a0) (i32.const 13))
    (call $emit_u64 (local.get $total))
    (call $emit (i32.const 0x0b0) (i32.const 12))
    (if (local.get $complete)
      (then (call $emit (i32.const 0x100) (i32.const 4)))
      (else (call $emit (i32.const 0x108) (i32.const 5))))
    (call $emit (i32.const 0x0c0) (i32.const 12))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (global.get $ncols)))
        (local.set $e (i32.add (global.get $kColsAt) (i32.shl (local.get $i) (i32.const 4))))
        (if (local.get $i) (then (call $emit (i32.const 0x050) (i32.const 1))))  ;; ","
        (call $emit (i32.const 0x0d0) (i32.const 9))
        (call $emit (i32.load (local.get $e)) (i32.load offset=4 (local.get $e)))
        (call $emit (i32.const 0x0e0) (i32.const 13))
        (call $emit_u64 (i64.load offset=8 (local.get $e)))
        (call $emit (i32.const 0x150) (i32.const 1))  ;; "}"
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (call $emit (i32.const 0x0f0) (i32.const 3))
    (call $finish))
)
