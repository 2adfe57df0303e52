/*
 * Converts byte strings to and from text and hex, joins them and wipes secrets.
 */
#include "TessaryCore/foundation/Bytes.hpp"

#include <openssl/crypto.h>

namespace tessary {

Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string stringFromBytes(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hexEncode(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high half goes first, so 0x2F becomes "2f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty input gives an empty byte string, not a missing value; one bad digit discards the whole
// result.
std::optional<Bytes> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

void append(Bytes& head, const Bytes& tail) { head.insert(head.end(), tail.begin(), tail.end()); }

void append(Bytes& head, std::string_view tail) { head.insert(head.end(), tail.begin(), tail.end()); }

void secureWipe(Bytes& bytes) {
  // OPENSSL_cleanse is used because a plain memset just before the clear could be optimized away.
  // It must run first, since clearing sets the size to 0 and would leave nothing to overwrite.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace tessary
