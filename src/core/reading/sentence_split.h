#pragma once
// A line cut into sentences at the sentence punctuation of Chinese, Japanese and English, so
// that a long announcement can be spoken and sent one sentence at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// The sentences of `text`, each with its closing punctuation (and closing quotes or brackets),
// trimmed, none empty. "." ends a sentence only before white space or the end, and not after
// a short abbreviation ("Mr.", "approx.") or in a number ("3.5", "14.05"); ":" never does, so
// times stay whole. A sentence longer than `maxChars` code points is cut after its last comma
// or before its last space within that length (a hard cut when there is neither).
std::vector<std::string> SplitSentences(std::string_view text, std::size_t maxChars = 200);

}  // namespace kavro
