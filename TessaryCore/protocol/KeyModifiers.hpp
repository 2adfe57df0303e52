/*
 * Represents the held modifier keys as bits of one byte, with set operations that work at compile
 * time. Combining, testing and removing act on the whole byte, so unnamed bits take part like the
 * named ones. The JSON coder, the equality and the hash all use that same byte.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The modifier keys held with a key event, as a bit set coded as its bare number.
// Bits 16..128 name nothing; they are carried unchanged.
struct KeyModifiers {
  std::uint8_t rawValue = 0;

  constexpr KeyModifiers() = default;
  // Explicit, so a plain number does not silently become a set of modifiers.
  constexpr explicit KeyModifiers(std::uint8_t raw) : rawValue(raw) {}
  // Joins the listed sets: {command, shift} gives 1 | 8 = 9. Repeated options change nothing.
  constexpr KeyModifiers(std::initializer_list<KeyModifiers> options) {
    for (auto o : options) rawValue = static_cast<std::uint8_t>(rawValue | o.rawValue);
  }

  // Only declared here, because the type is still incomplete inside its own body; the constexpr
  // definitions follow the struct.
  static const KeyModifiers command;
  static const KeyModifiers option;
  static const KeyModifiers control;
  static const KeyModifiers shift;

  // Unnamed bits count too: a raw value of 16 is not empty.
  constexpr bool isEmpty() const { return rawValue == 0; }
  // True only if all bits of `other` are present: 9 contains 8, but not 10, whose bit 2 is
  // missing. The empty set is contained in every set.
  constexpr bool contains(KeyModifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr bool isSubset(KeyModifiers of) const { return (rawValue & of.rawValue) == rawValue; }
  // The empty set shares no bit with anything, so it is disjoint even from itself.
  constexpr bool isDisjoint(KeyModifiers with) const { return (rawValue & with.rawValue) == 0; }
  constexpr void insert(KeyModifiers other) { rawValue = static_cast<std::uint8_t>(rawValue | other.rawValue); }
  // Clears the given bits and ignores those not set: removing shift from 9 leaves 1. The
  // complement is computed as an int, hence the cast back to a byte.
  constexpr void remove(KeyModifiers other) { rawValue = static_cast<std::uint8_t>(rawValue & ~other.rawValue); }

  friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(static_cast<std::uint8_t>(a.rawValue | b.rawValue));
  }
  friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(static_cast<std::uint8_t>(a.rawValue & b.rawValue));
  }
  friend constexpr KeyModifiers operator^(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(static_cast<std::uint8_t>(a.rawValue ^ b.rawValue));
  }
  constexpr bool operator==(const KeyModifiers&) const = default;
};

// Each constant is a separate power of two, so their combinations never overlap. The numbers are
// what gets coded, so changing one changes the meaning of messages.
inline constexpr KeyModifiers KeyModifiers::command{std::uint8_t{1}};
inline constexpr KeyModifiers KeyModifiers::option{std::uint8_t{2}};
inline constexpr KeyModifiers KeyModifiers::control{std::uint8_t{4}};
inline constexpr KeyModifiers KeyModifiers::shift{std::uint8_t{8}};

namespace coding {
template <>
struct Coder<KeyModifiers> {
  static Json encode(KeyModifiers v) { return v.rawValue; }
  // Reads the number as an unsigned byte and keeps all its bits, without masking off the unnamed
  // ones.
  static KeyModifiers decode(const Json& j, const std::string& path) {
    return KeyModifiers(Coder<std::uint8_t>::decode(j, path));
  }
};
}  // namespace coding

}  // namespace tessary

// Specialized outside namespace tessary, as a std template requires, so that sets can be keys in
// unordered containers. Equal sets have equal raw values and so equal hashes, and different sets
// never share one.
template <>
struct std::hash<tessary::KeyModifiers> {
  std::size_t operator()(tessary::KeyModifiers m) const noexcept { return m.rawValue; }
};
