#pragma once

// The administrators' routes of document templates under
// /document-templates-admin: list, read, create, replace and delete templates,
// and generate one record's document as a trial. The router puts the sign-in
// and admin guards in front.

#include "documents/host.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/meta_repo.h"

namespace oxvane::handlers {

class DocumentTemplateHandler {
 public:
  struct Deps {
    documents::Host& host;
    // Where a template's table_id is checked on every save.
    metastore::MetaRepo& meta_repo;
  };

  explicit DocumentTemplateHandler(Deps deps) : d_(deps) {}

  // GET /document-templates-admin[?table_id=]: 200 {"templates":[...]}.
  Status List(http::Request& req, http::ResponseWriter& w);
  // POST /document-templates-admin: 201 with the stored template.
  Status Create(http::Request& req, http::ResponseWriter& w);
  // GET /document-templates-admin/{id}: 200 with the template and its "content".
  Status Get(http::Request& req, http::ResponseWriter& w);
  // PATCH /document-templates-admin/{id}: 200; every field is replaced.
  Status Update(http::Request& req, http::ResponseWriter& w);
  // DELETE /document-templates-admin/{id}: 204, whether or not it existed.
  Status Delete(http::Request& req, http::ResponseWriter& w);
  // POST /document-templates-admin/{id}/generate?row_id=&format=: 200 with
  // the file itself (only its Content-Type header).
  Status Generate(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
