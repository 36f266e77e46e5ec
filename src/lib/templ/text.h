#pragma once

// Text helpers of the filters: code points, case, words.

#include <string>
#include <string_view>
#include <vector>

namespace oxvane::templ {

// The code points of `s` as views into it (an invalid byte is one piece).
std::vector<std::string_view> Runes(std::string_view s);
size_t RuneCount(std::string_view s);

// Case mapping for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other
// code points stay as they are.
int UpperRune(int cp);
int LowerRune(int cp);
bool IsLetterRune(int cp);
std::string UpperText(std::string_view s);
std::string LowerText(std::string_view s);

// Every byte but ASCII letters, digits and the characters of `keep` as
// "%XX". kIriKeep keeps what an IRI may hold as it is.
inline constexpr std::string_view kIriKeep = "/#%[]=:;$&()+,!?*@'~-._";
std::string PercentEncode(std::string_view s, std::string_view keep);

// Runs of non-space characters (ASCII white space separates).
std::vector<std::string_view> Words(std::string_view s);
bool IsSpace(char c);

}  // namespace oxvane::templ
