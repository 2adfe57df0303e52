/*
 * Trims white space from both ends of UTF-8 text, one whole character at a time, so that no
 * sequence is cut in half. Decoding gives length 0 for bytes it cannot read, which stops the
 * trimming at that end.
 */
#include "TessaryCore/agent/WhitespaceTrimming.hpp"

#include <cstdint>

namespace tessary {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`; gives its length, or 0 when it is not valid.
std::size_t decodeAt(std::string_view s, std::size_t pos, char32_t& out) {
  auto b0 = static_cast<std::uint8_t>(s[pos]);
  std::size_t length;
  char32_t c;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto b = static_cast<std::uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 80 83 grows from 0x2 to 0x80 to 0x2003, a space that
    // is trimmed.
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return length;
}

// Length of the UTF-8 sequence that ends at `end` (exclusive), or 0.
std::size_t decodeBefore(std::string_view s, std::size_t end, char32_t& out) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    std::size_t start = end - length;
    auto b = static_cast<std::uint8_t>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    // The lengths must agree. For "A" followed by a stray 0x80 the lead is found two bytes back
    // but decodes to length 1, so the result is 0.
    return decodeAt(s, start, out) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  char32_t c;
  while (begin < end) {
    std::size_t n = decodeAt(text, begin, c);
    if (n == 0 || !isWhitespaceOrNewline(c)) break;
    begin += n;
  }
  // For text of white space alone, begin has already reached end, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    std::size_t n = decodeBefore(text, end, c);
    if (n == 0 || !isWhitespaceOrNewline(c)) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace tessary
