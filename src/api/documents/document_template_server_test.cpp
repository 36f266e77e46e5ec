// The template endpoints and the document host over the whole server, with a
// data source on each test database.

#include <stdio.h>
#include <unistd.h>

#include <stb_image.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "auth/token.h"
#include "documents/host.h"
#include "documents/renderer.h"
#include "documents/row_fetcher.h"
#include "documents/store.h"
#include "headless/state.h"
#include "metastore/api_token_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/session_repo.h"
#include "security/settings.h"
#include "testing/pdf_text.h"
#include "testing/records_fixture.h"
#include "testing/table_models.h"
#include "testing/temp_dir.h"

namespace oxvane::handlers::records_testing {
namespace {

// A test that needs a real render asks this first and skips when no browser executable is
// detected, so such a machine reports a skip and not a failure.
bool HaveChromium() {
  std::optional<std::string> exe = documents::DetectChromiumExecutable();
  return exe.has_value();
}

std::string PdfText(const std::string& pdf) { return testing::ReadPdfText(pdf).text; }

// A missing key, a value of another type and an empty string all come back as "", so comparing the
// result with "" does not prove that the key is there.
std::string Field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The names come in the object's own order, so comparing them with a vector pins the order of the
// answer's fields as well as their presence.
std::vector<std::string> Keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.push_back(std::string(kv.key()));
  return out;
}

// Gives the suites below one known table, with its single row of id 7, and shorthands for the two
// calls they repeat. The test parameter names the database type, which type_ holds when the table
// is built.
class DocumentsServerTest : public RecordsServerTest {
 protected:
  // An invoice table with a display-named column and a Markdown column.
  std::string InvoiceTable() {
    std::string text = type_ == "mysql" ? "VARCHAR(200)" : "TEXT";
    UserExec("CREATE TABLE " + Q("inv") + " (id INTEGER PRIMARY KEY, kunde " + text +
             ", betrag INTEGER, notiz " + text + ")");
    Created("inv");
    // Each value has a job: the angle brackets in kunde show whether text is escaped, 4711 is the
    // input of the formula, and notiz mixes Markdown with a script element that must not reach the
    // document.
    UserExec("INSERT INTO " + Q("inv") +
             " (id, kunde, betrag, notiz) VALUES (7, 'Muster <GmbH>', 4711, "
             "'**Fett** Absatz\n\n<script>alert(1)</script>')");
    // The display name, the format and the computed column below are attached by metadata IDs,
    // which the sync supplies, so it has to run after the table exists.
    std::string table_id = Sync().at("inv");
    auto cols = Columns(table_id);
    metastore::MetaRepo meta(db_);
    OX_EXPECT_OK(meta.SetColumnDisplayName(ctx_, cols.at("betrag").id, "Betrag (€)"));
    OX_EXPECT_OK(meta.SetColumnFormat(ctx_, cols.at("notiz").id, "markdown", "{}"));
    // A computed column: the evaluator fills it for the document.
    metastore::MetaColumn twice;
    // The ID is made here because the formula definition further down refers to the column by it.
    twice.id = NewUUID();
    twice.meta_table_id = table_id;
    twice.column_name = "doppelt";
    // No such column exists in the CREATE TABLE above; its value comes from the formula definition
    // alone.
    twice.db_data_type = "virtual";
    twice.ui_type = schema::UIType::kNumber;
    twice.field_kind = metastore::FieldKind::kFormula;
    twice.is_nullable = true;
    twice.ordinal_position = twice.display_position = 10;
    OX_EXPECT_OK(meta.CreateComputedColumn(ctx_, twice));
    // The expression uses the stored name betrag, not the display name set above. For row 7 it
    // gives 4711 * 2 = 9422.
    OX_EXPECT_OK(metastore::FormulaDefRepo(db_).Create(
        ctx_, {.id = NewUUID(), .meta_column_id = twice.id, .expression = "betrag * 2"}));
    return table_id;
  }

