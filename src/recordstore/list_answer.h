#pragma once

// The answer of GET /tables/{tableId}/records. The member names are the keys
// of the answer, in its order.

#include <cstdint>
#include <map>
#include <string>

#include "lib/json/json.h"
#include "lib/json/record.h"

namespace oxvane::recordstore {

struct RecordListPageInfo {
  bool hasMore = false;
  int64_t limit = 0;
  int64_t offset = 0;
  int64_t totalRows = 0;
};
BOOST_DESCRIBE_STRUCT(RecordListPageInfo, (), (hasMore, limit, offset, totalRows))

struct RecordListAnswer {
  // Null without grouping, else [{"count":n,"values":[...]}, ...].
  json::Value groupCounts;
  RecordListPageInfo pageInfo;
  // The page as a JSON array, written as the rows were read.
  json::RawText records;
  // Effective name -> value; null for a summary the listing has no value for.
  std::map<std::string, json::Value> summary;
};
BOOST_DESCRIBE_STRUCT(RecordListAnswer, (), (groupCounts, pageInfo, records, summary))

}  // namespace oxvane::recordstore
