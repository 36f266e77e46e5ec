// A plug-in written in C the way the plain C kit writes one: the kernel is
// declared by import attributes, exports return an int32_t, input and output
// move through the kernel in 8-byte words. Built freestanding (no C library),
// so it needs only clang and wasm-ld.

#include <stdint.h>

#include "kernel.h"

static uint8_t buffer[65536 + 16];

static void copy_in(uint8_t* dest, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = extism_input_load_u64(i);
    __builtin_memcpy(dest + i, &word, 8);  // dest is deliberately unaligned
  }
  for (; i < n; i++) dest[i] = extism_input_load_u8(i);
}

static uint64_t block_of(const uint8_t* src, uint64_t n) {
  uint64_t block = extism_alloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    __builtin_memcpy(&word, src + i, 8);
    extism_store_u64(block + i, word);
  }
  for (; i < n; i++) extism_store_u8(block + i, src[i]);
  return block;
}

// Output = input reversed; an empty or oversized input is an error.
EXPORT("reverse") int32_t reverse(void) {
  uint64_t n = extism_input_length();
  if (n == 0 || n > 65536) {
    static const uint8_t message[] = "input must hold 1 to 65536 bytes";
    extism_error_set(block_of(message, sizeof message - 1));
    return 1;
  }
  uint8_t* text = buffer + 1;
  copy_in(text, n);
  for (uint64_t i = 0, j = n - 1; i < j; i++, j--) {
    uint8_t t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
  uint64_t out = block_of(text, n);
  // An 8-byte load at an odd offset of the block must see the same bytes.
  if (n >= 9) {
    uint64_t want;
    __builtin_memcpy(&want, text + 1, 8);
    if (extism_load_u64(out + 1) != want) return 2;
  }
  extism_output_set(out, extism_length(out));
  return 0;
}
