// The record routes over a real-world schema (testing/music_store.h) on
// SQLite, PostgreSQL and MariaDB, every answer checked against the database
// itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "lib/base/strings.h"

#include "testing/music_store.h"
#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

class RealSchemaTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    kind_ = testing::StoreDbOf(type_);
    OX_ASSERT_OK(testing::BuildMusicStore(ctx_, *user_, kind_, Namer()));
    built_store_ = true;
    ids_ = Sync();
    ASSERT_FALSE(ids_["track"].empty());
  }
  void TearDown() override {
    if (built_store_ && type_ == "mysql") {
      for (const std::string& stmt : testing::DropMusicStore(Namer())) {
        (void)user_->ExecScript(Context::Background(), stmt);
      }
    }
    RecordsServerTest::TearDown();
  }
  testing::StoreNamer Namer() const {
    return [this](std::string_view base) { return Q(base); };
  }
  std::string Records(std::string_view base) {
    return "/api/v1/tables/" + ids_[std::string(base)] + "/records";
  }

  // The first column of a direct statement, each value printed.
  std::vector<std::string> Direct(const std::string& sql) {
    auto rs = user_->Query(ctx_, sql);
    EXPECT_TRUE(rs.ok()) << sql << ": " << rs.status().message();
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const auto& row : rs->rows) out.push_back(sql::AsText(row[0]));
    return out;
  }
  int64_t DirectCount(std::string_view base) {
    auto v = Direct("SELECT COUNT(*) FROM " + Q(base));
    return v.empty() ? -1 : std::stoll(v[0]);
  }
  // Every one of `keys` removed from table `base` by its key's path segment
  // and gone afterwards; the table is left empty.
  void RemoveEachByKey(std::string_view base, const std::vector<std::string>& keys);

  testing::StoreDb kind_ = testing::StoreDb::kSQLite;
  bool built_store_ = false;
  std::map<std::string, std::string> ids_;
};

TEST_P(RealSchemaTest, EveryTableIsListedWithTheRowsItHolds) {
  for (const testing::StoreTable& t : testing::MusicStoreTables()) {
    SCOPED_TRACE(t.base);
    if (t.is_view) {
      EXPECT_EQ(ids_.count(t.base), 0u) << "views are not tables of the data source";
      continue;
    }
    ASSERT_FALSE(ids_[t.base].empty());
    Reply r = Get(Records(t.base) + "?limit=1");
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.PageInfo("totalRows"), DirectCount(t.base));
  }
}

// Every byte but the unreserved ones percent-encoded: one path segment.
std::string KeySegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void RealSchemaTest::RemoveEachByKey(std::string_view base, const std::vector<std::string>& keys) {
  const std::string list = Records(base);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Call("DELETE", list + "/" + KeySegment(key), "", admin_token_).status, 204);
    EXPECT_EQ(Get(list + "/" + KeySegment(key)).status, 404);
  }
  EXPECT_EQ(DirectCount(base), 0);
}

// The key as a plain segment when a path may carry it unencoded: ASCII
// characters that are not "/", "?", "#", "%" or a blank, and no dot segment.
std::optional<std::string> PlainKeySegment(std::string_view s) {
  if (s == "." || s == "..") return std::nullopt;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '%') {
      return std::nullopt;
    }
  }
  return std::string(s);
}

