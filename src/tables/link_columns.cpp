/*
 * Names junction tables, finds them in the metadata and writes the pair of links columns that use
 * them. Both lookups load a table, pick its two key columns through ColumnNamed and return a
 * Junction, which CreateLinkColumnPair then turns into a link definition. They differ in what a
 * miss means: for a table the caller chose it is a refusal with a reason, for a table searched by
 * name it is an empty result. Failures of the store are passed on as errors in both.
 */
#include "tables/link_columns.h"

#include <algorithm>
#include <set>
#include <vector>

#include "lib/base/random.h"

namespace oxvane::tables {
namespace {

// Bounds the whole table name: 5 bytes for "link_", two slugs of up to 20, two underscores and an
// 8-digit suffix make 55, which fits the identifier limits of PostgreSQL (63 bytes) and MySQL (64
// characters).
constexpr size_t kSlugBytes = 20;

// The length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when the first byte does not begin one.
size_t DecodeUTF8(std::string_view s, char32_t* cp) {
  // `char` may be signed, and a byte such as 0xC3 would then be negative and miss every range
  // below. Byte 0 is read without a size check, so `s` must not be empty.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  char32_t v = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms, which is why the
  // check after the loop needs no case for two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    // A continuation byte has the form 10xxxxxx and adds six bits. For C3 B6, `v` starts as 0x03
    // and becomes (0x03 << 6) | 0x36 = 0xF6, the letter "ö".
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not characters.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

// The ASCII letter or digit a character lower-cases to, or '_'. Beyond ASCII
// only KELVIN SIGN (to k) and LATIN CAPITAL LETTER I WITH DOT ABOVE (to i)
// lower-case into a-z.
char SlugChar(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x130) return 'i';
  return '_';
}

// Compares names exactly, case included. The result is a copy, so callers can move it into a
// Junction; without a match it is an empty column and only `found` tells.
metastore::MetaColumn ColumnNamed(const std::vector<metastore::MetaColumn>& columns,
                                  std::string_view name, bool* found) {
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const metastore::MetaColumn& c) { return c.column_name == name; });
  *found = it != columns.end();
  return *found ? *it : metastore::MetaColumn{};
}

}  // namespace

std::string SlugifyTableNamePart(std::string_view name) {
  std::string out;
  // Each pass appends exactly one byte, so the limit counts characters of the input, not its
  // bytes.
  while (!name.empty() && out.size() < kSlugBytes) {
    char32_t cp = 0;
    size_t n = DecodeUTF8(name, &cp);
    // An undecodable start uses up one byte, which keeps the loop advancing. The cut-off sequence
    // E2 82 fails twice and gives "__".
    out.push_back(n == 0 ? '_' : SlugChar(cp));
    name.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// The suffix is appended as given. It alone keeps apart two pairs of tables whose names reduce to
// the same slugs.
std::string JunctionTableName(std::string_view table_a, std::string_view table_b,
                              std::string_view suffix) {
  return "link_" + SlugifyTableNamePart(table_a) + "_" + SlugifyTableNamePart(table_b) + "_" +
         std::string(suffix);
}

Result<Junction> ResolveExistingJunctionTable(const Context& ctx, const metastore::MetaRepo& meta,
                                              const metastore::LinkDefRepo& links,
                                              std::string_view data_source_id,
                                              std::string_view junction_table_id,
                                              std::string_view a_name, std::string_view b_name) {
  // Gives every refusal the one kind callers test for, while the wrapped store errors keep theirs.
  auto refused = [](std::string message) {
    return Status::Of(kErrJunctionRefused, std::move(message));
  };
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> table,
                           meta.GetTable(ctx, junction_table_id), "look up junction table");
  if (!table) return refused("existing_junction_table_id does not exist");
  if (table->data_source_id != data_source_id) {
    return refused("the junction table must be in the same data source");
  }
  OX_ASSIGN_OR_RETURN_WRAP(std::set<std::string> used, links.ListJunctionTableIDs(ctx),
                           "check existing junction tables");
  if (used.contains(table->id)) {
    return refused("this table is already the junction table for another links relationship");
  }
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::MetaColumn> columns,
                           meta.ListColumnsForTable(ctx, table->id), "list junction table columns");
  // Without this check one column would satisfy both lookups below and serve as the key of both
  // sides.
  if (a_name == b_name) {
    return refused(
        "existing_junction_column_a_name and existing_junction_column_b_name must be different "
        "columns");
  }
  bool has_a = false, has_b = false;
  metastore::MetaColumn a = ColumnNamed(columns, a_name, &has_a);
  metastore::MetaColumn b = ColumnNamed(columns, b_name, &has_b);
  if (!has_a || !has_b) {
    return refused(
        "existing_junction_column_a_name and existing_junction_column_b_name must both name "
        "columns on the chosen junction table");
  }
  return Junction{std::move(*table), std::move(a), std::move(b)};
}

Result<std::optional<Junction>> FindJunctionTable(const Context& ctx,
                                                  const metastore::MetaRepo& meta,
                                                  std::string_view data_source_id,
                                                  std::string_view schema, std::string_view name) {
  // The listing yields only summaries, so the match is loaded again by id for the full table.
  OX_ASSIGN_OR_RETURN_WRAP(auto tables, meta.ListTablesForDataSource(ctx, data_source_id),
                           "list tables");
  auto it = std::find_if(tables.begin(), tables.end(), [&](const metastore::MetaTableSummary& t) {
    return t.schema_name == schema && t.table_name == name;
  });
  if (it == tables.end()) return std::optional<Junction>();
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> table, meta.GetTable(ctx, it->id),
                           "get table");
  // The table can vanish between the listing and this read; that counts as not found, not as an
  // error.
  if (!table) return std::optional<Junction>();
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::MetaColumn> columns,
                           meta.ListColumnsForTable(ctx, table->id), "list columns");
  bool has_a = false, has_b = false;
  metastore::MetaColumn a = ColumnNamed(columns, "a_id", &has_a);
  metastore::MetaColumn b = ColumnNamed(columns, "b_id", &has_b);
  // A table with the right name but without both key columns is treated as absent.
  if (!has_a || !has_b) return std::optional<Junction>();
  return std::optional<Junction>(Junction{std::move(*table), std::move(a), std::move(b)});
}

Result<std::pair<metastore::MetaColumn, metastore::MetaColumn>> CreateLinkColumnPair(
    const Context& ctx, const metastore::ComputedColumnRepo& repo,
    const metastore::MetaTable& table_a, const metastore::MetaTable& table_b,
    std::string_view name_a, std::string_view name_b, const Junction& junction) {
  metastore::LinkDef link;
  link.id = NewUUID();
  link.junction_meta_table_id = junction.table.id;
  // The definition refers to the key columns by name, but to the junction table by id.
  link.junction_column_a_name = junction.a.column_name;
  link.junction_column_b_name = junction.b.column_name;
  // Both columns and the definition go to the repository in one call, so no half-written pair has
  // to be undone here.
  return repo.CreateLinkPair(
      ctx,
      metastore::NewComputedColumn(table_a.id, name_a, metastore::FieldKind::kLinks,
                                   schema::UIType::kText),
      metastore::NewComputedColumn(table_b.id, name_b, metastore::FieldKind::kLinks,
                                   schema::UIType::kText),
      std::move(link));
}

}  // namespace oxvane::tables
