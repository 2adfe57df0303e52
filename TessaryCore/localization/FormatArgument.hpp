#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary {

// One argument of a localized format: a text (for "%@") or an integer (for "%d", "%lld", "%u", …).
class FormatArgument {
 public:
  enum class Kind { text, signedInteger, unsignedInteger };

  FormatArgument(std::string text) : kind_(Kind::text), text_(std::move(text)) {}
  FormatArgument(std::string_view text) : kind_(Kind::text), text_(text) {}
  FormatArgument(const char* text) : kind_(Kind::text), text_(text ? text : "") {}
  template <std::signed_integral T>
  FormatArgument(T value) : kind_(Kind::signedInteger), signed_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArgument(T value) : kind_(Kind::unsignedInteger), unsigned_(value) {}

  Kind kind() const { return kind_; }
  // The argument as it appears in the formatted text: the text itself, or the plain decimal
  // digits of the number (no grouping, in every language).
  std::string rendered() const;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

}  // namespace tessary
