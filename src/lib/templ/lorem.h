#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace oxvane::templ {

// The placeholder text of `{% lorem %}`: `count` words ('w'), HTML
// paragraphs ('p') or plain paragraphs separated by blank lines ('b').
// Without `random` the text is the classic passage, repeated as needed; with
// it, words and sentences are drawn from the classic vocabulary.
std::string Lorem(int64_t count, char method, bool random, std::mt19937_64& rng);

}  // namespace oxvane::templ