  // The body is built as JSON and not pasted together, so quotes and line breaks in a template's
  // content arrive intact. The reply is returned unchecked; the test asserts the status before it
  // uses the ID.
  Reply Create(const std::string& table_id, std::string content, bool is_public = false) {
    json::Object body{{"name", "Rechnung"},
                      {"table_id", table_id},
                      {"is_public", is_public},
                      {"content", std::move(content)}};
    return Call("POST", "/api/v1/document-templates-admin", json::Write(body), admin_token_);
  }

  // The query is appended as it stands, so a caller can leave a parameter out or send it empty,
  // and must do its own encoding.
  Reply Generate(const std::string& id, const std::string& query) {
    return Call("POST", "/api/v1/document-templates-admin/" + id + "/generate?" + query, "",
                admin_token_);
  }
};

// Takes one record the whole way: the template is stored over HTTP, the row is fetched with its
// formula evaluated, the browser prints it, and the text is read back out of the PDF.
TEST_P(DocumentsServerTest, ARecordRendersToAPdf) {
  if (!HaveChromium()) GTEST_SKIP() << "no chromium";
  std::string table_id = InvoiceTable();
  // Betrag_ is how a template writes the display name "Betrag (€)": the space, the brackets and
  // the euro sign shrink to a single underscore. The stored name betrag is not used here.
  Reply t =
      Create(table_id,
             "<h1>Rechnung {{ id }}</h1><p>Kunde: {{ kunde }}</p><p>Summe: {{ Betrag_ }} "
             "EUR</p><p>Doppelt: {{ doppelt }}</p><div>{{ notiz }}</div><p>{{ kunde|upper }}</p>");
  ASSERT_EQ(t.status, 201) << t.raw.body;
  Reply pdf = Generate(Field(t.Obj(), "id"), "row_id=7&format=pdf");
  ASSERT_EQ(pdf.status, 200) << pdf.raw.body;
  EXPECT_EQ(pdf.raw.Header("Content-Type"), "application/pdf");
  // The file is sent without a download name; the Content-Type is what tells the client what it
  // received.
  EXPECT_EQ(pdf.raw.Header("Content-Disposition"), "");
  ASSERT_TRUE(pdf.raw.body.starts_with("%PDF-"));
  std::string text = PdfText(pdf.raw.body);
  // "Muster <GmbH>" can be found only if the value was escaped, since the browser would otherwise
  // take <GmbH> for a tag and print nothing for it. "Doppelt: 9422" proves that the formula ran,
  // and "Fett Absatz" that the Markdown became markup.
  for (std::string_view want : {"Rechnung 7", "Kunde: Muster <GmbH>", "Summe: 4711 EUR",
                                "Doppelt: 9422", "Fett Absatz", "MUSTER <GMBH>"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  // The script element must leave no text behind, and leftover asterisks would mean that notiz was
  // printed as its raw source.
  EXPECT_EQ(text.find("alert"), std::string::npos) << text;
  EXPECT_EQ(text.find("**"), std::string::npos) << text;

  // A missing record shares the code render_failed with other rendering failures, so the status
  // 404 and the message are what set it apart.
  Reply missing = Generate(Field(t.Obj(), "id"), "row_id=999&format=pdf");
  EXPECT_EQ(missing.status, 404) << missing.raw.body;
  EXPECT_EQ(missing.Code(), "render_failed");
  EXPECT_EQ(missing.Message(), "fetch record: record not found");
}

// These parameters apply to tests declared on this very class. The derived fixtures below have
// instantiations of their own and do not inherit the three databases.
INSTANTIATE_TEST_SUITE_P(Databases, DocumentsServerTest,
                         ::testing::Values("sqlite", "postgres", "mysql"));

// An empty subclass is enough to form a separate suite, so its tests run once on SQLite and not
// once for each database.
class DocumentsSqliteTest : public DocumentsServerTest {};

TEST_P(DocumentsSqliteTest, ImagesHaveTheirDecodedDimensions) {
  if (!HaveChromium()) GTEST_SKIP() << "no chromium";
  std::string table_id = InvoiceTable();
  // With the body margin at zero, the box of 400 by 300 sets a known lower bound for the size of
  // the image.
  Reply t = Create(table_id,
                   "<body style='margin:0'><div style='width:400px;height:300px;"
                   "background:#123456'>{{ kunde }}</div></body>");
  ASSERT_EQ(t.status, 201);
  int png_w = 0, png_h = 0;
  // Both spellings, jpg and jpeg, are accepted and answer with the same content type.
  for (auto [format, type] : {std::pair{"png", "image/png"}, std::pair{"jpg", "image/jpeg"},
                              std::pair{"jpeg", "image/jpeg"}}) {
    Reply img = Generate(Field(t.Obj(), "id"), std::string("row_id=7&format=") + format);
    ASSERT_EQ(img.status, 200) << img.raw.body;
    EXPECT_EQ(img.raw.Header("Content-Type"), type);
    int w = 0, h = 0, comp = 0;
    // stb reads just enough of the data to report the dimensions, and returns 0 when the bytes are
    // no image it knows, so this also proves that the body really is an image.
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(img.raw.body.data()),
                                      static_cast<int>(img.raw.body.size()), &w, &h, &comp))
        << format;
    // A lower bound and not an equality, because the picture may cover more than the box itself.
    EXPECT_GE(w, 400);
    EXPECT_GE(h, 300);
    // Zero means that no size has been recorded yet. The first format, png, sets the reference,
    // and the two JPEG spellings must then match it exactly.
    if (png_w == 0) {
      png_w = w;
      png_h = h;
    }
    EXPECT_EQ(w, png_w);
    EXPECT_EQ(h, png_h);
  }
}

// One long sequence in which later steps rely on the template created earlier, so the order
// matters. It needs no browser: each generate call in it is refused before anything is rendered.
TEST_P(DocumentsSqliteTest, TheAdministrationRoutes) {
  std::string table_id = InvoiceTable();
  const std::string base = "/api/v1/document-templates-admin";

  // A table without templates answers with an empty array, not with null or a 404. The comparison
  // covers the raw body, including its closing line break.
  Reply empty = Get(base + "?table_id=" + table_id);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.raw.body, "{\"templates\":[]}\n");

