#pragma once

// The filters that read HTML or make links.

#include <string>
#include <string_view>
#include <vector>

namespace oxvane::templ {

// Everything between "<" and ">" of a tag, comment or declaration removed,
// repeated until nothing is left to remove; other text, entities included,
// stays as it is.
std::string StripTags(std::string_view html);
// The opening and closing tags of the named elements removed, their content kept.
std::string RemoveTags(std::string_view html, const std::vector<std::string_view>& names);
// At most `n` characters (an entity counts as one) or, with `words`, `n`
// words of text, tags kept, "…" appended where text was cut, and the elements
// still open closed.
std::string TruncateHtml(std::string_view html, int64_t n, bool words);
// Web addresses and e-mail addresses in plain text turned into links; link
// texts longer than `trunc` (when >= 0) shortened with "…". `escape`: the
// text is plain and is escaped on the way.
std::string Urlize(std::string_view text, int64_t trunc, bool escape);

}  // namespace oxvane::templ
