#pragma once

// Markdown to safe HTML: CommonMark with the GitHub extensions (tables,
// strikethrough, autolinks, task lists), every line break kept as <br>, raw
// HTML in the source left out (cmark puts "<!-- raw HTML omitted -->" in
// its place), then SanitizeHtml over the result, so no input can bring
// script, styles or unsafe links into a page.
//
// Inputs above kMaxMarkdownInput bytes are not converted: their text is
// returned escaped, in one paragraph. Markdown nested deeper than the
// sanitizer's depth limit (hundreds of quote levels) comes out as its
// converted HTML escaped, as text.
//
// Thread-safe: each call uses a parser of its own.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/markdown/sanitize.h"

namespace oxvane::markdown {

inline constexpr size_t kMaxMarkdownInput = 1 << 20;

std::string ToSafeHtml(std::string_view markdown);

// cmark's own output before sanitizing (for tests and diagnostics).
std::string ToRawHtml(std::string_view markdown);

}  // namespace oxvane::markdown
