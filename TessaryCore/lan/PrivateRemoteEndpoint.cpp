/*
 * Checks a host address typed by hand and turns it into an endpoint value. The text is first
 * decoded into code points with byte spans, so trimming and counting work on characters while the
 * final cut is made on the original bytes. Rejected input leaves through one throwing helper.
 */
#include "TessaryCore/lan/PrivateRemoteEndpoint.hpp"

#include <vector>

#include "TessaryCore/lan/LANTransportError.hpp"

namespace tessary {
namespace {

// One decoded code point with its byte span; invalid UTF-8 yields U+FFFD for one byte.
struct CodePoint {
  char32_t value;
  std::size_t begin, end;
};

std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t value = 0xFFFD;
    if (length == 0 || i + length > text.size()) {
      length = 1;
    } else {
      // Masks off the length bits: for the bytes C3 A9, C3 & 1F is 3, and the loop then makes 3 <<
      // 6 | 29, which is E9.
      value = length == 1 ? b : b & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
          value = 0xFFFD;
          // Only the lead byte is consumed, so decoding resumes right after it and a valid
          // character that follows is kept.
          length = 1;
          break;
        }
        value = value << 6 | (c & 0x3F);
      }
    }
    out.push_back({value, i, i + length});
    i += length;
  }
  return out;
}

// Unicode white space and line breaks.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Combining marks ride on the character before them, as the user sees it.
bool isCombiningMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
}

[[noreturn]] void refuse() { throw Error<LANTransportError>(LANTransportError::connectionUnavailable); }

}  // namespace

PrivateRemoteEndpoint PrivateRemoteEndpoint::make(std::string_view address, std::uint16_t port) {
  auto points = codePoints(address);
  std::size_t first = 0, last = points.size();
  while (first < last && isWhiteSpace(points[first].value)) ++first;
  while (last > first && isWhiteSpace(points[last - 1].value)) --last;
  if (first == last) refuse();
  std::size_t characters = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (isWhiteSpace(points[i].value)) refuse();
    // A mark in first place still counts, having no character before it; "e" followed by U+0301
    // counts as one.
    if (!isCombiningMark(points[i].value) || i == first) ++characters;
  }
  if (characters >= 254) refuse();
  if (port == 0) refuse();
  // For " ab " the kept points are 1 and 2, so bytes 1 up to 3 are cut out.
  return {std::string(address.substr(points[first].begin, points[last - 1].end - points[first].begin)), port};
}

void PrivateRemoteEndpoint::encode(coding::ObjectEncoder& out) const {
  out("address", address);
  out("port", port);
}

PrivateRemoteEndpoint PrivateRemoteEndpoint::decode(const coding::ObjectDecoder& in) {
  return {in.required<std::string>("address"), in.required<std::uint16_t>("port")};
}

}  // namespace tessary
