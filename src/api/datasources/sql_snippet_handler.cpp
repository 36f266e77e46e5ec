/*
 * Answers the requests that list, create, change and delete stored SQL snippets. The acting user's
 * id goes into each repository call, as an argument or, on creation, in the record. Creating and
 * updating share one body check, and snippets leave through one answer type that drops the owner.
 * Only creation loads the data source; the other routes work from the ids in the path.
 */
#include "api/datasources/sql_snippet_handler.h"

#include "api/datasources/source_failure.h"
#include "auth/context.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// Snippets are small; their bodies are capped like any small JSON body.
constexpr size_t kMaxSnippetBody = size_t{4} << 20;

// The owner is not shown.
struct SqlSnippetAnswer {
  std::string id;
  std::string data_source_id;
  std::string name;
  std::string sql;
  std::string created_at;
  std::string updated_at;

  // Fills the fields by position. All are strings, so a changed order here or in the struct would
  // compile and swap values silently.
  static SqlSnippetAnswer Of(const metastore::SqlSnippet& s) {
    return {s.id, s.data_source_id, s.name, s.sql, s.created_at, s.updated_at};
  }
};
// This list decides which fields are written as JSON; a new field must be added here too.
BOOST_DESCRIBE_STRUCT(SqlSnippetAnswer, (), (id, data_source_id, name, sql, created_at, updated_at))

struct SnippetListAnswer {
  std::vector<SqlSnippetAnswer> snippets;
};
BOOST_DESCRIBE_STRUCT(SnippetListAnswer, (), (snippets))

struct SnippetBody {
  std::string name;
  std::string sql;
};

// Name and SQL as sent (untrimmed), each not blank.
Result<SnippetBody> ReadSnippetBody(http::Request& req) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, kMaxSnippetBody));
  SnippetBody b;
  body.Get("name", &b.name);
  body.Get("sql", &b.sql);
  // One check after both reads covers a bad value in either field.
  if (!body.ok()) return wire::InvalidBody();
  if (TrimSpace(b.name).empty()) return wire::Fail(wire::kMissingField, "name is required");
  if (TrimSpace(b.sql).empty()) return wire::Fail(wire::kMissingField, "sql is required");
  // Only the name has a length limit of its own; the SQL is bounded by the 4 MiB body cap.
  OX_RETURN_IF_ERROR(wire::CheckLength("name", b.name));
  return b;
}

Status SnippetNotFound() { return wire::Fail(wire::kNotFound, "sql snippet not found"); }

}  // namespace

Status SqlSnippetHandler::ListSnippets(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.snippets.List(req.ctx, req.Param("id"), auth::ActorUserID(req));
  if (!list.ok()) return wire::Fail(wire::kListFailed, list.status());
  SnippetListAnswer out;
  for (const auto& s : *list) out.snippets.push_back(SqlSnippetAnswer::Of(s));
  return wire::Reply(w, 200, out);
}

Status SqlSnippetHandler::CreateSnippet(http::Request& req, http::ResponseWriter& w) {
  // A snippet of a data source that does not exist could never be used.
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  OX_ASSIGN_OR_RETURN(SnippetBody b, ReadSnippetBody(req));
  // Read once, so that created_at and updated_at are equal on a new snippet.
  const std::string now = NowText();
  metastore::SqlSnippet s{
      .id = NewUUID(),
      .data_source_id = ds.id,
      .user_id = auth::ActorUserID(req),
      .name = std::move(b.name),
      .sql = std::move(b.sql),
      .created_at = now,
      .updated_at = now,
  };
  if (Status st = d_.snippets.Create(req.ctx, s); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  return wire::Reply(w, 201, SqlSnippetAnswer::Of(s));
}

Status SqlSnippetHandler::UpdateSnippet(http::Request& req, http::ResponseWriter& w) {
  const std::string id = req.Param("snippetId");
  const std::string user = auth::ActorUserID(req);
  // Looked up before the body is read, so an unknown snippet is reported as not found even when
  // the body is invalid.
  auto found = d_.snippets.Get(req.ctx, id, user);
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  // A failed lookup was handled above; here the lookup worked and found no snippet.
  if (!*found) return SnippetNotFound();
  OX_ASSIGN_OR_RETURN(SnippetBody b, ReadSnippetBody(req));
  // Starts from the stored record, so id, data source and created_at in the answer stay as they
  // were.
  metastore::SqlSnippet s = std::move(**found);
  s.name = std::move(b.name);
  s.sql = std::move(b.sql);
  s.updated_at = NowText();
  Status st = d_.snippets.Update(req.ctx, id, user, s.name, s.sql, s.updated_at);
  // The snippet may have been deleted between the lookup and this update.
  if (st.Is(metastore::kErrSqlSnippetNotFound)) return SnippetNotFound();
  if (!st.ok()) return wire::Fail(wire::kUpdateFailed, st);
  // The stored data source, whatever the path named.
  return wire::Reply(w, 200, SqlSnippetAnswer::Of(s));
}

Status SqlSnippetHandler::DeleteSnippet(http::Request& req, http::ResponseWriter& w) {
  // No lookup comes first: the delete itself reports a snippet that does not exist.
  Status st = d_.snippets.Delete(req.ctx, req.Param("snippetId"), auth::ActorUserID(req));
  if (st.Is(metastore::kErrSqlSnippetNotFound)) return SnippetNotFound();
  if (!st.ok()) return wire::Fail(wire::kDeleteFailed, st);
  // A 204 carries no body, so only the header is written.
  w.WriteHeader(204);
  return Status();
}

}  // namespace oxvane::handlers
