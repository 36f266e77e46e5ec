/*
 * Answers each catalogue question about a PostgreSQL database with one query and hands the rows to
 * shared helpers that build the records. Schemas, tables and columns come from information_schema;
 * keys and indexes come from pg_catalog, which stores them as arrays of column numbers that must
 * be unnested with their position and joined back to pg_attribute for the names. The functions
 * share no state and are reached through the kPostgresReads table. Schema and table names travel
 * as bound parameters, so quotes or spaces in them need no escaping.
 */
#include "introspect/catalog_rows.h"

namespace oxvane::introspect {

using internal::QueryNames;

namespace {
namespace postgres_catalog {

Result<std::vector<std::string>> ListSchemas(sql::Db& db, const Context& ctx) {
  // The two patterns drop the schemas the server keeps for temporary and oversized data, such as
  // pg_temp_3 or pg_toast_temp_3, whose numbered names a fixed list could not cover.
  return QueryNames(db, ctx,
                    "SELECT schema_name FROM information_schema.schemata\n"
                    "WHERE schema_name NOT IN ('pg_catalog', 'information_schema')\n"
                    "AND schema_name NOT LIKE 'pg_toast%'\n"
                    "AND schema_name NOT LIKE 'pg_temp%'\n"
                    "ORDER BY schema_name",
                    {}, "list schemas", "scan schema");
}

// An unknown schema matches no rows and gives an empty list, not an error.
Result<std::vector<TableInfo>> ListTables(sql::Db& db, const Context& ctx,
                                          std::string_view schema) {
  OX_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      QueryNames(db, ctx,
                                 "SELECT table_name FROM information_schema.tables\n"
                                 "WHERE table_schema = $1 AND table_type = 'BASE TABLE'\n"
                                 "ORDER BY table_name",
                                 {sql::Text(schema)}, "list tables", "scan table"));
  // The query returns bare names; the schema in each record is the caller's argument, which the
  // WHERE clause has already matched exactly.
  return internal::TablesOf(schema, std::move(names));
}

Result<std::vector<ColumnInfo>> ListColumns(sql::Db& db, const Context& ctx,
                                            std::string_view schema, std::string_view table) {
  // Keep these five columns in this order: the MySQL query feeds the same reader and calls its
  // second column column_type, so the type cannot be found by one common name. data_type carries
  // no length, so varchar(20) reads as "character varying".
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db.Query(ctx,
               "SELECT column_name, data_type, is_nullable, ordinal_position, column_default\n"
               "FROM information_schema.columns\n"
               "WHERE table_schema = $1 AND table_name = $2\n"
               "ORDER BY ordinal_position",
               {sql::Text(schema), sql::Text(table)}),
      "list columns");
  return internal::ReadInformationSchemaColumns(rs);
}

Result<std::vector<std::string>> ListPrimaryKey(sql::Db& db, const Context& ctx,
                                                std::string_view schema, std::string_view table) {
  // conkey lists column numbers in key order, and WITH ORDINALITY keeps that order through the
  // joins. For a table (a, b) with PRIMARY KEY (b, a), conkey is {2,1}; it unnests to (2, ord 1)
  // and (1, ord 2), which gives b, a. Sorting by attnum would give a, b instead. A table without a
  // primary key has no 'p' constraint and yields an empty list.
  return QueryNames(db, ctx,
                    "SELECT a.attname\n"
                    "FROM pg_constraint con\n"
                    "JOIN pg_class t ON t.oid = con.conrelid\n"
                    "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
                    "CROSS JOIN LATERAL unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord)\n"
                    "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum\n"
                    "WHERE con.contype = 'p' AND n.nspname = $1 AND t.relname = $2\n"
                    "ORDER BY k.ord",
                    {sql::Text(schema), sql::Text(table)}, "list primary key",
                    "scan primary key column");
}

// Joining through conrelid ties a constraint to its own table, since its name need not be unique
// in the schema. Sorting by conname and then ord keeps the rows of one key together and in key
// order. For FOREIGN KEY (pb, pa) REFERENCES parent (b, a), with pa and pb as columns 2 and 3 of
// the child, conkey {3,2} and confkey {2,1} give pb with b, then pa with a.
Result<std::vector<ForeignKeyInfo>> ListForeignKeys(sql::Db& db, const Context& ctx,
                                                    std::string_view schema,
                                                    std::string_view table) {
  // conkey and confkey are parallel arrays: unnesting them together pairs each
  // referencing column with its referenced one.
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db.Query(ctx,
               "SELECT a.attname AS column_name, rn.nspname AS ref_schema,\n"
               "rt.relname AS ref_table, ra.attname AS ref_column, con.conname\n"
               "FROM pg_constraint con\n"
               "JOIN pg_class t ON t.oid = con.conrelid\n"
               "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
               "JOIN pg_class rt ON rt.oid = con.confrelid\n"
               "JOIN pg_namespace rn ON rn.oid = rt.relnamespace\n"
               "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY\n"
               "  AS k(attnum, ref_attnum, ord)\n"
               "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum\n"
               "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.ref_attnum\n"
               "WHERE con.contype = 'f' AND n.nspname = $1 AND t.relname = $2\n"
               "ORDER BY con.conname, k.ord",
               {sql::Text(schema), sql::Text(table)}),
      "list foreign keys");
  // These numbers are positions in the select list above, with conname as 4; reordering the list
  // means changing them too.
  return internal::ReadForeignKeys(
      rs, schema, table, {.column = 0, .ref_schema = 1, .ref_table = 2, .ref_column = 3, .key = 4});
}

