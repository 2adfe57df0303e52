#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessary {

// Every component error enum declares its domain ("TessaryCore.PairingError") with
// TESSARY_ERROR_DOMAIN next to the enum, inside namespace tessary. The numeric code is the case's zero-based
// position, so cases must be declared in the specified order.
template <class E>
struct ErrorDomain;

#define TESSARY_ERROR_DOMAIN(EnumType, DomainText)                 \
  template <>                                                       \
  struct ErrorDomain<EnumType> {                                    \
    static constexpr std::string_view name = DomainText;            \
  }

// The text users see for an error without a message of its own.
std::string genericErrorDescription(std::string_view domain, long long code);

class ErrorBase : public std::exception {
 public:
  ErrorBase(std::string domain, long long code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& domain() const { return domain_; }
  long long code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  std::string domain_;
  long long code_;
  std::string description_;
};

// An error of one component. `detail` carries the few associated values the system
// has (a status code, the WebRTC stack's text); when `message` is given it replaces
// the generic description, as for errors that carry a text of their own.
template <class E>
class Error : public ErrorBase {
  static_assert(std::is_enum_v<E>);

 public:
  explicit Error(E value, std::optional<std::string> message = std::nullopt,
                 std::optional<std::int64_t> status = std::nullopt)
      : ErrorBase(std::string(ErrorDomain<E>::name), static_cast<long long>(value),
                  message ? *message
                          : genericErrorDescription(ErrorDomain<E>::name, static_cast<long long>(value))),
        value_(value),
        message_(std::move(message)),
        status_(status) {}

  E value() const { return value_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::int64_t>& status() const { return status_; }
  bool operator==(E other) const { return value_ == other; }

 private:
  E value_;
  std::optional<std::string> message_;
  std::optional<std::int64_t> status_;
};

}  // namespace tessary
