// Documents: templates, the rows they print, the renderer and the host that
// endpoint modules and the template handler share.

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "server/service_steps.h"

namespace oxvane::server {

Status BuildDocuments(Services& s, const config::ServerConfig& cfg) {
  std::error_code ec;
  if (std::filesystem::create_directories(cfg.document_templates_dir, ec)) {
    ::chmod(cfg.document_templates_dir.c_str(), 0755);
  }
  if (ec) return Errorf("create document templates directory: {}", ec.message());
  s.document_guard = std::make_unique<documents::SubrequestGuard>();
  s.document_templates = std::make_unique<documents::Store>(cfg.document_templates_dir);
  s.document_rows = std::make_unique<documents::RowFetcher>(documents::RowFetcher::Deps{
      .meta_repo = s.meta,
      .sources = *s.sources,
      .compute = s.evaluator.get(),
  });
  s.document_renderer = std::make_unique<documents::Renderer>(
      documents::Renderer::Options{.executable = documents::DetectChromiumExecutable()},
      *s.document_guard);
  s.document_host = std::make_unique<documents::Host>(documents::Host::Deps{
      .templates = *s.document_templates,
      .rows = *s.document_rows,
      .renderer = *s.document_renderer,
      .tokens = s.tokens,
      .sessions = s.sessions,
      .users = s.users,
      .table_permissions = s.table_permissions,
      .group_table_permissions = s.group_table_permissions,
      .headless = s.headless.get(),
      .security = s.settings.get(),
  });
  s.document_template_handler = std::make_unique<handlers::DocumentTemplateHandler>(
      handlers::DocumentTemplateHandler::Deps{.host = *s.document_host, .meta_repo = s.meta});
  return Status();
}

}  // namespace oxvane::server