  struct Bad {
    std::string body;
    int status;
    std::string code, message;
  } bad[] = {
      {"{\"name\":\"x\"}", 400, "missing_field", "name and table_id are required"},
      {"{\"table_id\":\"" + table_id + "\"}", 400, "missing_field",
       "name and table_id are required"},
      {"not json", 400, "invalid_body", "request body is not valid JSON"},
      {"{\"name\":1,\"table_id\":\"x\"}", 400, "invalid_body", "request body is not valid JSON"},
      {"{\"name\":\"x\",\"table_id\":\"no-such-table\"}", 400, "invalid_field",
       "table_id does not name an existing table"},
  };
  // A field of the wrong type is answered like malformed JSON: the body with name 1 also names a
  // table that does not exist, yet it gets invalid_body, so the types are checked before the table
  // is looked up.
  for (const Bad& b : bad) {
    Reply r = Call("POST", base, b.body, admin_token_);
    EXPECT_EQ(r.status, b.status) << b.body << " " << r.raw.body;
    EXPECT_EQ(r.Code(), b.code) << b.body;
    EXPECT_EQ(r.Message(), b.message) << b.body;
  }

  // Created as public on purpose, so that the replacement further down can show the flag falling
  // back to false.
  Reply created = Create(table_id, "<p>{{ kunde }}</p>", true);
  ASSERT_EQ(created.status, 201) << created.raw.body;
  // The answer to a creation leaves the content out and starts with the ID, whereas reading one
  // template returns its fields in alphabetical order with the content among them.
  EXPECT_EQ(Keys(created.Obj()), (std::vector<std::string>{"id", "name", "table_id", "is_public",
                                                           "created_at", "updated_at", "version"}));
  EXPECT_EQ(created.Obj().at("version"), json::Value(1));
  // The entity tag is the version number inside double quotes, the quotes being part of the
  // header's value.
  EXPECT_EQ(created.raw.Header("ETag"), "\"1\"");
  std::string id = Field(created.Obj(), "id");
  EXPECT_TRUE(Field(created.Obj(), "created_at").ends_with("Z"));
  // Twenty characters are ten for the date, a T, eight for the time and the Z, so the timestamps
  // carry no fraction of a second.
  EXPECT_EQ(Field(created.Obj(), "created_at").size(), 20u);

