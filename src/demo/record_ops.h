#pragma once

// The record steps every demo section shares: records are found by their
// fixed ID (RecId of table and key), created when missing, and patched in only
// the fields that differ from the wanted ones.

#include <string>
#include <string_view>
#include <vector>

#include "demo/seeder.h"
#include "lib/json/json.h"

namespace oxvane::demo {

// "/tables/{tableId}/records/{pk}" with the ID escaped as a path segment.
std::string RecordPath(const Table& t, std::string_view id);

// The record as the server shows it (keyed by effective names); a failed
// read aborts the run.
json::Object GetRecord(Seeder& s, const Table& t, std::string_view id);

// Creates the record `key` of `t` with `want` when it is missing (answer 404),
// else patches the fields that differ; reports it as "Datensatz" and every
// field the server did not keep as a problem. Returns the record's ID. Any
// other failed call aborts.
std::string EnsureRecord(Seeder& s, const Table& t, std::string_view key, const json::Object& want);

// Links the record `key` of `t` to every target ID of the links column
// `column` that it is not linked to yet, in the given order; links beyond the
// wanted ones stay.
void EnsureRecordLinks(Seeder& s, const Table& t, std::string_view key, std::string_view column,
                       const std::vector<std::string>& target_ids);

}  // namespace oxvane::demo
