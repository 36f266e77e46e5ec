#pragma once

// The SQL editor's snippets: named SQL texts each user keeps per data source,
// under /api/v1/datasources/{id}/sql-snippets. They live in the metadata store
// and never touch the user database. A user sees and changes only their own
// snippets; another user's snippet ID answers 404.
//
// Built once at start and shared by every request thread; keeps no state.

#include "datasource/sources.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/sql_snippet_repo.h"

namespace oxvane::handlers {

class SqlSnippetHandler {
 public:
  struct Deps {
    metastore::SqlSnippetRepo& snippets;
    // Creating a snippet checks that its data source exists.
    const datasource::Sources& sources;
  };

  explicit SqlSnippetHandler(Deps deps) : d_(deps) {}

  // GET: the caller's snippets of the data source, most recently changed first.
  Status ListSnippets(http::Request& req, http::ResponseWriter& w);
  // POST: 201 with the new snippet.
  Status CreateSnippet(http::Request& req, http::ResponseWriter& w);
  // PATCH /{snippetId}: new name and SQL.
  Status UpdateSnippet(http::Request& req, http::ResponseWriter& w);
  // DELETE /{snippetId}: 204.
  Status DeleteSnippet(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