  Reply got = Get(base + "/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Keys(got.Obj()),
            (std::vector<std::string>{"content", "created_at", "id", "is_public", "name",
                                      "table_id", "updated_at", "version"}));
  EXPECT_EQ(got.raw.Header("ETag"), "\"1\"");
  EXPECT_EQ(Field(got.Obj(), "content"), "<p>{{ kunde }}</p>");

  Reply listed = Get(base + "?table_id=" + table_id);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.Obj().at("templates").as_array().size(), 1u);
  EXPECT_EQ(listed.Obj().at("templates").as_array()[0].as_object().at("version"), json::Value(1));
  // The filter is not checked against the existing tables: an unknown ID simply matches nothing
  // and still answers 200.
  EXPECT_EQ(Get(base + "?table_id=other").raw.body, "{\"templates\":[]}\n");

  // A template that does not parse is refused naming its line, on creation and
  // on change; the stored one stays as it was and still renders.
  struct Unparsable {
    std::string content, message;
  } unparsable[] = {
      {"<p>\n{% if kunde %}\nopen",
       "template does not parse: line 2: missing \"elif\" or \"else\" or \"endif\""},
      {"<p>{{ kunde }}</p>\n\n{% nosuchtag %}",
       "template does not parse: line 3: unknown tag \"nosuchtag\""},
      {"{{ kunde|nosuchfilter }}",
       "template does not parse: line 1: unknown filter \"nosuchfilter\""},
      {"{% include \"x.html\" %}",
       "template does not parse: line 1: usage of tag \"include\" is not allowed (sandbox "
       "restriction active)"},
  };
  for (const Unparsable& u : unparsable) {
    SCOPED_TRACE(u.content);
    const std::string body = json::Write(
        json::Object{{"name", "Kaputt"}, {"table_id", table_id}, {"content", u.content}});
    for (const auto& [method, target] :
         {std::pair<std::string, std::string>{"POST", base}, {"PATCH", base + "/" + id}}) {
      Reply r = Call(method, target, body, admin_token_);
      EXPECT_EQ(r.status, 400) << method << " " << r.raw.body;
      EXPECT_EQ(r.Code(), "invalid_field");
      EXPECT_EQ(r.Message(), u.message);
    }
  }
  // Still one template, so none of the refused creations left anything behind.
  EXPECT_EQ(Get(base + "?table_id=" + table_id).Obj().at("templates").as_array().size(), 1u);
  // The refused replacements carried the name "Kaputt", so finding the first name and content
  // again shows that nothing was written, not even in part.
  Reply kept = Get(base + "/" + id);
  EXPECT_EQ(Field(kept.Obj(), "content"), "<p>{{ kunde }}</p>");
  EXPECT_EQ(Field(kept.Obj(), "name"), Field(created.Obj(), "name"));

  // Unknown IDs answer 404 before the body is read; invalid IDs name nothing.
  for (std::string unknown : {"unknown", "a.b", "..%2F..%2Fetc"}) {
    // The body is no JSON, so a handler that read it first would answer 400 here. The third ID
    // decodes to a path with parent directories and must be treated as one more unknown name.
    EXPECT_EQ(Call("PATCH", base + "/" + unknown, "not json", admin_token_).status, 404);
    EXPECT_EQ(Get(base + "/" + unknown).status, 404);
    EXPECT_EQ(Generate(unknown, "row_id=7&format=pdf").status, 404);
    // Deleting what does not exist succeeds, so a client can repeat a deletion without special
    // handling.
    EXPECT_EQ(Call("DELETE", base + "/" + unknown, "", admin_token_).status, 204);
  }

  // Timestamps have whole seconds, so a change made at once could carry the same text as the
  // creation. Waiting 1100 ms guarantees a later second, which the comparison of updated_at below
  // needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The body leaves out content and is_public. As the call replaces and does not merge, the flag
  // falls back to false and the content becomes empty, while created_at stays.
  Reply patched = Call("PATCH", base + "/" + id,
                       "{\"name\":\"Neu\",\"table_id\":\"" + table_id + "\"}", admin_token_);
  ASSERT_EQ(patched.status, 200) << patched.raw.body;
  EXPECT_EQ(Field(patched.Obj(), "name"), "Neu");
  EXPECT_EQ(patched.Obj().at("is_public"), json::Value(false));
  EXPECT_EQ(Field(patched.Obj(), "created_at"), Field(created.Obj(), "created_at"));
  // Comparing the texts orders the times correctly because both have the same fixed width, with
  // the largest unit first.
  EXPECT_GT(Field(patched.Obj(), "updated_at"), Field(created.Obj(), "updated_at"));
  EXPECT_EQ(Field(Get(base + "/" + id).Obj(), "content"), "");

  // Generate's own failures.
  struct GenCase {
    std::string query;
    int status;
    std::string code, message;
  } gen[] = {
      {"row_id=7", 400, "missing_field", "row_id and format query parameters are required"},
      {"format=pdf", 400, "missing_field", "row_id and format query parameters are required"},
      {"row_id=&format=pdf", 400, "missing_field",
       "row_id and format query parameters are required"},
      {"row_id=7&format=gif", 400, "invalid_field",
       "unsupported format \"gif\" (expected pdf, png, or jpg)"},
      {"row_id=7&format=PDF", 400, "invalid_field",
       "unsupported format \"PDF\" (expected pdf, png, or jpg)"},
  };
  // An empty row_id counts as missing, and the format is compared with its case, so "PDF" is
  // refused although "pdf" is accepted.
  for (const GenCase& c : gen) {
    Reply r = Generate(id, c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.raw.body;
    EXPECT_EQ(r.Code(), c.code) << c.query;
    EXPECT_EQ(r.Message(), c.message) << c.query;
  }

  // Administrators only.
  EXPECT_EQ(Call("GET", base, "", viewer_token_).status, 403);
  // Without a token the answer is 401; the viewer in the check above is signed in but no
  // administrator, hence 403.
  EXPECT_EQ(Call("GET", base, "", "").status, 401);
  EXPECT_EQ(
      Call("POST", base + "/" + id + "/generate?row_id=7&format=pdf", "", viewer_token_).status,
      403);

  // Comes last because the checks above need the template; the read after it proves that it is
  // really gone.
  EXPECT_EQ(Call("DELETE", base + "/" + id, "", admin_token_).status, 204);
  EXPECT_EQ(Get(base + "/" + id).status, 404);
}

