/*
 * Adapts the document host to the interfaces that endpoint modules call. Template lookups turn the
 * host's records into the modules' own type through Meta, a render has its content type and bytes
 * moved across, and the two credential checks return the host's answer unchanged. When a host call
 * fails, its error leaves the method before any conversion.
 */
#include "server/document_capabilities.h"

namespace oxvane::server {
namespace {

// The initialisers go by position, so their order must follow the fields of DocumentTemplateMeta.
endpointmodule::DocumentTemplateMeta Meta(const documents::Template& t) {
  return {t.id, t.name, t.table_id, t.is_public};
}

}  // namespace

Result<std::optional<endpointmodule::DocumentTemplateMeta>> DocumentCapabilities::GetTemplateMeta(
    const Context&, std::string_view template_id) {
  OX_ASSIGN_OR_RETURN(std::optional<documents::Template> t, host_.GetTemplateMeta(template_id));
  // A missing template is a success with an empty optional, so a caller must test both the Result
  // and what it holds.
  if (!t) return std::optional<endpointmodule::DocumentTemplateMeta>();
  return std::optional(Meta(*t));
}

Result<std::vector<endpointmodule::DocumentTemplateMeta>>
DocumentCapabilities::ListTemplatesForTable(const Context&, std::string_view table_id) {
  OX_ASSIGN_OR_RETURN(std::vector<documents::Template> list, host_.ListTemplatesForTable(table_id));
  std::vector<endpointmodule::DocumentTemplateMeta> out;
  out.reserve(list.size());
  for (const documents::Template& t : list) out.push_back(Meta(t));
  return out;
}

Result<endpointmodule::RenderedDocument> DocumentCapabilities::RenderDocument(
    const Context& ctx, const metastore::User* caller, std::string_view template_id,
    std::string_view table_id, std::string_view row_id, std::string_view format) {
  OX_ASSIGN_OR_RETURN(documents::RenderedFile file,
                      host_.RenderDocument(ctx, caller, template_id, table_id, row_id, format));
  return endpointmodule::RenderedDocument{std::move(file.content_type), std::move(file.bytes)};
}

bool DocumentCapabilities::ValidateBearerToken(const Context& ctx, std::string_view token) {
  return host_.ValidateBearerToken(ctx, token);
}

bool DocumentCapabilities::ValidateSessionCookie(const Context& ctx,
                                                 std::string_view cookie_header) {
  return host_.ValidateSessionCookie(ctx, cookie_header);
}

}  // namespace oxvane::server