// A text key holding any character the path reserves is read, changed and
// removed through its encoded segment, and through the plain one where a path
// may carry it; each change reaches its own row only.
TEST_P(RealSchemaTest, KeysWithEveryReservedCharacter) {
  const std::string list = Records("mailing_list");
  const std::vector<std::string>& keys = testing::StoreMailingListKeys();
  std::map<std::string, std::string> want_note;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::vector<std::string> segments{KeySegment(key)};
    if (auto plain = PlainKeySegment(key); plain && *plain != segments[0]) {
      segments.push_back(*plain);
    }
    for (const std::string& seg : segments) {
      SCOPED_TRACE(seg);
      Reply read = Get(list + "/" + seg);
      ASSERT_EQ(read.status, 200) << read.raw.body;
      EXPECT_EQ(Reply::Printed(read.Obj().at("address")), key);
      const std::string note = "edited through " + seg;
      Reply patched =
          Call("PATCH", list + "/" + seg, json::Write(json::Object{{"note", note}}), admin_token_);
      ASSERT_EQ(patched.status, 200) << patched.raw.body;
      EXPECT_EQ(Reply::Printed(patched.Obj().at("address")), key);
      want_note[key] = note;
    }
  }
  // The database holds each change on its own row.
  std::map<std::string, std::string> have_note;
  auto rs = user_->Query(ctx_, "SELECT address, note FROM " + Q("mailing_list"));
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  for (const auto& row : rs->rows) have_note[sql::AsText(row[0])] = sql::AsText(row[1]);
  EXPECT_EQ(have_note, want_note);

  // A new record under such a key, then every key removed by its segment.
  Reply created = Call("POST", list, R"({"address":"new/key=1&x","note":"n"})", admin_token_);
  ASSERT_EQ(created.status, 201) << created.raw.body;
  std::vector<std::string> all = keys;
  all.push_back("new/key=1&x");
  RemoveEachByKey("mailing_list", all);
}

// A record keyed by bytes is read, changed and removed through its key in
// the answered form (hex digits in either case); each change reaches its own
// row only, and a key that is no hex text is refused naming the column.
TEST_P(RealSchemaTest, BinaryKeysAreReachable) {
  const std::string list = Records("bin_key");
  Reply all = Get(list);
  ASSERT_EQ(all.status, 200) << all.raw.body;
  std::vector<std::string> want_keys;
  for (const std::string& hex : testing::StoreBinaryKeys()) want_keys.push_back("\\x" + hex);
  std::vector<std::string> have_keys = all.Column("k");
  std::sort(have_keys.begin(), have_keys.end());
  std::sort(want_keys.begin(), want_keys.end());
  EXPECT_EQ(have_keys, want_keys);
  for (const std::string& hex : testing::StoreBinaryKeys()) {
    const std::string key = "\\x" + hex;
    SCOPED_TRACE(key);
    for (const std::string& form : {key, "\\x" + ToUpper(hex)}) {
      Reply read = Get(list + "/" + KeySegment(form));
      ASSERT_EQ(read.status, 200) << read.raw.body;
      EXPECT_EQ(Printed(read.Obj(), "k"), key);
      EXPECT_EQ(Printed(read.Obj(), "note"), "key " + hex);
    }
    Reply patched = Call("PATCH", list + "/" + KeySegment(key),
                         json::Write(json::Object{{"note", "edited " + hex}}), admin_token_);
    ASSERT_EQ(patched.status, 200) << patched.raw.body;
    EXPECT_EQ(Printed(patched.Obj(), "k"), key);
    json::Object leaf{{"col", "k"}, {"op", "eq"}, {"val", key}};
    Reply found = Get(list + "?where=" + Enc(json::Write(leaf)));
    ASSERT_EQ(found.status, 200) << found.raw.body;
    EXPECT_EQ(found.Column("note"), (std::vector<std::string>{"edited " + hex}));
  }
  // The database holds each change on its own row.
  const std::string hex_of =
      kind_ == testing::StoreDb::kPostgres ? "encode(k, 'hex')" : "LOWER(HEX(k))";
  std::map<std::string, std::string> have_note, want_note;
  auto rs = user_->Query(ctx_, "SELECT " + hex_of + ", note FROM " + Q("bin_key"));
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  for (const auto& row : rs->rows) have_note[sql::AsText(row[0])] = sql::AsText(row[1]);
  for (const std::string& hex : testing::StoreBinaryKeys()) want_note[hex] = "edited " + hex;
  EXPECT_EQ(have_note, want_note);

  // A key that is no hex text is the caller's fault, on every route.
  for (const char* bad : {"41", "\\x4", "\\xzz"}) {
    SCOPED_TRACE(bad);
    Reply read = Get(list + "/" + KeySegment(bad));
    EXPECT_EQ(read.status, 400) << read.raw.body;
    EXPECT_THAT(read.Message(), ::testing::HasSubstr("column \"k\""));
    EXPECT_EQ(Call("PATCH", list + "/" + KeySegment(bad), R"({"note":"x"})", admin_token_).status,
              400);
    EXPECT_EQ(Call("DELETE", list + "/" + KeySegment(bad), "", admin_token_).status, 400);
  }
  EXPECT_EQ(DirectCount("bin_key"), static_cast<int64_t>(testing::StoreBinaryKeys().size()));

  // A new record under a binary key, then every key removed by its segment.
  Reply created = Call("POST", list, R"({"k":"\\x0a0b","note":"n"})", admin_token_);
  ASSERT_EQ(created.status, 201) << created.raw.body;
  EXPECT_EQ(Printed(created.Obj(), "k"), "\\x0a0b");
  std::vector<std::string> keys = want_keys;
  keys.push_back("\\x0a0b");
  RemoveEachByKey("bin_key", keys);
}

