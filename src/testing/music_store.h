/*
 * Builds a fixed sample database as plain SQL text and runs it on whichever of three databases is
 * under test. MusicStoreTables() returns a list of entries, each with a callback that turns a
 * database kind and a naming function into statements; BuildMusicStore() walks the list forwards
 * and executes them, DropMusicStore() walks it backwards and only returns text. The helpers in
 * music_store_detail absorb differences of dialect such as quoting and column types. Rows are
 * literals or computed from the row number by remainders, so repeated builds hold the same data.
 * Building and dropping need the same naming function, since names are computed afresh each time.
 */
#pragma once

// Test support: a real-world schema on each kind of user database, for tests
// that check the answers of the API against the database itself. A small
// music store (artists, albums, tracks, playlists over a junction with a
// composite key, employees reporting to employees, customers, invoices and
// their lines) with the awkward tables users' databases have: a composite key
// referenced by a two-column foreign key, a table without a key, a view, odd
// names, and one column of every common type of the database.
//
// Header-only: the tests that use it link the SQL layer already. Tables are
// entries of MusicStoreTables(); a test that needs another awkward table adds
// an entry there (its statements per database, its rows) and every user of
// the fixture gets it.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::testing {

// Selects the SQL dialect for the whole fixture. The switches over it have no default branch, so a
// compiler that warns about unhandled enumerators points at the places a new database must be
// added; the comparisons with == in Col, Ref, StoreLiteral and the bin_key entry have to be found
// by hand.
enum class StoreDb { kSQLite, kPostgres, kMariaDB };

// "sqlite", "postgres", "mysql" or "mariadb", as the record fixtures name them.
inline StoreDb StoreDbOf(std::string_view type) {
  // The match is exact and case-sensitive. Text that is none of the three names tested here, the
  // empty string included, ends up as SQLite rather than as an error.
  if (type == "postgres") return StoreDb::kPostgres;
  if (type == "mysql" || type == "mariadb") return StoreDb::kMariaDB;
  return StoreDb::kSQLite;
}

// Turns a table's base name ("track") into the schema-qualified, quoted name
// the test created it under (unique to the test); also names PostgreSQL types.
using StoreNamer = std::function<std::string(std::string_view base)>;

// One table (or view) of the fixture: its base name and the statements that
// create and fill it on `db`, naming every table through `q`.
struct StoreTable {
  // Must be the same text the statements hand to the naming function, because DropMusicStore()
  // derives the name to drop from this field and not from the statements.
  std::string base;
  // Decides between DROP VIEW and DROP TABLE on removal; the creating side ignores it, as the
  // statement itself already says what it creates.
  bool is_view = false;
  // A callback instead of finished text, because neither the dialect nor the real names are known
  // when the list is made. The statements come back in the order they have to run, the CREATE
  // before the INSERT that fills it.
  std::function<std::vector<std::string>(StoreDb db, const StoreNamer& q)> statements;
};

namespace music_store_detail {

// Takes the PostgreSQL text first, then MariaDB, then SQLite. All three have the same type, so
// swapped arguments compile and only show up as a wrong column type.
inline std::string Pick(StoreDb db, std::string_view pg, std::string_view my,
                        std::string_view lite) {
  switch (db) {
    case StoreDb::kPostgres:
      return std::string(pg);
    case StoreDb::kMariaDB:
      return std::string(my);
    // Leaves the switch for the return below, which also gives a value outside the enumerators a
    // defined result.
    case StoreDb::kSQLite:
      break;
  }
  return std::string(lite);
}

// A quoted column name in the database's quoting.
inline std::string Col(StoreDb db, std::string_view name) {
  // The name goes in unchanged, without doubling a quoting character inside it, so callers pass
  // names that contain none. For "Key Col" the result is `Key Col` on MariaDB and "Key Col" with
  // double quotes elsewhere.
  return db == StoreDb::kMariaDB ? "`" + std::string(name) + "`" : "\"" + std::string(name) + "\"";
}

// Text and key columns: VARCHAR where MariaDB needs a length for a key.
inline std::string Str(StoreDb db, int n = 120) {
  // The length n only reaches MariaDB: Str(db, 20) is VARCHAR(20) there and plain TEXT on the
  // other two, so no test can count on a length limit outside MariaDB.
  return Pick(db, "TEXT", fmt::format("VARCHAR({})", n), "TEXT");
}
// Two decimals are enforced by PostgreSQL and MariaDB. In SQLite NUMERIC is just an affinity, so
// 0.99 is stored there as a floating-point number and may need a tolerant comparison.
inline std::string Money(StoreDb db) {
  return Pick(db, "NUMERIC(10,2)", "DECIMAL(10,2)", "NUMERIC");
}
// SQLite has no date type of its own: the declared DATETIME has numeric affinity, and a text such
// as '2021-02-02 00:00:00' that is no number stays the text it was inserted as.
inline std::string Stamp(StoreDb db) { return Pick(db, "TIMESTAMP", "DATETIME", "DATETIME"); }

// The name a REFERENCES clause takes: SQLite's keys stay inside their
// database and take no schema, so its qualified name loses the schema part.
inline std::string Ref(StoreDb db, const StoreNamer& q, std::string_view base) {
  // For SQLite, "main"."track" becomes "track". A name that does not start with a double quote, or
  // that has no schema part, comes back whole, so a naming function without schemas works too.
  std::string name = q(base);
  if (db != StoreDb::kSQLite || name.empty() || name[0] != '"') return name;
  // Starts behind the opening quote and looks for the quote that closes the first identifier.
  // Simply searching for the first dot would cut in the wrong place when the schema name contains
  // one.
  size_t i = 1;
  while (i < name.size()) {
    // Two quotes in a row are an escaped quote inside the identifier and not its end. In
    // "a""b"."t" the pair at index 2 is stepped over as one, the loop stops at index 5, and the
    // text after the dot, "t", is returned.
    if (name[i] == '"' && (i + 1 >= name.size() || name[i + 1] != '"')) break;
    i += name[i] == '"' ? 2 : 1;
  }
  // Drops the closing quote and the dot behind it. If the loop ran off the end because no closing
  // quote was found, the bounds check fails and the name is returned unchanged.
  return i + 1 < name.size() && name[i + 1] == '.' ? name.substr(i + 2) : name;
}

// "INSERT INTO t (cols) VALUES (..),(..)" from rows already written as SQL.
inline std::string Insert(const std::string& table, std::string_view cols,
                          const std::vector<std::string>& rows) {
  // Columns and rows are pasted in as SQL, so values must already be quoted and odd column names
  // already passed through Col. Table t, columns "a, b" and rows "1, 'x'" and "2, NULL" give
  // INSERT INTO t (a, b) VALUES (1, 'x'), (2, NULL). At least one row is required, as nothing may
  // follow VALUES otherwise and the statement would not parse.
  std::string sql = "INSERT INTO " + table + " (" + std::string(cols) + ") VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + rows[i] + ")";
  }
  return sql;
}

}  // namespace music_store_detail

