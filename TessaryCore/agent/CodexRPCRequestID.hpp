#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The id of a JSON-RPC request: a signed 64-bit integer or a string, written back in
// its own form.
class CodexRPCRequestID {
 public:
  static CodexRPCRequestID integer(std::int64_t value) { return CodexRPCRequestID(value); }
  static CodexRPCRequestID string(std::string value) { return CodexRPCRequestID(std::move(value)); }

  // A string gives a string id; a number gives an integer id, a fraction cut off
  // towards zero. Anything else (null, a boolean, an object, an array), and a number
  // outside the 64-bit range, gives no id.
  static std::optional<CodexRPCRequestID> fromJSON(const Json& value);
  Json toJSON() const;

  bool isInteger() const { return std::holds_alternative<std::int64_t>(value_); }
  std::optional<std::int64_t> integerValue() const;

  bool operator==(const CodexRPCRequestID&) const = default;

 private:
  explicit CodexRPCRequestID(std::variant<std::int64_t, std::string> value) : value_(std::move(value)) {}
  std::variant<std::int64_t, std::string> value_;
};

}  // namespace tessary
