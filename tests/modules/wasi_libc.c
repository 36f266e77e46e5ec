// A plug-in built the way the plug-in kits build one for WASI: against the
// WASI C library as a reactor, so that "_initialize" runs the C library's and
// our own constructors, and the C library links in the WASI functions it needs
// (standard streams, clocks, random bytes, the environment, the pre-opened
// directory scan). Input and output go through the kernel.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kernel.h"

static int constructed;

__attribute__((constructor)) static void construct(void) { constructed = 1; }

static uint64_t block_of(const char* src, uint64_t n) {
  uint64_t block = extism_alloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, src + i, 8);
    extism_store_u64(block + i, word);
  }
  for (; i < n; i++) extism_store_u8(block + i, (uint8_t)src[i]);
  return block;
}

static void output(const char* text) {
  uint64_t n = strlen(text);
  extism_output_set(block_of(text, n), n);
}

static int fail(const char* message) {
  extism_error_set(block_of(message, strlen(message)));
  return 1;
}

// What the C library sees of the system, as one line of words.
EXPORT("probe") int32_t probe(void) {
  char line[256];
  unsigned char random[16] = {0};
  struct timespec mono;
  FILE* f = fopen("/etc/passwd", "r");
  const int open_errno = errno;
  int random_ok = getentropy(random, sizeof random) == 0;
  unsigned char any = 0;
  for (size_t i = 0; i < sizeof random; i++) any |= random[i];
  random_ok = random_ok && any != 0;
  snprintf(line, sizeof line, "ctor=%d env=%s time=%s mono=%s files=%s random=%s", constructed,
           getenv("PATH") == NULL && getenv("HOME") == NULL ? "empty" : "set",
           time(NULL) > 1577836800 ? "now" : "wrong",
           clock_gettime(CLOCK_MONOTONIC, &mono) == 0 ? "ok" : "wrong",
           f == NULL && open_errno != 0 ? "none" : "open", random_ok ? "ok" : "wrong");
  if (f != NULL) fclose(f);
  printf("wasi_libc: %s\n", line);
  fflush(stdout);
  output(line);
  return 0;
}

// Output = input in upper case, through a buffer from malloc.
EXPORT("upper") int32_t upper(void) {
  uint64_t n = extism_input_length();
  char* text = malloc(n + 1);
  if (text == NULL) return fail("out of memory");
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = extism_input_load_u64(i);
    memcpy(text + i, &word, 8);
  }
  for (; i < n; i++) text[i] = (char)extism_input_load_u8(i);
  text[n] = '\0';
  for (i = 0; i < n; i++) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = (char)(text[i] - 'a' + 'A');
  }
  extism_output_set(block_of(text, n), n);
  free(text);
  return 0;
}

// Allocates 64 KiB pieces until the C library refuses one, frees them and
// answers how many it got: the memory cap seen from inside.
EXPORT("hog") int32_t hog(void) {
  enum { kPiece = 64 * 1024, kMaxPieces = 4096 };
  static void* pieces[kMaxPieces];
  int n = 0;
  while (n < kMaxPieces && (pieces[n] = malloc(kPiece)) != NULL) {
    memset(pieces[n], 0xab, kPiece);
    n++;
  }
  for (int i = 0; i < n; i++) free(pieces[i]);
  char line[32];
  snprintf(line, sizeof line, "%d", n);
  output(line);
  return 0;
}

// Sleeps for the number of milliseconds given as input and answers how many
// passed on the monotonic clock.
EXPORT("nap") int32_t nap(void) {
  uint64_t n = extism_input_length();
  long ms = 0;
  for (uint64_t i = 0; i < n; i++) ms = ms * 10 + (extism_input_load_u8(i) - '0');
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  struct timespec want = {ms / 1000, (ms % 1000) * 1000000L};
  if (nanosleep(&want, NULL) != 0) return fail(strerror(errno));
  clock_gettime(CLOCK_MONOTONIC, &after);
  const long long passed =
      (after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1000000LL;
  char line[32];
  snprintf(line, sizeof line, "%lld", passed);
  output(line);
  return 0;
}
