/*
 * Copies a stored column from the metadata store into the answer that routes write as JSON,
 * filling in a display format when none is stored and leaving the definition keys empty for the
 * caller.
 */
#include "api/tables/column_answer.h"

#include "tables/display_formats.h"

namespace oxvane::handlers {

ColumnAnswer ToColumnAnswer(const metastore::MetaColumn& c) {
  ColumnAnswer o;
  o.id = c.id;
  o.name = c.column_name;
  o.db_data_type = c.db_data_type;
  o.ui_type = std::string(c.ui_type.text());
  o.ordinal_position = c.ordinal_position;
  o.is_nullable = c.is_nullable;
  o.is_primary_key = c.is_primary_key;
  o.is_foreign_key = c.is_foreign_key;
  o.fk_target_table_id = c.fk_target_table_id;
  o.fk_target_column = c.fk_target_column;
  o.default_value = c.default_value;
  o.field_kind = std::string(c.field_kind.text());
  o.is_display_column = c.is_display_column;
  o.display_position = c.display_position;
  o.display_format = c.display_format.empty() ? std::string("plain") : c.display_format;
  // Takes the format from o, not from c, so it must follow the line above: a column without a
  // stored format passes "plain" here.
  o.format_config = {tables::FormatConfigJSON(o.display_format, c.format_config)};
  o.display_name = c.display_name;
  o.effective_name = c.EffectiveName();
  return o;
}

}  // namespace oxvane::handlers
