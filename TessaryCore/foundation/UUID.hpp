#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// A 128-bit identifier. Written as upper-case 8-4-4-4-12 hex; read in either case.
class UUID {
 public:
  UUID() = default;  // all zero
  explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's secure generator.
  static UUID random();
  static std::optional<UUID> parse(std::string_view text);

  std::string uuidString() const;           // upper case
  std::string lowercasedString() const;     // lower case, as in keychain accounts and relay paths
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const UUID&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tessary

template <>
struct std::hash<tessary::UUID> {
  std::size_t operator()(const tessary::UUID& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