// Run by its own test entry with CHROME_EXECUTABLE naming nothing.
TEST_P(DocumentsSqliteTest, WithoutABrowserGenerateAnswers503) {
  // Goes on only when the variable is set, is not empty and names something that cannot be
  // executed; access returns 0 for a usable executable, and then the test would prove nothing.
  const char* exe = std::getenv("CHROME_EXECUTABLE");
  if (exe == nullptr || *exe == '\0' || ::access(exe, X_OK) == 0) {
    GTEST_SKIP() << "needs CHROME_EXECUTABLE naming no executable";
  }
  std::string table_id = InvoiceTable();
  // Storing a template works without a browser, because parsing it does not need one; the lack
  // shows when a document is generated.
  Reply t = Create(table_id, "<p>{{ kunde }}</p>");
  ASSERT_EQ(t.status, 201);
  Reply r = Generate(Field(t.Obj(), "id"), "row_id=7&format=pdf");
  // The 503 tells a client that the server lacks something, while a missing record gives 404 under
  // the same code.
  EXPECT_EQ(r.status, 503) << r.raw.body;
  EXPECT_EQ(r.Code(), "render_failed");
  EXPECT_EQ(r.Message(), documents::kErrBrowserNotFound.text());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DocumentsSqliteTest, ::testing::Values("sqlite"));