// Filters on a binary column compare the bytes a "\x" operand stands for,
// and "like" finds text in the printed hex form, as the grid shows it.
TEST_P(RealSchemaTest, BinaryFiltersCompareBytes) {
  struct Case {
    std::string where;  // the filter's JSON text
    int status;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"col":"c_binary","op":"eq","val":"\\x00ff27"})", 200, {"1"}},
      {R"({"col":"c_binary","op":"eq","val":"\\x00FF27"})", 200, {"1"}},
      {R"({"col":"c_binary","op":"eq","val":"\\x"})", 200, {"3"}},
      {R"({"col":"c_binary","op":"eq","val":"\\x5c78"})", 200, {"4"}},
      {R"({"col":"c_binary","op":"eq","val":"\\x00"})", 200, {}},
      {R"({"col":"c_binary","op":"in","val":["\\x00ff27","\\x5C78"]})", 200, {"1", "4"}},
      {R"({"col":"c_binary","op":"not_in","val":["\\x00ff27"]})", 200, {"3", "4"}},
      {R"({"col":"c_binary","op":"like","val":"ff2"})", 200, {"1"}},
      {R"({"col":"c_binary","op":"like","val":"\\x5C"})", 200, {"4"}},
      {R"({"col":"c_binary","op":"like","val":"\\x"})", 200, {"1", "3", "4"}},
      {R"({"col":"c_binary","op":"is_null"})", 200, {"2"}},
      {R"({"col":"c_binary","op":"eq","val":"plain"})", 400, {}},
      {R"({"col":"c_binary","op":"eq","val":"\\x0"})", 400, {}},
      {R"({"col":"c_binary","op":"in","val":["\\x00","zz"]})", 400, {}},
      {R"({"col":"c_binary","op":"eq","val":12})", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Reply r = Get(Records("all_types") + "?sort=id&where=" + Enc(c.where));
    ASSERT_EQ(r.status, c.status) << r.raw.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Code(), "invalid_where");
      EXPECT_THAT(r.Message(), ::testing::HasSubstr("column \"c_binary\""));
      continue;
    }
    EXPECT_EQ(r.Column("id"), c.ids);
    EXPECT_EQ(r.PageInfo("totalRows"), static_cast<int64_t>(c.ids.size()));
  }
}

