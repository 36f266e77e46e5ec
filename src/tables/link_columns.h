#pragma once

// The parts of a links relationship that do not depend on HTTP: the junction
// table's name, the check of an existing table chosen as junction table, the
// lookup of a newly created one in the catalogue, and the writing of the two
// links columns with their link definition. Used by the links-column endpoint
// and by anything that rebuilds relationships over junction tables it finds.
//
// Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/computed_column_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/meta_repo.h"

namespace oxvane::tables {

// A chosen junction table that cannot serve; the message says why and is meant
// for the caller. Every other failure is one of the metadata store.
inline const ErrorKind kErrJunctionRefused{"junction table refused"};

// The lower-cased name with every character other than a-z and 0-9 (a
// multi-byte character counting as one, an invalid UTF-8 byte as one) replaced
// by "_", cut to 20 bytes.
std::string SlugifyTableNamePart(std::string_view name);

// "link_<slug a>_<slug b>_<suffix>", `suffix` being 8 random hex digits.
std::string JunctionTableName(std::string_view table_a, std::string_view table_b,
                              std::string_view suffix);

// A junction table with the columns that hold the keys of side A and side B.
struct Junction {
  metastore::MetaTable table;
  metastore::MetaColumn a;
  metastore::MetaColumn b;
};

// Checks that `junction_table_id` exists in `data_source_id`, serves no other
// relationship, and has two different columns named exactly `a_name` and
// `b_name`. A refusal has the kind kErrJunctionRefused.
Result<Junction> ResolveExistingJunctionTable(const Context& ctx, const metastore::MetaRepo& meta,
                                              const metastore::LinkDefRepo& links,
                                              std::string_view data_source_id,
                                              std::string_view junction_table_id,
                                              std::string_view a_name, std::string_view b_name);

// The table `schema`.`name` of the data source with its columns "a_id" and
// "b_id"; nullopt when the table, or either column, is not in the catalogue.
Result<std::optional<Junction>> FindJunctionTable(const Context& ctx,
                                                  const metastore::MetaRepo& meta,
                                                  std::string_view data_source_id,
                                                  std::string_view schema, std::string_view name);

// Writes the links column `name_a` on `table_a`, the links column `name_b` on
// `table_b` and their link definition over `junction`, all or nothing. A name
// that is taken gives kErrDuplicateColumnName.
Result<std::pair<metastore::MetaColumn, metastore::MetaColumn>> CreateLinkColumnPair(
    const Context& ctx, const metastore::ComputedColumnRepo& repo,
    const metastore::MetaTable& table_a, const metastore::MetaTable& table_b,
    std::string_view name_a, std::string_view name_b, const Junction& junction);

}  // namespace oxvane::tables