// The names of the special tracks, for the "like" cases: each contains a
// character a pattern would otherwise give a meaning to.
inline constexpr std::string_view kTrackPercent = "100% Pure Love";
// In a LIKE pattern the underscore matches any one character, so a search that forgets to escape
// it would also accept a name with another character in that place.
inline constexpr std::string_view kTrackUnderscore = "Under_score";
// The value holds a single backslash; the second one is C++ escaping. It is the default LIKE
// escape on PostgreSQL and MariaDB, and MariaDB also treats it specially in string literals, which
// is why StoreLiteral must write this name.
inline constexpr std::string_view kTrackBackslash = "Back\\slash";
inline constexpr std::string_view kTrackBang = "Bang! Bang!";
// Holds no pattern character; what it adds is upper case. LIKE respects case on PostgreSQL,
// ignores it for ASCII letters in SQLite by default and follows the collation on MariaDB, so the
// same search can give different answers.
inline constexpr std::string_view kTrackCaps = "CAPS Lock";
// The keys of the mailing list: e-mail addresses and texts holding every
// character a path or a query gives a meaning to ("/", "=", "&", "+", ":",
// "@", ",", ";", "?", "#", "%", a space, dots), none of which a record route may
// refuse. No backslash: MariaDB reads it as an escape in a literal.
inline const std::vector<std::string>& StoreMailingListKeys() {
  // Some keys are chosen in pairs so that a wrong decoding finds another row instead of none:
  // decoding "a%2Fb" once too often gives "a/b", and reading the plus in "a+b" as a space gives "a
  // b". The keys ".." and "x/../y" change when a path is normalised. As the column is a primary
  // key, a new entry must differ from the others, also under MariaDB's collation, which may ignore
  // case.
  static const std::vector<std::string> kKeys = {"luisg@embraer.com.br",
                                                 "o'brien+news@example.ie",
                                                 "a/b",
                                                 "a=b",
                                                 "a&b",
                                                 "a+b",
                                                 "a:b",
                                                 "a,b",
                                                 "a;b",
                                                 "a b",
                                                 "a?b",
                                                 "a#b",
                                                 "100%",
                                                 "a%2Fb",
                                                 "..",
                                                 "x/../y",
                                                 "caf\xc3\xa9@example.fr"};
  return kKeys;
}
// The keys of the table keyed by bytes (digests, packed identifiers), as
// their hex digits: the empty value, bytes that are no UTF-8 and bytes that
// read as the text "\x" itself.
inline const std::vector<std::string>& StoreBinaryKeys() {
  // Lower-case hex with two digits per byte, at most 16 bytes, because the MariaDB column is
  // VARBINARY(16). The values include zero bytes at the start and at the end, which cut a value
  // short if it is handled as a C string, and 27, the code of the single quote.
  static const std::vector<std::string> kKeys = {"00ff27", "41", "5c78", "deadbeef00", ""};
  return kKeys;
}
// Rows of the generated tables.
inline constexpr int kStoreTracks = 40;
// Twelve gives one invoice for each month and, with six customers, two invoices for each customer.
// The invoice lines take their invoice from this number too, so changing it moves lines between
// invoices.
inline constexpr int kStoreInvoices = 12;
// Five lines for each of the 12 invoices. It is larger than the number of tracks, so the track
// numbers wrap around: tracks 2 to 21 are sold twice and the others once.
inline constexpr int kStoreInvoiceLines = 60;

