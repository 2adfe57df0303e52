/*
 * Finds white space in UTF-8 text by stepping through it one code point at a time. Trimming yields
 * byte offsets and splitting yields views into the caller's text, so that text must outlive the
 * results. Lower-casing is separate and changes only A to Z, leaving the bytes of other characters
 * alone.
 */
#include "TessaryCore/internet/SDPText.hpp"

#include <cstdint>

namespace tessary::sdptext {

namespace {

bool isWhitespace(std::uint32_t c) {
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point at `i`; sets `length`. Invalid sequences give a non-space value.
std::uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  // A stray continuation byte or a sequence cut off by the end of the text uses up one byte, so
  // callers still move forward.
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // For n = 3 the mask is 0x0F, which keeps the four payload bits of the lead byte.
  std::uint32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  length = n;
  return c;
}

}  // namespace

TrimRange trimmedRange(std::string_view text) {
  // A begin equal to the text size means that no ordinary character has been seen yet. For " a b "
  // the result is begin 1, end 4.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = decodeAt(text, i, len);
    if (!isWhitespace(c)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == text.size()) return TrimRange{0, 0};
  return TrimRange{begin, end};
}

std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool inPiece = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = decodeAt(text, i, len);
    if (isWhitespace(c)) {
      if (inPiece) pieces.push_back(text.substr(start, i - start));
      inPiece = false;
    } else if (!inPiece) {
      start = i;
      inPiece = true;
    }
    i += len;
  }
  if (inPiece) pieces.push_back(text.substr(start));
  return pieces;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tessary::sdptext
