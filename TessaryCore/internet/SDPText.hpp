#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::sdptext {

// Unicode white space and line breaks (the Z categories, tab, U+000A-U+000D, U+0085).
// Bytes that are not valid UTF-8 count as ordinary characters.
struct TrimRange {
  std::size_t begin = 0;
  std::size_t end = 0;  // begin == end: nothing left
};
TrimRange trimmedRange(std::string_view text);

// The pieces of `text` between runs of white space, empty pieces dropped.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

std::string asciiLowercased(std::string_view text);

}  // namespace tessary::sdptext
