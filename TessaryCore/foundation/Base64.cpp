/*
 * Converts bytes to Base64 text and back, three bytes to four characters. The encoders size their
 * output first and share encodeInto, which writes through a raw pointer without checking room. The
 * URL forms only translate characters and padding around the standard functions, so the strict
 * checks of base64Decode hold for them too.
 */
#include "TessaryCore/foundation/Base64.hpp"

#include <array>

namespace tessary {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  // Every character outside the alphabet, "=" included, keeps -1, which the decoder tests as a
  // negative value.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

// Both directions write into a presized buffer: sealed video frames pass through here twice.
template <class Out>
void encodeInto(const Bytes& bytes, Out* o) {
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    // The bytes 4D 61 6E ("Man") make 0x4D616E, which splits into 19, 22, 5 and 46 and gives
    // "TWFu".
    std::uint32_t n = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = Out(kAlphabet[n >> 18 & 63]);
    o[1] = Out(kAlphabet[n >> 12 & 63]);
    o[2] = Out(kAlphabet[n >> 6 & 63]);
    o[3] = Out(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte left over fills two characters, the second with four zero bits at its end: 4D gives
    // "TQ==".
    std::uint32_t n = std::uint32_t(in[i]) << 16;
    o[0] = Out(kAlphabet[n >> 18 & 63]);
    o[1] = Out(kAlphabet[n >> 12 & 63]);
    o[2] = Out('=');
    o[3] = Out('=');
  } else if (rest == 2) {
    std::uint32_t n = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
    o[0] = Out(kAlphabet[n >> 18 & 63]);
    o[1] = Out(kAlphabet[n >> 12 & 63]);
    o[2] = Out(kAlphabet[n >> 6 & 63]);
    o[3] = Out('=');
  }
}

std::string base64Encode(const Bytes& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  encodeInto(bytes, out.data());
  return out;
}

void appendBase64(Bytes& out, const Bytes& bytes) {
  // Kept as an index because resize may move the buffer; the pointer is taken only afterwards.
  std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  encodeInto(bytes, out.data() + at);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  // The cast keeps bytes from 0x80 up from becoming negative table indexes where char is signed.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Padding only in the last quantum, only in its last two places, and only trailing.
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // For "TQ==" this is 4 / 4 * 3 - 2 = 1 byte.
  Bytes out(text.size() / 4 * 3 - padding);
  std::uint8_t* o = out.data();
  const std::size_t full = text.size() - 4;  // every quantum but the last
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    int a = kDecode[at(i)], b = kDecode[at(i + 1)], c = kDecode[at(i + 2)], d = kDecode[at(i + 3)];
    // One -1 among the four makes the combined value negative, so a single test covers them all.
    if ((a | b | c | d) < 0) return std::nullopt;  // "=" is not in the table either
    std::uint32_t n = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  int v[4];
  for (int k = 0; k < 4; ++k) {
    unsigned char c = at(full + k);
    if (k >= 4 - int(padding)) {
      v[k] = 0;  // checked above to be "="
      continue;
    }
    v[k] = kDecode[c];
    // Also refuses "=" before the counted padding, as in "T===", where the second place is looked
    // up and gives -1.
    if (v[k] < 0) return std::nullopt;
  }
  std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
  // Non-canonical text (stray bits under the padding) is refused.
  if (padding == 1 && (n & 0xff) != 0) return std::nullopt;
  // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, although its first
  // byte is the same.
  if (padding == 2 && (n & 0xffff) != 0) return std::nullopt;
  o[0] = static_cast<std::uint8_t>(n >> 16);
  if (padding < 2) o[1] = static_cast<std::uint8_t>(n >> 8);
  if (padding < 1) o[2] = static_cast<std::uint8_t>(n);
  return out;
}

std::string base64URLEncode(const Bytes& bytes) {
  std::string out = base64Encode(bytes);
  std::string result;
  result.reserve(out.size());
  for (char c : out) {
    if (c == '+') result.push_back('-');
    else if (c == '/') result.push_back('_');
    else if (c != '=') result.push_back(c);
  }
  return result;
}

std::optional<Bytes> base64URLDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Lengths 2 and 3 get two and one "="; the outer remainder keeps a multiple of 4 unpadded. A
  // remainder of 1 gets three, which base64Decode refuses.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64Decode(standard);
}

}  // namespace tessary
