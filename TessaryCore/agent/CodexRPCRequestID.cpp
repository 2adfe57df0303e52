/*
 * Converts request ids between JSON and a variant holding either an integer or a string, so the id
 * "7" stays distinct from the id 7.
 */
#include "TessaryCore/agent/CodexRPCRequestID.hpp"

#include <cmath>
#include <limits>

namespace tessary {

std::optional<CodexRPCRequestID> CodexRPCRequestID::fromJSON(const Json& value) {
  if (value.is_string()) return string(value.get<std::string>());
  // Unsigned values also count as integers in the JSON library, so they are range-checked first;
  // 2^63 would otherwise turn into a negative id.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return integer(static_cast<std::int64_t>(v));
  }
  if (value.is_number_integer()) return integer(value.get<std::int64_t>());
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    // The range check has to come before this cast, because casting an out-of-range double is
    // undefined.
    return integer(static_cast<std::int64_t>(d));
  }
  return std::nullopt;
}

Json CodexRPCRequestID::toJSON() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::get<std::string>(value_);
}

std::optional<std::int64_t> CodexRPCRequestID::integerValue() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

}  // namespace tessary
