#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessary {

// SipHash-2-4: a keyed hash for tables whose keys an outside party chooses. With a
// random key per table, no sender can make its keys collide.
class SipHash {
 public:
  using Key = std::array<std::uint64_t, 2>;
  // A fresh key from the system's secure generator.
  static Key randomKey();
  static std::uint64_t hash(const Key& key, const void* data, std::size_t length);
};

}  // namespace tessary
