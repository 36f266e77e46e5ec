// Shared by the endpoint modules of the tests, written the way the plain C kit
// writes a plug-in: the kernel by import attributes, input and output moving
// through it in 8-byte words. Freestanding: no C library.

#include <stdint.h>

#include "kernel.h"

#define HOST(name) __attribute__((import_module("extism:host/user"), import_name(name)))

HOST("log") void host_log(uint64_t offset);

// The compiler calls these for copies and comparisons it recognises; their own
// loops must not be turned back into such calls.
__attribute__((no_builtin)) void* memcpy(void* dest, const void* src, unsigned long n) {
  uint8_t* d = dest;
  const uint8_t* s = src;
  for (unsigned long i = 0; i < n; i++) d[i] = s[i];
  return dest;
}
__attribute__((no_builtin)) int memcmp(const void* a, const void* b, unsigned long n) {
  const uint8_t* x = a;
  const uint8_t* y = b;
  for (unsigned long i = 0; i < n; i++) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

#define CAP (3u << 20)
static uint8_t input[CAP];
static uint8_t body[CAP];
static uint8_t out[CAP];
static uint64_t out_len;

static uint64_t read_input(void) {
  uint64_t n = extism_input_length();
  if (n > CAP) n = CAP;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = extism_input_load_u64(i);
    __builtin_memcpy(input + i, &w, 8);
  }
  for (; i < n; i++) input[i] = extism_input_load_u8(i);
  return n;
}

static uint64_t block_of(const uint8_t* src, uint64_t n) {
  uint64_t b = extism_alloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, src + i, 8);
    extism_store_u64(b + i, w);
  }
  for (; i < n; i++) extism_store_u8(b + i, src[i]);
  return b;
}

static void put(const uint8_t* s, uint64_t n) {
  for (uint64_t i = 0; i < n && out_len < CAP; i++) out[out_len++] = s[i];
}
static void puts_(const char* s) {
  uint64_t n = 0;
  while (s[n]) n++;
  put((const uint8_t*)s, n);
}
// Appends the bytes of a host block.
static void put_block(uint64_t b) {
  uint64_t n = extism_length(b);
  for (uint64_t i = 0; i < n && out_len < CAP; i++) out[out_len++] = extism_load_u8(b + i);
}
static void put_uint(uint64_t v) {
  char d[24];
  int n = 0;
  do {
    d[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out[out_len++] = (uint8_t)d[--n];
}
static void emit(void) {
  uint64_t b = block_of(out, out_len);
  extism_output_set(b, out_len);
  out_len = 0;
}

static int hexval(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The request's "body" (its last key) unescaped into `body`; its length.
static uint64_t request_body(uint64_t n) {
  static const char key[] = ",\"body\":\"";
  const uint64_t k = sizeof key - 1;
  uint64_t at = 0;
  int found = 0;
  for (uint64_t i = 0; i + k <= n; i++) {
    if (__builtin_memcmp(input + i, key, k) == 0) {
      at = i + k;
      found = 1;
    }
  }
  if (!found) return 0;
  uint64_t len = 0;
  for (uint64_t i = at; i < n && input[i] != '"'; i++) {
    uint8_t c = input[i];
    if (c != '\\') {
      body[len++] = c;
      continue;
    }
    c = input[++i];
    switch (c) {
      case 'n':
        body[len++] = '\n';
        break;
      case 't':
        body[len++] = '\t';
        break;
      case 'r':
        body[len++] = '\r';
        break;
      case 'b':
        body[len++] = '\b';
        break;
      case 'f':
        body[len++] = '\f';
        break;
      case 'u': {
        uint32_t cp = (uint32_t)(hexval(input[i + 1]) << 12 | hexval(input[i + 2]) << 8 |
                                 hexval(input[i + 3]) << 4 | hexval(input[i + 4]));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && input[i + 1] == '\\' && input[i + 2] == 'u') {
          uint32_t lo = (uint32_t)(hexval(input[i + 3]) << 12 | hexval(input[i + 4]) << 8 |
                                   hexval(input[i + 5]) << 4 | hexval(input[i + 6]));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (cp < 0x80) {
          body[len++] = (uint8_t)cp;
        } else if (cp < 0x800) {
          body[len++] = (uint8_t)(0xC0 | cp >> 6);
          body[len++] = (uint8_t)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          body[len++] = (uint8_t)(0xE0 | cp >> 12);
          body[len++] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
          body[len++] = (uint8_t)(0x80 | (cp & 0x3F));
        } else {
          body[len++] = (uint8_t)(0xF0 | cp >> 18);
          body[len++] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
          body[len++] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
          body[len++] = (uint8_t)(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        body[len++] = c;  // \" \\ \/
    }
  }
  return len;
}

static int body_is(uint64_t len, const char* s) {
  uint64_t n = 0;
  while (s[n]) n++;
  return len == n && __builtin_memcmp(body, s, n) == 0;
}
static int body_starts(uint64_t len, const char* s) {
  uint64_t n = 0;
  while (s[n]) n++;
  return len >= n && __builtin_memcmp(body, s, n) == 0;
}
