/*
 * Lists, stores and deletes document templates and renders one for a single row. Records and
 * content live in the store behind `d_.host.templates()`, while `d_.meta_repo` tells whether a
 * template's table exists. Creating and updating share `ReadWriteFields`, which finishes its
 * checks of the body before anything is saved. Answers about a single template carry its version
 * as an ETag, and an update has its version compared with the stored one inside the save.
 */
#include "api/documents/document_template_handler.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "auth/context.h"
#include "documents/renderer.h"
#include "documents/row_fetcher.h"
#include "documents/template_html.h"
#include "lib/base/time.h"
#include "lib/json/record.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/object_version.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

struct TemplateAnswer {
  std::string id;
  std::string name;
  std::string table_id;
  bool is_public = false;
  std::string created_at;
  std::string updated_at;
  int64_t version = 1;

  // The values are matched to the fields by position. Most are strings, so two in the wrong order
  // would still compile and be sent under each other's keys.
  static TemplateAnswer Of(const documents::Template& t) {
    return {t.id,
            t.name,
            t.table_id,
            t.is_public,
            FormatTimeUTC(t.created_at),
            FormatTimeUTC(t.updated_at),
            t.version};
  }
};
BOOST_DESCRIBE_STRUCT(TemplateAnswer, (),
                      (id, name, table_id, is_public, created_at, updated_at, version))

struct TemplatesAnswer {
  std::vector<TemplateAnswer> templates;
};
BOOST_DESCRIBE_STRUCT(TemplatesAnswer, (), (templates))

// The keys in alphabetical order.
struct TemplateWithContentAnswer {
  std::string content;
  std::string created_at;
  std::string id;
  bool is_public = false;
  std::string name;
  std::string table_id;
  std::string updated_at;
  int64_t version = 1;
};
BOOST_DESCRIBE_STRUCT(TemplateWithContentAnswer, (),
                      (content, created_at, id, is_public, name, table_id, updated_at, version))

struct WriteFields {
  std::string name;
  std::string table_id;
  bool is_public = false;
  std::string content;
  // Kept whole because the version can be checked only later, inside the save, when the stored
  // template is at hand.
  wire::BodyFields body;  // for the version an update names
};

// The body's fields, then the table they name.
Result<WriteFields> ReadWriteFields(http::Request& req, metastore::MetaRepo& meta) {
  WriteFields f;
  OX_ASSIGN_OR_RETURN(f.body, wire::ReadJSONBody(req, security::BodyCap(req)));
  f.body.Get("name", &f.name);
  f.body.Get("table_id", &f.table_id);
  f.body.Get("is_public", &f.is_public);
  f.body.Get("content", &f.content);
  // Asked once after all the reads: a field of the wrong type shows up here, whereas an absent one
  // keeps its empty or false default and is left to the checks below.
  if (!f.body.ok()) return wire::InvalidBody();
  if (f.name.empty() || f.table_id.empty()) {
    return wire::Fail(wire::kMissingField, "name and table_id are required");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("name", f.name));
  // A template of a table that does not exist could never render.
  auto table = meta.GetTable(req.ctx, f.table_id);
  // The lookup has two levels: the result says whether it worked, the value inside whether a table
  // was found. A store failure is thus not reported as a wrong `table_id`.
  if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status());
  if (!*table) return wire::Fail(wire::kInvalidField, "table_id does not name an existing table");
  // A template that does not parse would fail every render of it; refused
  // before anything is written, the stored one stays as it was.
  if (Status st = documents::CheckTemplateSource(f.content); !st.ok()) {
    return wire::Fail(wire::kInvalidField, "template does not parse: " + st.message());
  }
  return f;
}

}  // namespace

// Reads all templates and filters them here. Without `table_id` every template is listed; an ID
// that matches none gives an empty list and not a 404.
Status DocumentTemplateHandler::List(http::Request& req, http::ResponseWriter& w) {
  auto all = d_.host.templates().List();
  if (!all.ok()) return wire::Fail(wire::kListFailed, all.status());
  const std::string table_id = req.Query("table_id");
  TemplatesAnswer out;
  for (const auto& t : *all) {
    if (table_id.empty() || t.table_id == table_id) out.templates.push_back(TemplateAnswer::Of(t));
  }
  return wire::Reply(w, 200, out);
}

Status DocumentTemplateHandler::Create(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(WriteFields f, ReadWriteFields(req, d_.meta_repo));
  // No ID is set, and the answer is built from what `Save` returns, since the ID, times and
  // version are not known before. There is no version check either, as nothing is being replaced.
  auto saved = d_.host.templates().Save(
      documents::Template{
          .name = std::move(f.name), .table_id = std::move(f.table_id), .is_public = f.is_public},
      f.content);
  if (!saved.ok()) return wire::Fail(wire::kCreateFailed, saved.status());
  // Headers have to be set before `Reply` sends the answer.
  wire::SetETag(w, saved->version);
  return wire::Reply(w, 201, TemplateAnswer::Of(*saved));
}

