/*
 * Keeps named SQL texts per user and data source. The acting user's ID goes into each repository
 * call or into the new row, and is taken from the request, not from the body. Create and update
 * share one body reader, which writes its own error answer when it fails, so the caller then only
 * returns.
 */
#include "api/handlers/sql_snippet_handler.h"

#include "api/handlers/datasource_handler.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace oxvane::handlers {

namespace {

// Snippets are small; their bodies are capped like any small JSON body.
constexpr size_t kMaxSnippetBody = size_t{4} << 20;

// The owner's user ID is deliberately absent from the answer; adding a field to the stored type
// does not expose it until it is listed here.
json::Object ToSqlSnippetResponse(const metastore::SqlSnippet& s) {
  json::Object o;
  o["id"] = s.id;
  o["data_source_id"] = s.data_source_id;
  o["name"] = s.name;
  o["sql"] = s.sql;
  o["created_at"] = s.created_at;
  o["updated_at"] = s.updated_at;
  return o;
}

struct SnippetBody {
  std::string name;
  std::string sql;
};

// Decodes and checks the body; nullopt after writing the error answer.
std::optional<SnippetBody> ReadSnippetBody(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, kMaxSnippetBody);
  if (!body) return std::nullopt;
  SnippetBody b;
  body->Get("name", &b.name);
  body->Get("sql", &b.sql);
  if (!body->ok()) {
    httpx::WriteInvalidBody(w);
    return std::nullopt;
  }
  // Trimming serves the test only. A name of three spaces is refused, but " totals " is stored
  // with its spaces, and the same holds for the SQL text.
  if (TrimSpace(b.name).empty()) {
    httpx::WriteError(w, 400, "missing_field", "name is required");
    return std::nullopt;
  }
  if (TrimSpace(b.sql).empty()) {
    httpx::WriteError(w, 400, "missing_field", "sql is required");
    return std::nullopt;
  }
  return b;
}

}  // namespace

void SqlSnippetHandler::ListSnippets(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.snippets.List(req.ctx, req.Param("id"), ActorUserID(req));
  if (!list.ok()) return httpx::WriteError(w, 500, "list_failed", list.status().message());
  json::Array out;
  for (const auto& s : *list) out.emplace_back(ToSqlSnippetResponse(s));
  json::Object body;
  body["snippets"] = std::move(out);
  httpx::WriteJSON(w, 200, body);
}

void SqlSnippetHandler::CreateSnippet(http::Request& req, http::ResponseWriter& w) {
  // A snippet of a data source that does not exist could never be used.
  Result<metastore::DataSource> ds = LoadDataSource(req.ctx, d_.ds_repo, req.Param("id"));
  if (!ds.ok()) {
    if (ds.status().Is(metastore::kErrDataSourceNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "data source not found");
    }
    return httpx::WriteError(w, 500, "lookup_failed", ds.status().message());
  }
  // Read after the data source lookup, so an unknown data source gets its 404 whatever the body
  // holds.
  std::optional<SnippetBody> b = ReadSnippetBody(req, w);
  if (!b) return;
  // Read once, so both timestamps of a new snippet are equal.
  const std::string now = NowText();
  metastore::SqlSnippet s{
      .id = NewUUID(),
      .data_source_id = ds->id,
      .user_id = ActorUserID(req),
      .name = std::move(b->name),
      .sql = std::move(b->sql),
      .created_at = now,
      .updated_at = now,
  };
  if (Status st = d_.snippets.Create(req.ctx, s); !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  httpx::WriteJSON(w, 201, ToSqlSnippetResponse(s));
}

void SqlSnippetHandler::UpdateSnippet(http::Request& req, http::ResponseWriter& w) {
  const std::string id = req.Param("snippetId");
  const std::string user = ActorUserID(req);
  // The user goes along with the snippet ID here and again in Update, so both calls work on the
  // same pair.
  auto found = d_.snippets.Get(req.ctx, id, user);
  if (!found.ok()) return httpx::WriteError(w, 500, "lookup_failed", found.status().message());
  if (!*found) return httpx::WriteError(w, 404, "not_found", "sql snippet not found");
  std::optional<SnippetBody> b = ReadSnippetBody(req, w);
  if (!b) return;
  // Moves the row out of the lookup result, which must not be read after this line. The ID, data
  // source and creation time stay for the answer.
  metastore::SqlSnippet s = std::move(**found);
  s.name = std::move(b->name);
  s.sql = std::move(b->sql);
  s.updated_at = NowText();
  // Only the name, text and update time are handed over as new values, so an edit cannot move a
  // snippet to another data source or owner.
  Status st = d_.snippets.Update(req.ctx, id, user, s.name, s.sql, s.updated_at);
  // Reached when the snippet vanished after the lookup above.
  if (st.Is(metastore::kErrSqlSnippetNotFound)) {
    return httpx::WriteError(w, 404, "not_found", "sql snippet not found");
  }
  if (!st.ok()) return httpx::WriteError(w, 500, "update_failed", st.message());
  // The stored data source, whatever the path named.
  httpx::WriteJSON(w, 200, ToSqlSnippetResponse(s));
}

void SqlSnippetHandler::DeleteSnippet(http::Request& req, http::ResponseWriter& w) {
  Status st = d_.snippets.Delete(req.ctx, req.Param("snippetId"), ActorUserID(req));
  if (st.Is(metastore::kErrSqlSnippetNotFound)) {
    return httpx::WriteError(w, 404, "not_found", "sql snippet not found");
  }
  if (!st.ok()) return httpx::WriteError(w, 500, "delete_failed", st.message());
  w.WriteHeader(204);
}

}  // namespace oxvane::handlers