// Values of the awkward types as the database holds them: binary values in
// PostgreSQL's hex form on every database, floats JSON has no number for as
// the words PostgreSQL prints, integers beyond 2^53 exact, text as text.
TEST_P(RealSchemaTest, ValuesAnswerAsTheDatabaseHoldsThem) {
  struct Case {
    std::vector<testing::StoreDb> on;
    std::string id, column, want;  // want: the value's JSON text
  };
  using enum testing::StoreDb;
  const std::vector<testing::StoreDb> all = {kSQLite, kPostgres, kMariaDB};
  const std::vector<Case> cases = {
      {all, "1", "c_binary", R"("\\x00ff27")"},
      {all, "3", "c_binary", R"("\\x")"},
      {all, "4", "c_binary", R"("\\x5c78")"},
      {all, "2", "c_binary", "null"},
      {all, "1", "c_text", R"("plain text")"},
      {all, "4", "c_text", R"("Ünïcode ✓")"},
      {all, "1", "c_double", "2.25"},
      {{kPostgres}, "1", "c_bigint", "9007199254740993"},
      {{kPostgres}, "3", "c_real", R"("Infinity")"},
      {{kPostgres}, "3", "c_double", R"("-Infinity")"},
      {{kPostgres}, "4", "c_double", R"("NaN")"},
      {{kPostgres}, "3", "c_numeric", R"("NaN")"},
      {{kPostgres}, "1", "c_numeric", R"("12345.6789000000")"},
      {{kPostgres}, "1", "c_bit", R"("10100101")"},
      {{kPostgres}, "1", "c_uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
      {{kMariaDB}, "1", "c_bigint", "9007199254740993"},
      {{kMariaDB}, "1", "c_ubigint", "18446744073709551615"},
      {{kMariaDB}, "1", "c_bit", R"("\\xa5")"},
      {{kMariaDB}, "1", "c_fixed_binary", R"("\\x00ff27")"},
      {{kMariaDB}, "1", "c_blob", R"("\\x414243")"},
      {{kMariaDB}, "3", "c_blob", R"("\\x")"},
      {{kMariaDB}, "1", "c_decimal", R"("12345.6789000000")"},
      {{kMariaDB}, "1", "c_uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
      {{kMariaDB}, "1", "c_inet6", R"("2001:db8::1")"},
      {{kMariaDB}, "1", "c_set", R"("a,c")"},
      {{kSQLite}, "1", "c_bigint", "9007199254740993"},
      {{kSQLite}, "1", "c_any", R"("\\x0102")"},
      {{kSQLite}, "3", "c_any", R"("text in any")"},
      {{kSQLite}, "4", "c_any", "42"},
  };
  std::map<std::string, json::Object> rows;
  Reply list = Get(Records("all_types"));
  ASSERT_EQ(list.status, 200) << list.raw.body;
  for (const auto& r : list.Records())
    rows[Reply::Printed(r.get_object().at("id"))] = r.get_object();
  ASSERT_EQ(static_cast<int64_t>(rows.size()), DirectCount("all_types"));
  for (const Case& c : cases) {
    if (std::find(c.on.begin(), c.on.end(), kind_) == c.on.end()) continue;
    SCOPED_TRACE(c.id + " " + c.column);
    const json::Value* v = rows[c.id].if_contains(c.column);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json::Write(*v), c.want);
    // The single-record read and the export print it the same way.
    Reply one = Get(Records("all_types") + "/" + c.id);
    ASSERT_EQ(one.status, 200) << one.raw.body;
    const json::Value* single = one.Obj().if_contains(c.column);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(json::Write(*single), c.want);
  }
  // The export is valid UTF-8 text with the same forms.
  Reply csv = Get(Records("all_types") + "/export");
  ASSERT_EQ(csv.status, 200) << csv.raw.body;
  EXPECT_TRUE(IsValidUTF8(csv.raw.body));
  EXPECT_NE(csv.raw.body.find("\\x00ff27"), std::string::npos);
  if (kind_ == kPostgres) {
    EXPECT_NE(csv.raw.body.find(",-Infinity,"), std::string::npos) << csv.raw.body;
    EXPECT_NE(csv.raw.body.find(",NaN,"), std::string::npos);
  }
}

// A binary value written in the form it is answered in is stored as those
// bytes (a BLOB, not text), on every database; any other text is refused.
TEST_P(RealSchemaTest, BinaryValuesAreWrittenInTheirAnsweredForm) {
  struct Case {
    std::string body;
    int status;
    std::string stored_hex;  // upper-case hex of the stored bytes (status 200)
  };
  const std::vector<Case> cases = {
      {R"({"c_binary":"\\x0001ff"})", 200, "0001FF"},
      {R"({"c_binary":"\\xABcd"})", 200, "ABCD"},
      {R"({"c_binary":"\\x"})", 200, ""},
      {R"({"c_binary":"\\x5c78"})", 200, "5C78"},
      {R"({"c_binary":"plain"})", 400, ""},
      {R"({"c_binary":"\\x0"})", 400, ""},
      {R"({"c_binary":"\\xzz"})", 400, ""},
      {R"({"c_binary":12})", 400, ""},
  };
  const std::string hex =
      kind_ == testing::StoreDb::kPostgres
          ? "upper(encode(c_binary, 'hex'))"
          : (kind_ == testing::StoreDb::kMariaDB ? "HEX(c_binary)" : "hex(c_binary)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    UserExec("UPDATE " + Q("all_types") + " SET c_binary = NULL WHERE id = 1");
    Reply r = Call("PATCH", Records("all_types") + "/1", c.body, admin_token_);
    ASSERT_EQ(r.status, c.status) << r.raw.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Code(), "invalid_field");
      EXPECT_EQ(Direct("SELECT c_binary IS NULL FROM " + Q("all_types") + " WHERE id = 1").at(0),
                kind_ == testing::StoreDb::kPostgres ? "true" : "1");
      continue;
    }
    EXPECT_EQ(Direct("SELECT " + hex + " FROM " + Q("all_types") + " WHERE id = 1").at(0),
              c.stored_hex);
    if (kind_ == testing::StoreDb::kSQLite) {
      EXPECT_EQ(Direct("SELECT typeof(c_binary) FROM " + Q("all_types") + " WHERE id = 1").at(0),
                "blob");
    }
    // Answered again as it was written (hex digits in lower case).
    std::string want = "\\x" + ToLower(c.stored_hex);
    EXPECT_EQ(Printed(r.Obj(), "c_binary"), want);
    EXPECT_EQ(Printed(Get(Records("all_types") + "/1").Obj(), "c_binary"), want);
  }
  // A text column keeps text that looks like a binary value.
  Reply text = Call("PATCH", Records("all_types") + "/1", R"({"c_text":"\\x41"})", admin_token_);
  ASSERT_EQ(text.status, 200) << text.raw.body;
  EXPECT_EQ(Direct("SELECT c_text FROM " + Q("all_types") + " WHERE id = 1").at(0), "\\x41");
  if (kind_ == testing::StoreDb::kPostgres) {
    Reply nan = Call("PATCH", Records("all_types") + "/1", R"({"c_double":"NaN"})", admin_token_);
    ASSERT_EQ(nan.status, 200) << nan.raw.body;
    EXPECT_EQ(Printed(nan.Obj(), "c_double"), "NaN");
    EXPECT_EQ(Direct("SELECT c_double::text FROM " + Q("all_types") + " WHERE id = 1").at(0),
              "NaN");
  }
}

