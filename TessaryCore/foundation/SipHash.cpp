/*
 * Reduces a run of bytes to a 64-bit value that depends on a 128-bit key. hash seeds a State from
 * the two key words, feeds it the input in 8-byte words through compress, then runs four closing
 * rounds and folds the state into one word. Values can be compared only when they were made with
 * the same key.
 */
#include "TessaryCore/foundation/SipHash.hpp"

#include <cstring>

#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
};

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // little-endian, as the algorithm defines it
  return v;
}

}  // namespace

SipHash::Key SipHash::randomKey() {
  Bytes seed = SecureRandom::data(16);
  Key key{};
  std::memcpy(key.data(), seed.data(), 16);
  return key;
}

std::uint64_t SipHash::hash(const Key& key, const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  State s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
          key[1] ^ 0x7465646279746573ull};
  std::size_t whole = length - length % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load64(in + i));
  // The last word holds the 0 to 7 leftover bytes from the bottom up and the length's low byte at
  // the top. For 11 bytes, 8 go through the loop, 3 fill bits 0 to 23 and the number 11 sits in
  // bits 56 to 63.
  std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
  for (std::size_t i = 0; i < length % 8; ++i) last |= static_cast<std::uint64_t>(in[whole + i]) << (8 * i);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round(), s.round(), s.round(), s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tessary