// The LEFT JOIN keeps an expression part as a row with a null column name, so the whole index can
// be recognised and left out. With an inner join, an index on (pa, lower(pb)) would lose its
// second row and pass for an index on pa alone. Ordinality counts from 1, hence the <= test: (pa,
// pb) INCLUDE (c1) has three entries in indkey but indnkeyatts 2, so position 3 drops out.
Result<std::vector<IndexInfo>> ListIndexes(sql::Db& db, const Context& ctx, std::string_view schema,
                                           std::string_view table) {
  // Key parts only (INCLUDE columns come after indnkeyatts); a part whose
  // attnum is 0 is an expression and finds no pg_attribute row.
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db.Query(ctx,
               "SELECT i.relname AS index_name, a.attname AS column_name, ix.indisunique\n"
               "FROM pg_index ix\n"
               "JOIN pg_class t ON t.oid = ix.indrelid\n"
               "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
               "JOIN pg_class i ON i.oid = ix.indexrelid\n"
               "CROSS JOIN LATERAL unnest(ix.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)\n"
               "LEFT JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum\n"
               "  AND k.attnum > 0\n"
               "WHERE n.nspname = $1 AND t.relname = $2 AND k.ord <= ix.indnkeyatts\n"
               "ORDER BY i.relname, k.ord",
               {sql::Text(schema), sql::Text(table)}),
      "list indexes");
  // The third column is true for a unique index here, while MySQL selects non_unique, which has
  // the opposite sense; the flag passed to the reader differs accordingly.
  OX_ASSIGN_OR_RETURN(std::vector<internal::IndexKeyRow> rows,
                      internal::ReadIndexKeyRows(rs, false));
  return internal::GroupIndexRows(rows, schema, table);
}

}  // namespace postgres_catalog
}  // namespace

// The PostgreSQL catalogue: schemas other than the system ones, base tables,
// columns with their SQL-standard type names (character varying, integer,
// USER-DEFINED for enumerations, ARRAY for arrays), and keys and indexes read
// from pg_catalog so that constraints of the same name on different tables never
// mix and composite keys pair their columns by position.
const internal::CatalogReads internal::kPostgresReads = {
    .list_schemas = &postgres_catalog::ListSchemas,
    .list_tables = &postgres_catalog::ListTables,
    .list_columns = &postgres_catalog::ListColumns,
    .list_primary_key = &postgres_catalog::ListPrimaryKey,
    .list_foreign_keys = &postgres_catalog::ListForeignKeys,
    .list_indexes = &postgres_catalog::ListIndexes,
};

}  // namespace oxvane::introspect