// Pages of a sorted list partition the rows whatever the ties: read page by
// page they give every row once, in the order the database gives with the
// key as tie-breaker.
TEST_P(RealSchemaTest, SortedPagesPartitionTheRows) {
  struct Case {
    std::string table, sort;
    std::vector<std::string> key;  // the key columns, printed together per row
    std::string order_by;          // the direct statement's order, key included
  };
  const std::vector<Case> cases = {
      {"invoice_line", "unit_price", {"invoice_line_id"}, "unit_price, invoice_line_id"},
      {"invoice_line",
       "-unit_price,quantity",
       {"invoice_line_id"},
       "unit_price DESC, quantity, invoice_line_id"},
      {"track", "media_type_id", {"track_id"}, "media_type_id, track_id"},
      {"track", "-unit_price", {"track_id"}, "unit_price DESC, track_id"},
      {"track", "-track_id", {"track_id"}, "track_id DESC"},
      {"invoice", "billing_country", {"invoice_id"}, "billing_country, invoice_id"},
      {"playlist_track", "-playlist_id", {"playlist_id", "track_id"}, "playlist_id DESC, track_id"},
      {"playlist_track", "", {"playlist_id", "track_id"}, "playlist_id, track_id"},
      {"comp_pk", "a", {"a", "b"}, "a, b"},
      {"no_key", "code", {"code", "qty", "note"}, ""},
      {"no_key", "-qty", {"code", "qty", "note"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " sort=" + c.sort);
    std::vector<std::string> seen;
    for (int offset = 0; offset < 200; offset += 7) {
      Reply r = Get(Records(c.table) + "?limit=7&offset=" + std::to_string(offset) +
                    (c.sort.empty() ? "" : "&sort=" + Enc(c.sort)));
      ASSERT_EQ(r.status, 200) << r.raw.body;
      for (const auto& rec : r.Records()) {
        std::string k;
        for (const auto& col : c.key) k += Printed(rec.get_object(), col) + "|";
        seen.push_back(k);
      }
      if (r.PageInfo("hasMore") == 0) break;
    }
    const std::string concat = Join(c.key, ", ");
    auto rs = user_->Query(ctx_, "SELECT " + concat + " FROM " + Q(c.table) +
                                     (c.order_by.empty() ? "" : " ORDER BY " + c.order_by));
    ASSERT_TRUE(rs.ok()) << rs.status().message();
    std::vector<std::string> want;
    for (const auto& row : rs->rows) {
      std::string k;
      for (const auto& v : row.values) k += sql::AsText(v) + "|";
      want.push_back(k);
    }
    if (c.table == "no_key") {
      // Without a key the tie-break is the database's own row order: every
      // row still comes exactly once.
      std::vector<std::string> a = seen, b = want;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
      continue;
    }
    EXPECT_EQ(seen, want);
  }
}

// "like" finds the user's text anywhere in the printed value, whatever its
// letter case; "%", "_", "\" and the escape character are only themselves.
TEST_P(RealSchemaTest, LikeIsACaseInsensitiveSubstring) {
  auto rs = user_->Query(ctx_, "SELECT track_id, name FROM " + Q("track") + " ORDER BY track_id");
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  for (std::string pattern :
       {"%", "_", "%_", "\\", "!", "! b", "caps lock", "PURE", "track 0", "'", "", "100%", "e_s"}) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> want;
    for (const auto& row : rs->rows) {
      if (ToLower(sql::AsText(row[1])).find(ToLower(pattern)) != std::string::npos) {
        want.push_back(sql::AsText(row[0]));
      }
    }
    json::Object leaf{{"col", "name"}, {"op", "like"}, {"val", pattern}};
    Reply r = Get(Records("track") + "?limit=100&where=" + Enc(json::Write(leaf)));
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.Column("track_id"), want);
    EXPECT_EQ(r.PageInfo("totalRows"), static_cast<int64_t>(want.size()));
  }
}

