#include "api/tables/column_answer.h"

#include "compute/compiled_formula_cache.h"
#include "lib/expr/expr.h"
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
  o.format_config = {tables::FormatConfigJSON(o.display_format, c.format_config)};
  o.display_name = c.display_name;
  o.effective_name = c.EffectiveName();
  return o;
}

std::vector<FormulaNameAnswer> FormulaNamesOf(std::string_view expression,
                                              compute::CompiledFormulaCache* compiled) {
  compute::CompiledFormulaCache once(1);
  std::shared_ptr<const compute::CompiledFormula> c =
      (compiled != nullptr ? *compiled : once).Get(expression);
  std::vector<FormulaNameAnswer> out;
  if (c->program == nullptr) return out;
  for (const expr::NameUse& u : expr::NameUses(*c->program)) {
    out.push_back({.name = u.name,
                   .args = u.args < 0 ? std::nullopt : std::optional<int64_t>(u.args),
                   .from = static_cast<int64_t>(u.from),
                   .to = static_cast<int64_t>(u.to)});
  }
  return out;
}

}  // namespace oxvane::handlers
