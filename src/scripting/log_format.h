#pragma once

// The default text form of plain values, in which scripts' log lines are
// written: text verbatim; numbers in their shortest decimal form; booleans as
// true or false; null as "<nil>"; arrays as "[" items separated by blanks "]";
// objects as "map[" key:value pairs in ascending key order separated by blanks
// "]".

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace oxvane::scripting {

std::string FormatValue(const boost::json::value& v);

// A stored script's line: the arguments' forms run together, with a blank
// between two neighbours only when neither is text ("a","b" -> "ab"; 1, 2 ->
// "1 2").
std::string FormatLogLine(const std::vector<boost::json::value>& args);

// A test run's line: every argument's form, separated by single blanks.
std::string FormatTestLogLine(const std::vector<boost::json::value>& args);

}  // namespace oxvane::scripting
