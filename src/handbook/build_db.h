#pragma once

// Writes the handbook database that the server carries built in: one table
// per language in the order of the sources, each
//
//   id         INTEGER PRIMARY KEY
//   title      VARCHAR(255) NOT NULL
//   document   TEXT NOT NULL
//   parent_id  INTEGER REFERENCES <same table>(id)   -- null for a chapter
//   sort_order REAL NOT NULL                         -- 1, 2, ... among siblings
//
// with 4096-byte pages and a rollback journal, so that the file is complete
// in itself when it is copied out.

#include <string>

#include "handbook/source.h"
#include "lib/base/status.h"

namespace oxvane::handbook {

// Creates `out_path` afresh (an existing file there is replaced) from
// `sources`. Errors: "<out_path>: <sqlite message>".
Status BuildDatabase(const Sources& sources, const std::string& out_path);

}  // namespace oxvane::handbook
