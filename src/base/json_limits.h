// Limits on JSON text that comes from outside the program (page calls, service replies).
//
// nlohmann's parser and serialiser recurse once per nesting level, so a document nested a few
// thousand deep overflows a small thread stack (the web server's workers) before any check of
// the parsed value can run. json_depth_within scans the raw text without recursion and answers
// whether its arrays and objects nest no deeper than the limit; callers refuse deeper text
// before parsing it. Brackets inside strings (with their escapes) do not count. The scan does
// not validate the text: malformed JSON is left for the parser to refuse.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvane {

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether every array and object in `text` nests at most `max_depth` levels ("[]" is depth 1).
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace halvane