// The host's own rules, on the fixture's metadata and data source.
class HostTest : public DocumentsServerTest {
 protected:
  // Built once the fixture's metadata database is open.
  struct Parts {
    explicit Parts(std::shared_ptr<sql::Db> db, const std::string& key, std::string dir)
        : store(std::move(dir)),
          meta(db),
          ds_repo(db),
          sources({.data_sources = ds_repo, .manager = manager, .enc_key = key}),
          models(db),
          auto_numbers(db),
          record_store({.models = models.models, .sources = sources, .auto_numbers = auto_numbers}),
          rows(documents::RowFetcher::Deps{.meta_repo = meta, .store = record_store}),
          tokens(db),
          sessions(db),
          users(db),
          perms(db),
          group_perms(db) {}
    // Members are constructed in the order declared here, whatever order the constructor's list
    // has. Several take earlier ones: sources uses ds_repo and manager, record_store uses models,
    // sources and auto_numbers, rows uses meta and record_store, and renderer uses guard. Moving
    // one above what it uses would hand over an object that is not yet built.
    documents::Store store;
    datasource::Manager manager{std::chrono::seconds(10), {}};
    metastore::MetaRepo meta;
    metastore::DataSourceRepo ds_repo;
    datasource::Sources sources;
    testing::TableModelsOver models;
    metastore::AutoNumberDefRepo auto_numbers;
    recordstore::RecordStore record_store;
    documents::RowFetcher rows;
    documents::SubrequestGuard guard;
    // Without an executable each render ends in kErrBrowserNotFound, even on a machine that has
    // Chromium. The tests below use that error as the sign that a call got past the checks.
    documents::Renderer renderer{documents::Renderer::Options{.executable = std::nullopt}, guard};
    metastore::ApiTokenRepo tokens;
    metastore::SessionRepo sessions;
    metastore::UserRepo users;
    metastore::TablePermissionRepo perms;
    metastore::GroupTablePermissionRepo group_perms;
    security::Store settings{security::Settings{}};
  };

  void SetUp() override {
    DocumentsServerTest::SetUp();
    // A fatal failure in the base SetUp ends just that function, so without this test the parts
    // would be built on a fixture that is not ready.
    if (HasFatalFailure()) return;
    p_ = std::make_unique<Parts>(db_, key_, tmp_.File("templates"));
    // BearerTokens signs in with this same text as the master token, so the two have to stay
    // equal.
    state_ = headless::New(false, "master-secret-token", false);
    // The host is given the members of p_ and the raw pointers state_.get() and &p_->settings, so
    // those objects must outlive it.
    host_ = std::make_unique<documents::Host>(documents::Host::Deps{
        .templates = p_->store,
        .rows = p_->rows,
        .renderer = p_->renderer,
        .tokens = p_->tokens,
        .sessions = p_->sessions,
        .users = p_->users,
        .table_permissions = p_->perms,
        .group_table_permissions = p_->group_perms,
        .headless = state_.get(),
        .security = &p_->settings,
    });
  }
  void TearDown() override {
    // The host goes first because it works on the parts; the parts go before the base fixture,
    // whose metadata database they were built on.
    host_.reset();
    p_.reset();
    DocumentsServerTest::TearDown();
  }

  testing::TempDir tmp_;
  std::unique_ptr<Parts> p_;
  std::shared_ptr<headless::State> state_;
  std::unique_ptr<documents::Host> host_;
};

