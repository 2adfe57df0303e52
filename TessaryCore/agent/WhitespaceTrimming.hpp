#pragma once

#include <string>
#include <string_view>

namespace tessary {

// Cuts Unicode white space and line breaks (categories Zs, Zl, Zp, U+0009...U+000D,
// U+0085) from both ends of UTF-8 text. Bytes that are not valid UTF-8 are kept.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace tessary
