// Documents: templates, the rows they print, the renderer and the host that
// endpoint modules and the template handler share.

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "server/service_steps.h"

namespace oxvane::server {

// Each part is dereferenced as soon as a later one is built, so the order is fixed: guard before
// renderer, then templates, rows and renderer before host, and host before handler. The record
// store in c must already exist.
Status BuildDocuments(Documents& doc, Handlers& h, MetaStores& st, const Access& a,
                      const Computed& c, const config::ServerConfig& cfg) {
  std::error_code ec;
  // create_directories returns true only when it made the directory, so the mode is set on a new
  // one and an existing directory keeps its permissions.
  if (std::filesystem::create_directories(cfg.document_templates_dir, ec)) {
    ::chmod(cfg.document_templates_dir.c_str(), 0755);
  }
  // Tested after the branch because a false result means either "already there" or "failed"; ec
  // alone tells the two apart.
  if (ec) return Errorf("create document templates directory: {}", ec.message());
  doc.guard = std::make_unique<documents::SubrequestGuard>();
  doc.templates = std::make_unique<documents::Store>(cfg.document_templates_dir);
  doc.rows = std::make_unique<documents::RowFetcher>(documents::RowFetcher::Deps{
      .meta_repo = st.meta,
      .store = *c.records,
  });
  doc.renderer = std::make_unique<documents::Renderer>(
      documents::Renderer::Options{.executable = documents::DetectChromiumExecutable()},
      *doc.guard);
  doc.host = std::make_unique<documents::Host>(documents::Host::Deps{
      .templates = *doc.templates,
      .rows = *doc.rows,
      .renderer = *doc.renderer,
      .tokens = st.tokens,
      .sessions = st.sessions,
      .users = st.users,
      .table_permissions = st.table_permissions,
      .group_table_permissions = st.group_table_permissions,
      .headless = a.headless.get(),
      .security = a.settings.get(),
  });
  h.document_templates = std::make_unique<handlers::DocumentTemplateHandler>(
      handlers::DocumentTemplateHandler::Deps{.host = *doc.host, .meta_repo = st.meta});
  return Status();
}

}  // namespace oxvane::server
