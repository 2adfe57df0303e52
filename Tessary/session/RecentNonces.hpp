#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// The client nonces of recent handshakes, so a captured request cannot be answered a
// second time. Bounded: past `capacity` the oldest is forgotten (a request that old
// still cannot take the phone's place, since its sender cannot derive the session keys).
// Lookups hash the nonce with a key of this process's own, so no peer can line its
// entries up in one bucket.
class RecentNonces {
 public:
  static constexpr std::size_t nonceLength = 32;
  static constexpr std::size_t defaultCapacity = 4096;

  explicit RecentNonces(std::size_t capacity = defaultCapacity);

  // Remembers `nonce`; false when it was already remembered (nothing changes then).
  // Nonces of another length are refused and never remembered.
  bool insert(const Bytes& nonce);
  bool contains(const Bytes& nonce) const;
  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Nonce = std::array<std::uint8_t, nonceLength>;
  struct KeyedHash {
    std::uint64_t key0, key1;
    std::size_t operator()(const Nonce& nonce) const;
  };
  static Nonce toNonce(const Bytes& bytes);
  static KeyedHash randomHash();

  std::size_t capacity_;
  std::unordered_set<Nonce, KeyedHash> set_;
  std::deque<Nonce> order_;  // oldest first
};

}  // namespace tessary
