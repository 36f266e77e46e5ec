#pragma once

// A saved view as it stands against its table's columns now. A column can go
// behind the view's back: the database drops or renames it and the next sync
// takes it out of the metadata. The view then keeps naming it, and a list over
// it would ask the database for a column that is not there. Reading a view
// therefore drops what names a column the table no longer has, and saving it
// stores the view without those names.

#include <vector>

#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"

namespace oxvane::metastore {

// Drops from `view` every filter leaf, sort, grouping and summary whose column
// (an effective name) is none of `columns`, and every column-list entry whose
// ID is none of theirs. A filter group left without children by the drop goes
// too (an emptied top-level group leaves no filter). Returns whether anything
// was dropped.
bool DropGoneColumns(View& view, const std::vector<MetaColumn>& columns);

}  // namespace oxvane::metastore