// The name of track `i` (1-based).
inline std::string StoreTrackName(int i) {
  // The special names replace ordinary ones at fixed numbers, so they appear only while
  // kStoreTracks is at least 17. The padding to two digits in the default case makes text order
  // agree with number order among the ordinary names, Track 02 before Track 10.
  switch (i) {
    case 3:
      return std::string(kTrackPercent);
    case 7:
      return std::string(kTrackUnderscore);
    case 11:
      return std::string(kTrackBackslash);
    case 13:
      return std::string(kTrackBang);
    case 17:
      return std::string(kTrackCaps);
    default:
      return fmt::format("Track {:02}", i);
  }
}

// An SQL string literal of `s` for `db` (MariaDB also escapes backslashes).
inline std::string StoreLiteral(StoreDb db, std::string_view s) {
  // Works byte by byte, which is sound for UTF-8 because no byte of a multi-byte character equals
  // a quote or a backslash. O'Brien becomes 'O''Brien', and Back\slash becomes 'Back\\slash' on
  // MariaDB but stays 'Back\slash' elsewhere. This relies on the default settings, where
  // PostgreSQL and SQLite take a backslash in a literal as an ordinary character.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else if (c == '\\' && db == StoreDb::kMariaDB)
      out += "\\\\";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Every table of the fixture in creation order (referenced tables first).
inline std::vector<StoreTable> MusicStoreTables() {
  using namespace music_store_detail;
  // The position in this list is a rule, not a matter of taste: a new entry goes after every table
  // it references or selects from, as it is built front to back and dropped back to front. The
  // list is made anew on each call, while the SQL is only composed when an entry's callback runs.
  std::vector<StoreTable> t;
  // Artists 5 and 6 have no album, which gives joins an unmatched parent, and artist 6 has NULL as
  // its name. Artist 5 covers a quote and an ampersand in ordinary data.
  t.push_back(
      {"artist", false, [](StoreDb db, const StoreNamer& q) {
         return std::vector<std::string>{
             "CREATE TABLE " + q("artist") + " (artist_id INTEGER PRIMARY KEY, name " + Str(db) +
                 ")",
             Insert(q("artist"), "artist_id, name",
                    {"1, 'AC/DC'", "2, 'Accept'", "3, 'Aerosmith'", "4, 'Alanis Morissette'",
                     "5, " + StoreLiteral(db, "O'Brien & Sons"), "6, NULL"})};
       }});
  // The track rows compute their album as a number from 1 to 5, so these five keys must stay.
  // Artist 2 has two albums and artists 1, 3 and 4 have one each.
  t.push_back({"album", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("album") + " (album_id INTEGER PRIMARY KEY, title " +
                         Str(db) + " NOT NULL, artist_id INTEGER NOT NULL REFERENCES " +
                         Ref(db, q, "artist") + " (artist_id))",
                     Insert(q("album"), "album_id, title, artist_id",
                            {"1, 'For Those About To Rock', 1", "2, 'Balls to the Wall', 2",
                             "3, 'Restless and Wild', 2", "4, 'Big Ones', 3",
                             "5, 'Jagged Little Pill', 4"})};
               }});
  t.push_back({"media_type", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("media_type") +
                         " (media_type_id INTEGER PRIMARY KEY, name " + Str(db) + ")",
                     Insert(q("media_type"), "media_type_id, name",
                            {"1, 'MPEG audio file'", "2, 'Protected AAC audio file'",
                             "3, 'AAC audio file'"})};
               }});
  // The generated tracks use genres 1 and 2 only, so genre 3 is a row that no track refers to.
  t.push_back(
      {"genre", false, [](StoreDb db, const StoreNamer& q) {
         return std::vector<std::string>{
             "CREATE TABLE " + q("genre") + " (genre_id INTEGER PRIMARY KEY, name " + Str(db) + ")",
             Insert(q("genre"), "genre_id, name", {"1, 'Rock'", "2, 'Jazz'", "3, 'Metal'"})};
       }});
  t.push_back(
      {"track", false, [](StoreDb db, const StoreNamer& q) {
         std::vector<std::string> rows;
         for (int i = 1; i <= kStoreTracks; ++i) {
           // Each remainder plus one stays inside the keys of the table it points at: 5 albums, 3
           // media types, and genres 1 and 2. Track 1 becomes 1, 'Track 01', 2, 2, 2, 'Composer
           // B', 201000, 5000000001, 0.99. Every fourth track has no composer and costs 1.99, ten
           // of the 40. The byte counts start above what 32 bits can hold, so a reader that
           // narrows them gives a visibly wrong number.
           rows.push_back(fmt::format(
               "{}, {}, {}, {}, {}, {}, {}, {}, {}", i, StoreLiteral(db, StoreTrackName(i)),
               i % 5 + 1, i % 3 + 1, i % 2 + 1,
               i % 4 == 0 ? "NULL" : "'Composer " + std::string(1, 'A' + i % 3) + "'",
               200000 + (i % 6) * 1000, int64_t{5000000000} + i, i % 4 == 0 ? "1.99" : "0.99"));
         }
         return std::vector<std::string>{
             "CREATE TABLE " + q("track") + " (track_id INTEGER PRIMARY KEY, name " + Str(db) +
                 " NOT NULL, album_id INTEGER REFERENCES " + Ref(db, q, "album") +
                 " (album_id), media_type_id INTEGER NOT NULL REFERENCES " +
                 Ref(db, q, "media_type") + " (media_type_id), genre_id INTEGER REFERENCES " +
                 Ref(db, q, "genre") + " (genre_id), composer " + Str(db) +
                 ", milliseconds INTEGER NOT NULL, bytes BIGINT, unit_price " + Money(db) +
                 " NOT NULL)",
             Insert(q("track"),
                    "track_id, name, album_id, media_type_id, genre_id, composer, "
                    "milliseconds, bytes, unit_price",
                    rows)};
       }});
  // Playlist 4 gets no row in the junction, for the case of a parent with an empty list of
  // children.
  t.push_back({"playlist", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("playlist") + " (playlist_id INTEGER PRIMARY KEY, name " +
                         Str(db) + ")",
                     Insert(q("playlist"), "playlist_id, name",
                            {"1, 'Music'", "2, 'Movies'", "3, 'Grunge'", "4, 'Empty'"})};
               }});
  // The junction: its key is both references, and it has no column of its own.
  t.push_back({"playlist_track", false, [](StoreDb db, const StoreNamer& q) {
                 // Sixteen pairs: playlist 1 has tracks 1 to 10, playlist 2 has 5 to 8, and
                 // playlist 3 has 1 and 2. Tracks 1, 2 and 5 to 8 are therefore in two playlists,
                 // and tracks from 11 on are in none. The foreign key needs at least ten generated
                 // tracks.
                 std::vector<std::string> rows;
                 for (int i = 1; i <= 10; ++i) rows.push_back(fmt::format("1, {}", i));
                 for (int i = 5; i <= 8; ++i) rows.push_back(fmt::format("2, {}", i));
                 rows.push_back("3, 1");
                 rows.push_back("3, 2");
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("playlist_track") +
                         " (playlist_id INTEGER NOT NULL REFERENCES " + Ref(db, q, "playlist") +
                         " (playlist_id), track_id INTEGER NOT NULL REFERENCES " +
                         Ref(db, q, "track") + " (track_id), PRIMARY KEY (playlist_id, track_id))",
                     Insert(q("playlist_track"), "playlist_id, track_id", rows)};
               }});
  // The table refers to itself, and the rows are ordered so that a manager comes before those who
  // report to them; MariaDB checks foreign keys row by row within one INSERT. Employee 1 is the
  // root with NULL. The hire time of employee 5, 02:30 on 31 March 2024, does not exist in Central
  // European local time, so a conversion through such a zone would shift it.
  t.push_back({"employee", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("employee") + " (employee_id INTEGER PRIMARY KEY, " +
                         "last_name " + Str(db) + " NOT NULL, first_name " + Str(db) +
                         " NOT NULL, title " + Str(db) + ", reports_to INTEGER REFERENCES " +
                         Ref(db, q, "employee") + " (employee_id), birth_date DATE, hire_date " +
                         Stamp(db) + ")",
                     Insert(q("employee"),
                            "employee_id, last_name, first_name, title, reports_to, birth_date, "
                            "hire_date",
                            {"1, 'Adams', 'Andrew', 'General Manager', NULL, '1962-02-18', "
                             "'2002-08-14 00:00:00'",
                             "2, 'Edwards', 'Nancy', 'Sales Manager', 1, '1958-12-08', "
                             "'2002-05-01 00:00:00'",
                             "3, 'Peacock', 'Jane', 'Sales Support Agent', 2, '1973-08-29', "
                             "'2002-04-01 00:00:00'",
                             "4, 'Park', 'Margaret', 'Sales Support Agent', 2, '1947-09-19', "
                             "'2003-05-03 00:00:00'",
                             "5, 'Johnson', 'Steve', NULL, 2, NULL, '2024-03-31 02:30:00'"})};
               }});
  // Customer 6 has no support representative, which separates inner from outer joins. The names
  // carry non-ASCII letters, so the connection has to pass UTF-8 through unchanged. The address of
  // customer 1 is also the first key of mailing_list.
  t.push_back({"customer", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("customer") + " (customer_id INTEGER PRIMARY KEY, " +
                         "first_name " + Str(db) + " NOT NULL, last_name " + Str(db) +
                         " NOT NULL, email " + Str(db) + " NOT NULL, country " + Str(db) +
                         ", support_rep_id INTEGER REFERENCES " + Ref(db, q, "employee") +
                         " (employee_id))",
                     Insert(q("customer"),
                            "customer_id, first_name, last_name, email, country, support_rep_id",
                            {"1, 'Luís', 'Gonçalves', 'luisg@embraer.com.br', 'Brazil', 3",
                             "2, 'Leonie', 'Köhler', 'leonekohler@surfeu.de', 'Germany', 4",
                             "3, 'François', 'Tremblay', 'ftremblay@gmail.com', 'Canada', 3",
                             "4, 'Bjørn', 'Hansen', 'bjorn.hansen@yahoo.no', 'Norway', 4",
                             "5, 'František', 'Wichterlová', 'frantisekw@jetbrains.com', "
                             "'Czech Republic', 4",
                             "6, 'Helena', 'Holý', 'hholy@gmail.com', 'Czech Republic', NULL"})};
               }});
  // A text key: the subscribers' e-mail addresses and other awkward texts.
  t.push_back({"mailing_list", false, [](StoreDb db, const StoreNamer& q) {
                 std::vector<std::string> rows;
                 for (const std::string& key : StoreMailingListKeys()) {
                   std::string quoted;
                   // Only the single quote is doubled here, which is enough for MariaDB just
                   // because StoreMailingListKeys() holds no backslash; a key with one would need
                   // StoreLiteral.
                   for (char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
                   rows.push_back("'" + quoted + "', 'subscribed'");
                 }
                 return std::vector<std::string>{"CREATE TABLE " + q("mailing_list") +
                                                     " (address " + Str(db) +
                                                     " PRIMARY KEY, note " + Str(db) + ")",
                                                 Insert(q("mailing_list"), "address, note", rows)};
               }});
  // A binary key: bytea, VARBINARY, BLOB.
  t.push_back({"bin_key", false, [](StoreDb db, const StoreNamer& q) {
                 std::vector<std::string> rows;
                 for (const std::string& hex : StoreBinaryKeys()) {
                   // The same bytes in each dialect: for 00ff27 it is '\x00ff27'::bytea on
                   // PostgreSQL and X'00ff27' on the others. The empty key becomes '\x'::bytea or
                   // X'', a value of length zero and not NULL, so it can be a primary key.
                   std::string literal =
                       db == StoreDb::kPostgres ? "'\\x" + hex + "'::bytea" : "X'" + hex + "'";
                   rows.push_back(literal + ", 'key " + hex + "'");
                 }
                 // MariaDB gets VARBINARY with a length because it cannot index a whole BLOB as a
                 // key without a prefix length.
                 return std::vector<std::string>{"CREATE TABLE " + q("bin_key") + " (k " +
                                                     Pick(db, "BYTEA", "VARBINARY(16)", "BLOB") +
                                                     " PRIMARY KEY, note " + Str(db) + ")",
                                                 Insert(q("bin_key"), "k, note", rows)};
               }});
  t.push_back({"invoice", false, [](StoreDb db, const StoreNamer& q) {
                 static const char* kCountries[] = {"Brazil", "Germany", "Norway"};
                 std::vector<std::string> rows;
                 for (int i = 1; i <= kStoreInvoices; ++i) {
                   // Invoice 1 becomes 1, 2, '2021-02-02 00:00:00', 'Germany', 2.33. Invoice 12
                   // wraps to January, so the order by number is not the order by date. The
                   // remainder by 28 keeps the day valid in every month. The country follows the
                   // invoice number and not the customer: invoice 2 belongs to customer 3 in
                   // Canada but is billed to Norway.
                   rows.push_back(fmt::format("{}, {}, '2021-{:02}-{:02} 00:00:00', '{}', {}.{:02}",
                                              i, i % 6 + 1, i % 12 + 1, i % 28 + 1,
                                              kCountries[i % 3], i % 5 + 1, i % 4 * 33));
                 }
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("invoice") + " (invoice_id INTEGER PRIMARY KEY, " +
                         "customer_id INTEGER NOT NULL REFERENCES " + Ref(db, q, "customer") +
                         " (customer_id), invoice_date " + Stamp(db) +
                         " NOT NULL, billing_country " + Str(db) + ", total " + Money(db) +
                         " NOT NULL)",
                     Insert(q("invoice"),
                            "invoice_id, customer_id, invoice_date, billing_country, total", rows)};
               }});
  t.push_back(
      {"invoice_line", false, [](StoreDb db, const StoreNamer& q) {
         std::vector<std::string> rows;
         for (int i = 1; i <= kStoreInvoiceLines; ++i) {
           rows.push_back(fmt::format("{}, {}, {}, {}, {}", i, i % kStoreInvoices + 1,
                                      i % kStoreTracks + 1, i % 3 == 0 ? "1.99" : "0.99",
                                      i % 2 + 1));
         }
         return std::vector<std::string>{
             "CREATE TABLE " + q("invoice_line") + " (invoice_line_id INTEGER PRIMARY KEY, " +
                 "invoice_id INTEGER NOT NULL REFERENCES " + Ref(db, q, "invoice") +
                 " (invoice_id), track_id INTEGER NOT NULL REFERENCES " + Ref(db, q, "track") +
                 " (track_id), unit_price " + Money(db) + " NOT NULL, quantity INTEGER NOT NULL)",
             Insert(q("invoice_line"),
                    "invoice_line_id, invoice_id, track_id, unit_price, quantity", rows)};
       }});
  // A key of two text columns, and a table pointing at it with both.
  t.push_back({"comp_pk", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("comp_pk") + " (a " + Str(db, 20) + " NOT NULL, b " +
                         Str(db, 20) + " NOT NULL, label " + Str(db) + ", PRIMARY KEY (a, b))",
                     Insert(q("comp_pk"), "a, b, label",
                            {"'one', 'x', 'one-x'", "'one', 'y', 'one-y'", "'two', 'x', 'two-x'"})};
               }});
  // Row 4 has NULL in both columns and so refers to nothing, which the foreign key allows. Rows 1
  // and 3 differ only in comp_b and rows 1 and 2 only in comp_a, so following the reference by one
  // column gives wrong matches.
  t.push_back({"comp_ref", false, [](StoreDb db, const StoreNamer& q) {
                 return std::vector<std::string>{
                     "CREATE TABLE " + q("comp_ref") + " (id INTEGER PRIMARY KEY, comp_a " +
                         Str(db, 20) + ", comp_b " + Str(db, 20) + ", note " + Str(db) +
                         ", FOREIGN KEY (comp_a, comp_b) REFERENCES " + Ref(db, q, "comp_pk") +
                         " (a, b))",
                     Insert(q("comp_ref"), "id, comp_a, comp_b, note",
                            {"1, 'one', 'x', 'to one-x'", "2, 'two', 'x', 'to two-x'",
                             "3, 'one', 'y', 'to one-y'", "4, NULL, NULL, 'to nothing'"})};
               }});
  // No key at all, with ties in every column but the last.
  t.push_back(
      {"no_key", false, [](StoreDb db, const StoreNamer& q) {
         std::vector<std::string> rows;
         for (int i = 1; i <= 15; ++i) {
           // The pair of code and qty repeats every six rows: rows 1, 7 and 13 are all 'b', 1.
           // Sorting by those two leaves the order within such a group open, and only note settles
           // it.
           rows.push_back(fmt::format("'{}', {}, 'row {:02}'", i % 2 == 0 ? "a" : "b", i % 3, i));
         }
         return std::vector<std::string>{"CREATE TABLE " + q("no_key") + " (code " + Str(db, 20) +
                                             ", qty INTEGER, note " + Str(db) + ")",
                                         Insert(q("no_key"), "code, qty, note", rows)};
       }});
  // Needs track to exist, and must be gone before track is dropped. The database kind has no name
  // here because the statement is the same in all three dialects.
  t.push_back({"track_view", true, [](StoreDb, const StoreNamer& q) {
                 return std::vector<std::string>{"CREATE VIEW " + q("track_view") +
                                                 " AS SELECT track_id, name, unit_price FROM " +
                                                 q("track")};
               }});
  // Names that need quoting everywhere: spaces, capitals, a dash, a reserved word.
  t.push_back(
      {"Odd Name-Table", false, [](StoreDb db, const StoreNamer& q) {
         // Insert takes its column list as finished SQL, so the quoting has to happen here. Left
         // bare, select would be read as a keyword and dash-col as a subtraction.
         std::string cols = Col(db, "Key Col") + ", " + Col(db, "Mixed Case") + ", " +
                            Col(db, "select") + ", " + Col(db, "dash-col");
         return std::vector<std::string>{
             "CREATE TABLE " + q("Odd Name-Table") + " (" + Col(db, "Key Col") +
                 " INTEGER PRIMARY KEY, " + Col(db, "Mixed Case") + " " + Str(db) + ", " +
                 Col(db, "select") + " " + Str(db) + ", " + Col(db, "dash-col") + " INTEGER)",
             Insert(q("Odd Name-Table"), cols,
                    {"1, 'one', 'from', 10", "2, 'Two', 'where', 20", "3, NULL, NULL, NULL"})};
       }});
  // A column of every common type. The columns c_text, c_double and c_binary
  // exist on every database (text, a double and the binary type).
  t.push_back(
      {"all_types", false, [](StoreDb db, const StoreNamer& q) {
         std::vector<std::string> out;
         // The column sets differ too much to share one statement, so each database has its own
         // table under the same name. All three follow one pattern: row 1 holds ordinary values,
         // row 2 is NULL apart from its id, row 3 leans to limits and empty values, and row 4
         // mixes further edge cases with NULL.
         switch (db) {
           case StoreDb::kPostgres:
             // The type must exist before the table that uses it. Its name goes through the naming
             // function like a table's, so parallel tests with their own names do not collide.
             out.push_back("CREATE TYPE " + q("mood") + " AS ENUM ('happy', 'sad')");
             out.push_back("CREATE TABLE " + q("all_types") +
                           " (id INTEGER PRIMARY KEY, c_smallint SMALLINT, c_integer INTEGER, "
                           "c_bigint BIGINT, c_numeric NUMERIC(38,10), c_real REAL, "
                           "c_double DOUBLE PRECISION, c_bool BOOLEAN, c_text TEXT, "
                           "c_varchar VARCHAR(50), c_char CHAR(5), c_binary BYTEA, c_date DATE, "
                           "c_time TIME, c_timetz TIMETZ, c_timestamp TIMESTAMP, "
                           "c_timestamptz TIMESTAMPTZ, c_interval INTERVAL, c_uuid UUID, "
                           "c_json JSON, c_jsonb JSONB, c_xml XML, c_inet INET, c_cidr CIDR, "
                           "c_macaddr MACADDR, c_point POINT, c_int_array INTEGER[], "
                           "c_text_array TEXT[], c_bit BIT(8), c_varbit BIT VARYING(16), "
                           "c_money MONEY, c_enum " +
                           q("mood") + ")");
             // 9007199254740993 is 2 to the power of 53 plus 1, the first whole number a double
             // cannot hold, so a detour through floating point turns it into ...992. The same
             // object is stored as JSON and JSONB because JSON keeps the text as written while
             // JSONB puts "a" before "b". NaN and the infinities have no form in JSON numbers.
             out.push_back(Insert(
                 q("all_types"),
                 "id, c_smallint, c_integer, c_bigint, c_numeric, c_real, c_double, "
                 "c_bool, c_text, c_varchar, c_char, c_binary, c_date, c_time, c_timetz, "
                 "c_timestamp, c_timestamptz, c_interval, c_uuid, c_json, c_jsonb, c_xml, "
                 "c_inet, c_cidr, c_macaddr, c_point, c_int_array, c_text_array, c_bit, "
                 "c_varbit, c_money, c_enum",
                 {"1, 12, 123456, 9007199254740993, 12345.6789000000, 1.5, 2.25, true, "
                  "'plain text', 'varchar', 'abc', '\\x00ff27', '2024-02-29', "
                  "'13:45:30.123456', '13:45:30+02', '2024-03-31 02:30:00', "
                  "'2024-03-31 02:30:00+00', '1 day 02:03:04', "
                  "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"b\": 1, \"a\": [1, 2]}', "
                  "'{\"b\": 1, \"a\": [1, 2]}', '<a>x</a>', '192.168.0.1', '10.0.0.0/8', "
                  "'08:00:2b:01:02:03', '(1.5,2)', '{1,2,3}', '{\"a b\",c}', B'10100101', "
                  "B'101', 12.34, 'happy'",
                  "2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                  "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                  "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
                  "3, -32768, 2147483647, 9223372036854775807, 'NaN', 'Infinity', "
                  "'-Infinity', false, '', '', '', '\\x', '0001-01-01', '00:00:00', "
                  "'00:00:00-05', '1999-12-31 23:59:59.999999', "
                  "'1999-12-31 23:59:59.999999+00', '-1 mons', "
                  "'00000000-0000-0000-0000-000000000000', 'null', '[]', '', '::1', "
                  "'::/0', '00:00:00:00:00:00', '(0,0)', '{}', '{}', B'00000000', B'', "
                  "0, 'sad'",
                  "4, 0, 0, -9223372036854775808, 0, 'NaN', 'NaN', NULL, 'Ünïcode ✓', "
                  "NULL, NULL, '\\x5c78', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                  "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"}));
             break;
           case StoreDb::kMariaDB:
             // The timestamp column says NULL outright, because MariaDB can otherwise make a
             // TIMESTAMP column NOT NULL and store the current time where NULL is inserted.
             out.push_back("CREATE TABLE " + q("all_types") +
                           " (id INT PRIMARY KEY, c_tinyint TINYINT, c_smallint SMALLINT, "
                           "c_mediumint MEDIUMINT, c_int INT, c_bigint BIGINT, "
                           "c_ubigint BIGINT UNSIGNED, c_decimal DECIMAL(38,10), c_float FLOAT, "
                           "c_double DOUBLE, c_bit BIT(8), c_bool BOOLEAN, c_char CHAR(5), "
                           "c_varchar VARCHAR(50), c_text TEXT, c_fixed_binary BINARY(3), "
                           "c_binary VARBINARY(16), c_blob BLOB, c_date DATE, c_time TIME(6), "
                           "c_datetime DATETIME(6), c_timestamp TIMESTAMP NULL DEFAULT NULL, "
                           "c_year YEAR, c_enum ENUM('happy','sad'), c_set SET('a','b','c'), "
                           "c_json JSON, c_uuid UUID, c_inet6 INET6)");
             // 18446744073709551615 is the largest unsigned 64-bit value and overflows a signed
             // one. BINARY(3) gets exactly three bytes, as shorter values would be padded with
             // zero bytes. The empty text in c_set is a set without members, which differs from
             // NULL.
             out.push_back(
                 Insert(q("all_types"),
                        "id, c_tinyint, c_smallint, c_mediumint, c_int, c_bigint, c_ubigint, "
                        "c_decimal, c_float, c_double, c_bit, c_bool, c_char, c_varchar, c_text, "
                        "c_fixed_binary, c_binary, c_blob, c_date, c_time, c_datetime, "
                        "c_timestamp, c_year, c_enum, c_set, c_json, c_uuid, c_inet6",
                        {"1, 12, 1234, 123456, 1234567, 9007199254740993, 18446744073709551615, "
                         "12345.6789000000, 1.5, 2.25, b'10100101', TRUE, 'abc', 'varchar', "
                         "'plain text', X'00ff27', X'00ff27', X'414243', '2024-02-29', "
                         "'13:45:30.123456', '2024-03-31 02:30:00.000000', "
                         "'2024-03-31 02:30:00', 2024, 'happy', 'a,c', "
                         "'{\"b\": 1, \"a\": [1, 2]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
                         "'2001:db8::1'",
                         "2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                         "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                         "NULL, NULL, NULL, NULL",
                         "3, -128, -32768, -8388608, 2147483647, 9223372036854775807, 0, "
                         "-0.0000000001, -3.5, -1e300, b'00000000', FALSE, '', '', '', "
                         "X'000000', X'', X'', '1000-01-01', '-838:59:59', "
                         "'1000-01-01 00:00:00.000000', '1970-01-02 00:00:00', 1901, 'sad', '', "
                         "'null', '00000000-0000-0000-0000-000000000000', '::1'",
                         "4, 0, 0, 0, 0, -9223372036854775808, 1, 0, 0, 0, NULL, NULL, NULL, "
                         "NULL, 'Ünïcode ✓', NULL, X'5c78', NULL, NULL, NULL, NULL, NULL, NULL, "
                         "NULL, NULL, NULL, NULL, NULL"}));
             break;
           case StoreDb::kSQLite:
             // The last column has no declared type, so SQLite reports none and converts nothing:
             // across the four rows it holds a blob, NULL, a text and an integer.
             out.push_back("CREATE TABLE " + q("all_types") +
                           " (id INTEGER PRIMARY KEY, c_integer INTEGER, c_bigint BIGINT, "
                           "c_real REAL, c_double DOUBLE, c_numeric NUMERIC, "
                           "c_decimal DECIMAL(10,2), c_bool BOOLEAN, c_text TEXT, "
                           "c_varchar VARCHAR(50), c_binary BLOB, c_date DATE, "
                           "c_datetime DATETIME, c_any)");
             out.push_back(
                 Insert(q("all_types"),
                        "id, c_integer, c_bigint, c_real, c_double, c_numeric, c_decimal, "
                        "c_bool, c_text, c_varchar, c_binary, c_date, c_datetime, c_any",
                        {"1, 123456, 9007199254740993, 1.5, 2.25, 12345.6789, 12.34, 1, "
                         "'plain text', 'varchar', X'00ff27', '2024-02-29', "
                         "'2024-03-31 02:30:00', X'0102'",
                         "2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                         "NULL, NULL",
                         "3, -1, 9223372036854775807, -3.5, -1e300, 0, 0, 0, '', '', X'', "
                         "'0001-01-01', '1999-12-31 23:59:59.999', 'text in any'",
                         "4, 0, -9223372036854775808, 0, 0, 0, 0, NULL, 'Ünïcode ✓', NULL, "
                         "X'5c78', NULL, NULL, 42"}));
             break;
         }
         // Each branch leaves at least the CREATE TABLE and its INSERT here, with PostgreSQL's
         // type in front.
         return out;
       }});
  return t;
}

// Creates every table of the fixture with its rows through `db`. Fails with
// the statement that the database refused.
inline Status BuildMusicStore(const Context& ctx, sql::Executor& db, StoreDb kind,
                              const StoreNamer& q) {
  // The kind must match the database behind the executor, as it is not checked. The CREATE
  // statements have no IF NOT EXISTS, so a second build under the same names fails at the first
  // table.
  for (const StoreTable& table : MusicStoreTables()) {
    for (const std::string& stmt : table.statements(kind, q)) {
      // Stops at the first failure. No transaction is opened here, so unless the caller holds one,
      // the tables made up to then may remain and have to be removed by the caller.
      if (auto r = db.Exec(ctx, stmt); !r.ok()) {
        return Status::Error(stmt + ": " + r.status().message());
      }
    }
  }
  return Status();
}

// The statements that remove the fixture again where dropping the test's
// schema does not (MariaDB, where tests share one database): views first,
// then the tables in reverse order of creation.
inline std::vector<std::string> DropMusicStore(const StoreNamer& q) {
  std::vector<std::string> out;
  // Reading the same list as the build keeps the two in step: a table added there is dropped
  // without a change here.
  std::vector<StoreTable> tables = MusicStoreTables();
  // Going backwards drops a referencing table before the one it points at, which a foreign key
  // would otherwise refuse: invoice_line goes before invoice and track, and track_view before
  // track.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    // IF EXISTS lets the statements run after a build that stopped halfway. Only views and tables
    // are covered; the enumerated type made for PostgreSQL is not in the list.
    out.push_back(std::string(it->is_view ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ") +
                  q(it->base));
  }
  return out;
}

}  // namespace oxvane::testing
