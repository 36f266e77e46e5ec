// An endpoint module that answers what the request body says, so that tests
// can drive every answer rule: an empty body answers the request object it
// received as the answer's "body"; "spin" never returns; "trap" traps; "count"
// answers how many times this instance has run "count"; "log <text>" logs the
// text and answers 204; any other body is the answer itself.

#include "endpoint_module.h"

static uint64_t counted;

EXPORT("handle") int32_t handle(void) {
  uint64_t n = read_input();
  uint64_t len = request_body(n);
  if (len == 0) {
    puts_("{\"body\":");
    put(input, n);
    puts_("}");
  } else if (body_is(len, "spin")) {
    volatile uint64_t x = 0;
    for (;;) x++;
  } else if (body_is(len, "trap")) {
    __builtin_trap();
  } else if (body_is(len, "count")) {
    puts_("{\"body\":");
    put_uint(++counted);
    puts_("}");
  } else if (body_starts(len, "log ")) {
    host_log(block_of(body + 4, len - 4));
    puts_("{\"status\":204}");
  } else {
    put(body, len);
  }
  emit();
  return 0;
}
