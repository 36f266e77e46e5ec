#pragma once

// The document host as endpoint modules reach it: template metadata copied
// into the modules' own record, renders forwarded, and the two credential
// checks.

#include "documents/host.h"
#include "endpointmodule/services.h"

namespace oxvane::server {

class DocumentCapabilities final : public endpointmodule::DocumentCapabilities,
                                   public endpointmodule::BearerTokenValidator,
                                   public endpointmodule::SessionValidator {
 public:
  explicit DocumentCapabilities(const documents::Host& host) : host_(host) {}

  Result<std::optional<endpointmodule::DocumentTemplateMeta>> GetTemplateMeta(
      const Context& ctx, std::string_view template_id) override;
  Result<std::vector<endpointmodule::DocumentTemplateMeta>> ListTemplatesForTable(
      const Context& ctx, std::string_view table_id) override;
  Result<endpointmodule::RenderedDocument> RenderDocument(
      const Context& ctx, const metastore::User* caller, std::string_view template_id,
      std::string_view table_id, std::string_view row_id, std::string_view format) override;
  bool ValidateBearerToken(const Context& ctx, std::string_view token) override;
  bool ValidateSessionCookie(const Context& ctx, std::string_view cookie_header) override;

 private:
  const documents::Host& host_;
};

}  // namespace oxvane::server