Status DocumentTemplateHandler::Get(http::Request& req, http::ResponseWriter& w) {
  auto found = d_.host.templates().Get(req.Param("id"));
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  if (!*found) return wire::Fail(wire::kNotFound, "template not found");
  auto content = d_.host.templates().GetContent((*found)->id);
  if (!content.ok()) return wire::Fail(wire::kReadContentFailed, content.status());
  TemplateAnswer a = TemplateAnswer::Of(**found);
  wire::SetETag(w, a.version);
  // Filled by position in the alphabetical order of the fields, which differs from the order in
  // `TemplateAnswer`; a field added to one needs its place found in the other.
  return wire::Reply(w, 200,
                     TemplateWithContentAnswer{std::move(*content), a.created_at, a.id, a.is_public,
                                               a.name, a.table_id, a.updated_at, a.version});
}

Status DocumentTemplateHandler::Update(http::Request& req, http::ResponseWriter& w) {
  auto found = d_.host.templates().Get(req.Param("id"));
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  // Decided before the body is read, so an unknown ID gets 404 even with an invalid body.
  if (!*found) return wire::Fail(wire::kNotFound, "template not found");
  OX_ASSIGN_OR_RETURN(WriteFields f, ReadWriteFields(req, d_.meta_repo));
  // Starting from the stored record keeps its ID, which tells `Save` what to replace. The name,
  // table and public flag are then overwritten and not merged: a body without `is_public` makes
  // the template private.
  documents::Template t = **found;
  t.name = std::move(f.name);
  t.table_id = std::move(f.table_id);
  t.is_public = f.is_public;
  // The whole template is sent back: the version check sees the template the
  // save replaces, under the store's lock, so of two saves from one copy the
  // second is refused rather than stored over the first.
  Status refusal;
  auto saved =
      d_.host.templates().Save(std::move(t), f.content, [&](const documents::Template* stored) {
        // A null `stored` means the template went away between the lookup above and this save. The
        // status is also kept outside the callback, so that the handler can give this exact
        // answer.
        refusal = stored == nullptr ? wire::Fail(wire::kNotFound, "template not found")
                                    : wire::CheckVersion(req, f.body, stored->version);
        return refusal;
      });
  // Has to come before the check of `saved`: a refused save has failed as well and would otherwise
  // be answered as `update_failed`, hiding the version conflict or the 404.
  if (!refusal.ok()) return refusal;
  if (!saved.ok()) return wire::Fail(wire::kUpdateFailed, saved.status());
  wire::SetETag(w, saved->version);
  return wire::Reply(w, 200, TemplateAnswer::Of(*saved));
}

// Compares no version, unlike an update, and answers each failure of the store as `delete_failed`.
Status DocumentTemplateHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  if (Status st = d_.host.templates().Delete(req.Param("id")); !st.ok()) {
    return wire::Fail(wire::kDeleteFailed, st);
  }
  return wire::NoContent(w);
}

Status DocumentTemplateHandler::Generate(http::Request& req, http::ResponseWriter& w) {
  const std::string row_id = req.Query("row_id");
  const std::string format = req.Query("format");
  if (row_id.empty() || format.empty()) {
    return wire::Fail(wire::kMissingField, "row_id and format query parameters are required");
  }
  // A format that is none of the four is the request's fault, not the server's.
  if (!documents::ParseFormat(format)) {
    return wire::Fail(wire::kInvalidField, documents::UnsupportedFormat(format));
  }
  auto found = d_.host.templates().Get(req.Param("id"));
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  if (!*found) return wire::Fail(wire::kNotFound, "template not found");
  // The table comes from the stored template, so the request chooses only the row and the format.
  // The caller is passed along with them.
  auto file = d_.host.RenderDocument(req.ctx, auth::UserFromContext(req), (*found)->id,
                                     (*found)->table_id, row_id, format);
  if (!file.ok()) {
    const Status& st = file.status();
    // A missing browser is the server's state and gives 503, an unknown row 404, and causes not
    // named here 500.
    int status = st.Is(documents::kErrBrowserNotFound)     ? 503
                 : st.Is(documents::kErrRecordNotFound)    ? 404
                 : st.Is(documents::kErrUnsupportedFormat) ? 400
                                                           : 500;
    // Answered with the same error code as the format check above, so a client sees one kind of
    // error for a bad format, wherever it is noticed.
    if (status == 400) return wire::Fail(wire::kInvalidField, st);
    return wire::Fail(wire::kRenderFailed, status, st);
  }
  // The file is complete in memory by now. A failed render could still choose its status above,
  // which is no longer possible once the 200 is written.
  w.Header().Set("Content-Type", file->content_type);
  w.WriteHeader(200);
  w.Write(file->bytes);
  return Status();
}

}  // namespace oxvane::handlers
