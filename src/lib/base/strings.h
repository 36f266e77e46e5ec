#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxvane {

// The value in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters; error texts quote values with it, and header
// comments write such a value as <quoted name> (strconv.Quote semantics: \a \b \f \n \r \t \v, \xNN
// for invalid UTF-8 bytes and other control bytes, \uNNNN / \UNNNNNNNN for non-printable code
// points).
std::string Quote(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);                 // ASCII only
std::string ToUpper(std::string_view s);                 // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Two lower-case hex digits per byte of `bytes`, appended to `*out`.
void AppendHexDigits(std::string_view bytes, std::string* out);

// A decimal integer with an optional sign ("+7", "-5") and nothing else, as
// Go's strconv.Atoi reads it; nullopt otherwise, out-of-range values included.
std::optional<int64_t> ParseInt64(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ToValidUTF8(std::string_view s);
// True when `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);
// Decodes one UTF-8 code point at s[i]; returns the code point (or -1 when invalid)
// and sets `len` to the bytes consumed (1 for an invalid byte).
int DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string* out, int cp);
// Every code point of `s` lower-cased by the C library's Unicode tables
// (ASCII without them); invalid bytes are kept as they are. The one
// lower-casing of case-insensitive text matching, in memory and in SQLite.
std::string UnicodeLower(std::string_view s);
// The number of code points in `s`, an invalid byte counting as one.
size_t CodePointCount(std::string_view s);

}  // namespace oxvane