// Letter case beyond ASCII is ignored alike on every database and on the
// in-memory path: the same lower-casing decides.
TEST_P(RealSchemaTest, LikeIgnoresTheCaseOfEveryLetter) {
  auto rs = user_->Query(
      ctx_, "SELECT customer_id, last_name FROM " + Q("customer") + " ORDER BY customer_id");
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  for (std::string pattern : {"KÖHLER", "köhler", "ÇALVES", "LOVÁ", "HOLÝ", "Ö"}) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> want;
    for (const auto& row : rs->rows) {
      if (UnicodeLower(sql::AsText(row[1])).find(UnicodeLower(pattern)) != std::string::npos) {
        want.push_back(sql::AsText(row[0]));
      }
    }
    EXPECT_FALSE(want.empty());
    json::Object leaf{{"col", "last_name"}, {"op", "like"}, {"val", pattern}};
    Reply r = Get(Records("customer") + "?where=" + Enc(json::Write(leaf)));
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.Column("customer_id"), want);
  }
}

// A key of two columns is read as one key: neither of its columns becomes a
// foreign key of its own (which would label a row from another row), while
// single-column keys of the same schema still do.
TEST_P(RealSchemaTest, ATwoColumnForeignKeyIsNoSingleColumnKey) {
  auto ref = Columns(ids_["comp_ref"]);
  for (const char* c : {"comp_a", "comp_b"}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ref[c].is_foreign_key);
    EXPECT_FALSE(ref[c].fk_target_column.has_value());
  }
  auto album = Columns(ids_["album"]);
  EXPECT_TRUE(album["artist_id"].is_foreign_key);
  EXPECT_EQ(album["artist_id"].fk_target_table_id.value_or(""), ids_["artist"]);
  auto employee = Columns(ids_["employee"]);
  EXPECT_EQ(employee["reports_to"].fk_target_table_id.value_or(""), ids_["employee"]);
  // The rows answer their own values.
  Reply r = Get(Records("comp_ref") + "/1");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(Printed(r.Obj(), "comp_a"), "one");
  EXPECT_EQ(Printed(r.Obj(), "comp_b"), "x");
}