TEST_P(HostTest, ChecksTableAndPermissionBeforeAnyQuery) {
  std::string table_id = InvoiceTable();
  auto priv = p_->store.Save(documents::Template{.name = "p", .table_id = table_id}, "<p>x</p>");
  auto pub =
      p_->store.Save(documents::Template{.name = "o", .table_id = table_id, .is_public = true},
                     "<p>{{ kunde }}</p>");
  ASSERT_TRUE(priv.ok() && pub.ok());
  // The viewer's permission is set to none explicitly, so the refusal below does not depend on
  // what holds when no permission is stored.
  OX_ASSERT_OK(p_->perms.Set(ctx_, NewUUID(), viewer_.id, table_id, "none", NowText()));

  // No case can succeed, as the renderer has no browser. The message therefore tells how far the
  // call came, and so pins the order: template, table, permission, row, browser.
  struct Case {
    std::string name;
    std::string template_id, table_id;
    const metastore::User* caller;
    std::string want;
  } cases[] = {
      {"other table", priv->id, "other", &admin_, "template does not belong to table \"other\""},
      {"no caller", priv->id, table_id, nullptr,
       "permission denied: insufficient table permission: authentication required for a private "
       "template"},
      {"no permission", priv->id, table_id, &viewer_,
       "permission denied: insufficient table permission"},
      {"unknown template", "nope", table_id, &admin_, "template not found"},
      // Past every check, the missing browser answers.
      {"administrator", priv->id, table_id, &admin_, documents::kErrBrowserNotFound.text()},
      {"public", pub->id, table_id, nullptr, documents::kErrBrowserNotFound.text()},
      {"missing row", pub->id, table_id, nullptr, "fetch record: record not found"},
  };
  for (const Case& c : cases) {
    // The table holds just row 7, so 404 here is a row ID that does not exist and has nothing to
    // do with an HTTP status.
    std::string row = c.name == "missing row" ? "404" : "7";
    auto out = host_->RenderDocument(ctx_, c.caller, c.template_id, c.table_id, row, "pdf");
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.status().message(), c.want) << c.name;
  }
  // The messages above have text added around the cause. These checks show that a caller can still
  // recognise the kind of error without comparing texts.
  auto denied = host_->RenderDocument(ctx_, nullptr, priv->id, table_id, "7", "pdf");
  EXPECT_TRUE(denied.status().Is(documents::kErrPermissionDenied));
  auto missing = host_->RenderDocument(ctx_, nullptr, pub->id, table_id, "404", "pdf");
  EXPECT_TRUE(missing.status().Is(documents::kErrRecordNotFound));

  auto listed = host_->ListTemplatesForTable(table_id);
  ASSERT_TRUE(listed.ok());
  // The private and the public template are both listed; listing does not filter by visibility.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(host_->ListTemplatesForTable("other")->empty());
}

TEST_P(HostTest, TheRowHasEffectiveNames) {
  std::string table_id = InvoiceTable();
  auto row = p_->rows.FetchRow(ctx_, table_id, "7", records::ReadsEveryTable());
  ASSERT_TRUE(row.ok()) << row.status().message();
  // The record is keyed by the display name, and the stored name is no longer a key, so code that
  // looks up "betrag" finds nothing.
  EXPECT_EQ(row->record.at("Betrag (€)"), json::Value(4711));
  EXPECT_FALSE(row->record.contains("betrag"));
  // Five are the four stored columns id, kunde, betrag and notiz plus the computed doppelt.
  EXPECT_EQ(row->columns.size(), 5u);
  // An unknown table has an error of its own, so it is not mistaken for a missing record.
  auto none = p_->rows.FetchRow(ctx_, "no-table", "7", records::ReadsEveryTable());
  EXPECT_TRUE(none.status().Is(documents::kErrTableNotFound));
}

