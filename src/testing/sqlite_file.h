#pragma once

// Direct looks into SQLite files, beside the code under test: the rows of a
// query (each row's columns joined by "|", NULL as "null") and statements run
// as they are. A failure is a test failure.

#include <string>
#include <vector>

namespace oxvane::testing {

std::vector<std::string> QuerySQLiteFile(const std::string& path, const std::string& sql);
void ExecSQLiteFile(const std::string& path, const std::string& sql);

}  // namespace oxvane::testing
