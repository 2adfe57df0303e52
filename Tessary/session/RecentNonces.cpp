/*
 * Remembers a bounded number of nonces in two containers that hold the same values: a hash set for
 * lookup and a queue for age. An insert goes through the set first, which detects duplicates, and
 * then through the queue, whose front is evicted from both.
 */
#include "Tessary/session/RecentNonces.hpp"

#include <algorithm>

#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary {

namespace {

// Needs b between 1 and 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Little-endian on any host: bytes 02 01 followed by six zeros give 0x0102.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash-2-4 over whole 8-byte words (the nonce length is a multiple of 8).
std::uint64_t sipHash(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t length) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    std::uint64_t m = load64(data + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The length goes into the top byte, so 32 bytes give 0x20 shifted left by 56.
  std::uint64_t last = std::uint64_t(length & 0xff) << 56;
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::size_t RecentNonces::KeyedHash::operator()(const Nonce& nonce) const {
  return static_cast<std::size_t>(sipHash(key0, key1, nonce.data(), nonce.size()));
}

RecentNonces::KeyedHash RecentNonces::randomHash() {
  Bytes key = SecureRandom::data(16);
  return KeyedHash{load64(key.data()), load64(key.data() + 8)};
}

// At least 1, because with 0 each insert would evict its own nonce at once.
RecentNonces::RecentNonces(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), set_(16, randomHash()) {}

// Copies nonceLength bytes unchecked, so callers compare the size first.
RecentNonces::Nonce RecentNonces::toNonce(const Bytes& bytes) {
  Nonce nonce{};
  std::memcpy(nonce.data(), bytes.data(), nonceLength);
  return nonce;
}

bool RecentNonces::insert(const Bytes& nonce) {
  if (nonce.size() != nonceLength) return false;
  Nonce value = toNonce(nonce);
  if (!set_.insert(value).second) return false;
  order_.push_back(value);
  if (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool RecentNonces::contains(const Bytes& nonce) const {
  return nonce.size() == nonceLength && set_.count(toNonce(nonce)) != 0;
}

}  // namespace tessary