TEST_P(HostTest, BearerTokens) {
  EXPECT_TRUE(host_->ValidateBearerToken(ctx_, admin_token_));
  EXPECT_FALSE(host_->ValidateBearerToken(ctx_, ""));
  EXPECT_FALSE(host_->ValidateBearerToken(ctx_, "not-a-token"));
  // The master token was never stored through the token repository; it is accepted because of the
  // headless state given to the host.
  EXPECT_TRUE(host_->ValidateBearerToken(ctx_, "master-secret-token"));
  state_->SetRuntimeDisabled(true);
  EXPECT_TRUE(host_->ValidateBearerToken(ctx_, "master-secret-token")) << "also while headless";

  // An old token expires exactly when the sign-in check says so.
  std::string old = Must(auth::GenerateToken());
  // Only the hash is stored, and the raw token stays in the test. The creation time lies ten days
  // back, so a maximum age can expire the token without waiting.
  metastore::APIToken t{
      .id = NewUUID(),
      .user_id = admin_.id,
      .name = "old",
      .token_hash = auth::HashToken(old),
      .created_at = FormatTimeUTC(std::chrono::system_clock::now() - std::chrono::hours(24 * 10)),
      .last_used_at = std::nullopt};
  OX_ASSERT_OK(p_->tokens.Create(ctx_, t));
  // Under the default settings ten days are not too old, so the refusal below can only come from
  // the new limit of five.
  EXPECT_TRUE(host_->ValidateBearerToken(ctx_, old));
  security::Settings s;
  s.api_token_max_age_days = 5;
  // The host already exists at this point, so this also shows that it reads the settings at each
  // check and does not keep a copy from its construction.
  p_->settings.Set(s);
  EXPECT_FALSE(host_->ValidateBearerToken(ctx_, old));
  EXPECT_TRUE(host_->ValidateBearerToken(ctx_, admin_token_));

  // A token whose user is gone signs nobody in.
  OX_ASSERT_OK(p_->users.Delete(ctx_, viewer_.id));
  EXPECT_FALSE(host_->ValidateBearerToken(ctx_, viewer_token_));
}

TEST_P(HostTest, SessionCookies) {
  // Stores the hash of a new token in a session that lasts one hour and returns the raw token for
  // the cookie. The check inside is an EXPECT because a fatal assertion returns no value and would
  // not compile in a function that returns a string.
  auto add_session = [&](const std::string& user_id) {
    std::string token = Must(auth::GenerateToken());
    metastore::Session s{
        .id = NewUUID(),
        .user_id = user_id,
        .token_hash = auth::HashToken(token),
        .created_at = NowText(),
        .expires_at = FormatTimeUTC(std::chrono::system_clock::now() + std::chrono::hours(1))};
    OX_EXPECT_OK(p_->sessions.Create(ctx_, s));
    return token;
  };
  std::string live = add_session(admin_.id);
  // Made while the viewer still exists; the user is deleted further down, and the session must
  // then stop working.
  std::string orphan = add_session(viewer_.id);
  // When the cookie appears twice, the first one decides: the live token before a wrong one is
  // accepted, the reverse order is not. The live token under another name counts for nothing.
  struct Case {
    std::string header;
    bool valid;
  } cases[] = {
      {"oxvane_session=" + live, true},
      {"a=1; oxvane_session=" + live + "; b=2", true},
      {"oxvane_session=" + live + "; oxvane_session=wrong", true},
      {"oxvane_session=wrong; oxvane_session=" + live, false},
      {"oxvane_session=", false},
      {"other=" + live, false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_->ValidateSessionCookie(ctx_, c.header), c.valid) << c.header;
  OX_ASSERT_OK(p_->users.Delete(ctx_, viewer_.id));
  EXPECT_FALSE(host_->ValidateSessionCookie(ctx_, "oxvane_session=" + orphan));
  state_->SetRuntimeDisabled(true);
  // The admin's session was valid above, so the disabled runtime is what refuses it. Bearer tokens
  // differ: the master token keeps working in that state.
  EXPECT_FALSE(host_->ValidateSessionCookie(ctx_, "oxvane_session=" + live));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HostTest, ::testing::Values("sqlite"));

}  // namespace
}  // namespace oxvane::handlers::records_testing