// Links over an existing junction keyed by its two columns alone: adding a
// link writes just the pair, removing it deletes just that row.
TEST_P(RealSchemaTest, LinksOverAJunctionWithoutAnOwnKey) {
  Reply col = Call("POST", "/api/v1/tables/" + ids_["playlist"] + "/columns/links",
                   json::Write(json::Object{{"name", "tracks"},
                                            {"target_table_id", ids_["track"]},
                                            {"reverse_name", "playlists"},
                                            {"existing_junction_table_id", ids_["playlist_track"]},
                                            {"existing_junction_column_a_name", "playlist_id"},
                                            {"existing_junction_column_b_name", "track_id"}}),
                   admin_token_);
  ASSERT_EQ(col.status, 201) << col.raw.body;
  const std::string column_id(col.Obj().at("id").get_string());
  const std::string links = Records("playlist") + "/4/links/" + column_id;
  auto pairs = [&] {
    return Direct("SELECT track_id FROM " + Q("playlist_track") +
                  " WHERE playlist_id = 4 ORDER BY track_id");
  };
  for (const char* target : {"3", "12"}) {
    Reply add = Call("POST", links, std::string(R"({"target_id":)") + target + "}", admin_token_);
    ASSERT_EQ(add.status, 204) << add.raw.body;
  }
  EXPECT_EQ(pairs(), (std::vector<std::string>{"3", "12"}));
  Reply again = Call("POST", links, R"({"target_id":3})", admin_token_);
  EXPECT_NE(again.status, 204) << "the pair is the junction's key";
  Reply shown = Get(Records("playlist") + "/4");
  ASSERT_EQ(shown.status, 200) << shown.raw.body;
  EXPECT_EQ(shown.Obj().at("tracks").get_array().size(), 2u);
  ASSERT_EQ(Call("DELETE", links + "/3", "", admin_token_).status, 204);
  EXPECT_EQ(pairs(), (std::vector<std::string>{"12"}));
  EXPECT_EQ(DirectCount("playlist_track"), 17);
}

// A filter the database cannot evaluate for the column's type is the
// caller's fault: 400 naming the column and the operator.
TEST_P(RealSchemaTest, AFilterTheDatabaseCannotCompareIsRefused) {
  if (kind_ != testing::StoreDb::kPostgres) GTEST_SKIP() << "every type compares here";
  for (const char* column : {"c_json", "c_xml", "c_point"}) {
    SCOPED_TRACE(column);
    json::Object tree{
        {"and", json::Array{json::Object{{"col", "id"}, {"op", "gt"}, {"val", 0}},
                            json::Object{{"col", column}, {"op", "eq"}, {"val", "x"}}}}};
    Reply r = Get(Records("all_types") + "?where=" + Enc(json::Write(tree)));
    ASSERT_EQ(r.status, 400) << r.raw.body;
    EXPECT_EQ(r.Code(), "invalid_where");
    EXPECT_THAT(r.Message(), ::testing::HasSubstr(std::string("column \"") + column +
                                                  "\" with operator \"eq\""));
  }
  // A bytea value as it was read back compares.
  json::Object leaf{{"col", "c_binary"}, {"op", "eq"}, {"val", "\\x00ff27"}};
  Reply found = Get(Records("all_types") + "?where=" + Enc(json::Write(leaf)));
  ASSERT_EQ(found.status, 200) << found.raw.body;
  EXPECT_EQ(found.Column("id"), (std::vector<std::string>{"1"}));
}

