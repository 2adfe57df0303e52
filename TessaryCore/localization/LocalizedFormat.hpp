#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryCore/localization/FormatArgument.hpp"

namespace tessary {

// A parsed format text with the placeholders of the string tables: "%@" (a text),
// "%d", "%i", "%ld", "%lld", "%li", "%lli" (a signed integer), "%u", "%lu", "%llu"
// (an unsigned integer), each optionally positional ("%2$@"), and "%%" for a percent sign.
// Parsing never interprets the text with printf: a translated format is only ever
// filled by `render`, after its placeholders were checked against the key's.
class LocalizedFormat {
 public:
  enum class PlaceholderType { text, signedInteger, unsignedInteger };
  // Argument position (0-based) → the type the format expects there.
  using Signature = std::map<std::size_t, PlaceholderType>;

  // Gives nothing for a text that is not a valid format: an unknown conversion, a lone "%",
  // positional and sequential placeholders mixed, or one position used with two types.
  static std::optional<LocalizedFormat> parse(std::string_view text);

  const Signature& signature() const { return signature_; }

  // Fills the placeholders with the arguments at their positions. An argument missing from
  // the list leaves its place empty; arguments the format does not use are ignored.
  std::string render(std::span<const FormatArgument> arguments) const;

 private:
  struct Segment {
    std::string literal;
    std::optional<std::size_t> argument;
  };
  std::vector<Segment> segments_;
  Signature signature_;
};

}  // namespace tessary
