#pragma once

// The stages of the "Tabellen" section after the tables and imports: the
// relations and computed columns, then the display settings. Each works on the
// tables in the seeder's cache and refreshes a table after changing it.

#include "demo/seeder.h"

namespace oxvane::demo {

// Foreign keys, auto-numbers, attachments, links, lookups, rollups, child
// records and formulas.
void EnsureRelations(Seeder& s);
// Display columns, the display name, display formats and column orders.
void EnsureDisplaySettings(Seeder& s);

}  // namespace oxvane::demo