// A login that may change a column but not read the whole row writes it, and
// the answer shows only the columns it may read.
TEST_P(RealSchemaTest, AColumnGrantWritesAndAnswersWhatItMayRead) {
  if (kind_ != testing::StoreDb::kPostgres) GTEST_SKIP() << "column privileges are PostgreSQL's";
  UserExec("REVOKE ALL ON " + Q("genre") + " FROM CURRENT_USER");
  UserExec("GRANT SELECT (genre_id), UPDATE (name) ON " + Q("genre") + " TO CURRENT_USER");
  Reply r = Call("PATCH", Records("genre") + "/2", R"({"name":"Blues"})", admin_token_);
  UserExec("GRANT ALL ON " + Q("genre") + " TO CURRENT_USER");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(json::Write(r.body), R"({"genre_id":2})");
  EXPECT_EQ(Direct("SELECT name FROM " + Q("genre") + " WHERE genre_id = 2").at(0), "Blues");
  // Without the right to change the column it stays refused.
  UserExec("REVOKE ALL ON " + Q("genre") + " FROM CURRENT_USER");
  UserExec("GRANT SELECT (genre_id) ON " + Q("genre") + " TO CURRENT_USER");
  Reply refused = Call("PATCH", Records("genre") + "/2", R"({"name":"Soul"})", admin_token_);
  UserExec("GRANT ALL ON " + Q("genre") + " TO CURRENT_USER");
  EXPECT_EQ(refused.status, 400) << refused.raw.body;
  EXPECT_EQ(Direct("SELECT name FROM " + Q("genre") + " WHERE genre_id = 2").at(0), "Blues");
}

// A MariaDB login whose privileges on the table are column by column writes
// the column it may change, and the answer shows only the columns it may read.
TEST_P(RealSchemaTest, AMariaDBColumnGrantWritesAndAnswersWhatItMayRead) {
  if (kind_ != testing::StoreDb::kMariaDB) GTEST_SKIP() << "a login of MariaDB's own";
  const std::string login = "'cg" + NewUUID().substr(0, 8) + "'@'127.0.0.1'";
  UserExec("CREATE USER " + login + " IDENTIFIED BY 'narrow'");
  UserExec("GRANT SELECT (genre_id), UPDATE (name) ON " + Q("genre") + " TO " + login);
  const std::string user = login.substr(1, login.find('\'', 1) - 1);
  EXPECT_EQ(MetaDb("UPDATE data_sources SET username = '" + user + "', encrypted_password = '" +
                   Must(crypto::EncryptSecret(key_, "narrow")) + "' WHERE id = '" + ds_id_ + "'"),
            "");
  Restart();
  Reply r = Call("PATCH", Records("genre") + "/2", R"({"name":"Blues"})", admin_token_);
  Reply refused = Call("PATCH", Records("genre") + "/2", R"({"genre_id":7})", admin_token_);
  UserExec("DROP USER " + login);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(json::Write(r.body), R"({"genre_id":2})");
  EXPECT_EQ(Direct("SELECT name FROM " + Q("genre") + " WHERE genre_id = 2").at(0), "Blues");
  // Without the right to change the column it stays refused, the row as it was.
  EXPECT_EQ(refused.status, 400) << refused.raw.body;
  EXPECT_EQ(Direct("SELECT COUNT(*) FROM " + Q("genre") + " WHERE genre_id = 2").at(0), "1");
}

INSTANTIATE_TEST_SUITE_P(Databases, RealSchemaTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace oxvane::handlers::records_testing
