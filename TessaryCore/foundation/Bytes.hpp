#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// A byte string. Plain vector so it moves cheaply and compares by value.
using Bytes = std::vector<std::uint8_t>;

Bytes bytesFromString(std::string_view text);
std::string stringFromBytes(const Bytes& bytes);

std::string hexEncode(const Bytes& bytes);
// Lower- or upper-case hex, even length; no value otherwise.
std::optional<Bytes> hexDecode(std::string_view hex);

// Appends `tail` to `head`.
void append(Bytes& head, const Bytes& tail);
void append(Bytes& head, std::string_view tail);

// Overwrites a secret before its memory is released.
void secureWipe(Bytes& bytes);

}  // namespace tessary
