// An endpoint module that calls one host function per request: the body
// "<function> <request JSON>" calls it with that request and answers its
// answer as the "body"; a null answer offset answers 502.

#include "endpoint_module.h"

HOST("query_table") uint64_t host_query_table(uint64_t);
HOST("list_document_templates") uint64_t host_list_document_templates(uint64_t);
HOST("get_document_template_meta") uint64_t host_get_document_template_meta(uint64_t);
HOST("render_document") uint64_t host_render_document(uint64_t);
HOST("validate_bearer_token") uint64_t host_validate_bearer_token(uint64_t);
HOST("validate_session_cookie") uint64_t host_validate_session_cookie(uint64_t);

typedef uint64_t (*host_fn)(uint64_t);
static const struct {
  const char* name;
  host_fn fn;
} functions[] = {
    {"query_table ", host_query_table},
    {"list_document_templates ", host_list_document_templates},
    {"get_document_template_meta ", host_get_document_template_meta},
    {"render_document ", host_render_document},
    {"validate_bearer_token ", host_validate_bearer_token},
    {"validate_session_cookie ", host_validate_session_cookie},
};

EXPORT("handle") int32_t handle(void) {
  uint64_t len = request_body(read_input());
  for (unsigned i = 0; i < sizeof functions / sizeof functions[0]; i++) {
    if (!body_starts(len, functions[i].name)) continue;
    uint64_t skip = 0;
    while (functions[i].name[skip]) skip++;
    uint64_t answer = functions[i].fn(block_of(body + skip, len - skip));
    if (answer == 0) {
      puts_("{\"status\":502}");
    } else {
      puts_("{\"body\":");
      put_block(answer);
      puts_("}");
    }
    emit();
    return 0;
  }
  if (body_starts(len, "log ")) host_log(block_of(body + 4, len - 4));
  puts_("{\"status\":204}");
  emit();
  return 0;
}
