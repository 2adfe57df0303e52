/*
 * Makes, reads and writes 16-byte identifiers. random marks its bytes as a version 4 value, parse
 * accepts only the 36-character hyphenated form, and both string methods go through format with a
 * different digit table.
 */
#include "TessaryCore/foundation/UUID.hpp"

#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary {

UUID UUID::random() {
  Bytes raw = SecureRandom::data(16);
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = raw[i];
  // Byte 6 gets 4 as its high nibble, the version, and byte 8 gets binary 10 as its top bits, the
  // variant: 0xff becomes 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return UUID(b);
}

static int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  int out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in bounds: with the length fixed at 36, the last pair starts at 34.
    int hi = hexNibble(text[i]), lo = hexNibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

static std::string format(const std::array<std::uint8_t, 16>& b, const char* digits) {
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 0x0f]);
  }
  return s;
}

std::string UUID::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }
std::string UUID::lowercasedString() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace tessary
