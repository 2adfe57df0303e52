#pragma once

// The checked JSON layer every stored or exchanged record goes through.
//
// Writing: compact, keys sorted (nlohmann::json keeps objects in a std::map),
// dates as milliseconds since 1970, whole doubles as integers, bytes as padded
// standard Base64, UUIDs upper case, optionals left out, non-finite numbers refused.
// Reading: integers range-checked, strict Base64, UUIDs in either case, unknown keys
// ignored, a missing required key or a wrong type fails the whole read.
//
// A record opts in with two members:
//   void encode(coding::ObjectEncoder& out) const;
//   static T decode(const coding::ObjectDecoder& in);
// An enum with text raw values opts in with TESSARY_STRING_ENUM.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessaryCore/foundation/Base64.hpp"
#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Date.hpp"
#include "TessaryCore/foundation/UUID.hpp"

namespace tessary {

using Json = nlohmann::json;

// The reader's error. `description()` is the bare text ("Invalid number of keys
// found, expected one."); what() adds the coding path.
class DecodingError : public std::runtime_error {
 public:
  DecodingError(std::string description, std::string path = {})
      : std::runtime_error(path.empty() ? description : description + " (at " + path + ")"),
        description_(std::move(description)),
        path_(std::move(path)) {}
  const std::string& description() const { return description_; }
  const std::string& path() const { return path_; }

 private:
  std::string description_;
  std::string path_;
};

// The writer's error: a value with no JSON form (NaN, infinity, invalid UTF-8 text).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// Enumerations with text raw values.
template <class E>
struct StringEnum;  // static constexpr std::array<std::pair<E, std::string_view>, N> cases;

#define TESSARY_STRING_ENUM(EnumType, ...)                                              \
  template <>                                                                          \
  struct StringEnum<EnumType> {                                                        \
    static constexpr auto cases = std::to_array<std::pair<EnumType, std::string_view>>( \
        {__VA_ARGS__});                                                                \
  }

template <class E>
std::string_view rawValue(E value) {
  for (const auto& [c, text] : StringEnum<E>::cases)
    if (c == value) return text;
  return {};
}

template <class E>
std::optional<E> enumFromRawValue(std::string_view text) {
  for (const auto& [c, raw] : StringEnum<E>::cases)
    if (raw == text) return c;
  return std::nullopt;
}

namespace coding {

template <class T, class = void>
struct Coder;

template <class T, class = void>
struct IsRecord : std::false_type {};
class ObjectEncoder;
class ObjectDecoder;
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<const T&>().encode(std::declval<ObjectEncoder&>())),
                               decltype(T::decode(std::declval<const ObjectDecoder&>()))>> : std::true_type {};

template <class T, class = void>
struct IsStringEnum : std::false_type {};
template <class T>
struct IsStringEnum<T, std::void_t<decltype(StringEnum<T>::cases)>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string typeName(const Json& j);
[[noreturn]] void typeMismatch(std::string_view expected, const Json& found, const std::string& path);

inline std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class T>
Json encodeValue(const T& value) {
  return Coder<T>::encode(value);
}

template <class T>
T decodeValue(const Json& json, const std::string& path = {}) {
  return Coder<T>::decode(json, path);
}

class ObjectEncoder {
 public:
  template <class V>
  void operator()(std::string_view key, const V& value) {
    if constexpr (IsOptional<V>::value) {
      if (value) json_[std::string(key)] = encodeValue(*value);
    } else {
      json_[std::string(key)] = encodeValue(value);
    }
  }
  Json& json() { return json_; }

 private:
  Json json_ = Json::object();
};

class ObjectDecoder {
 public:
  ObjectDecoder(const Json& json, std::string path) : json_(json), path_(std::move(path)) {
    if (!json_.is_object()) typeMismatch("a dictionary", json_, path_);
  }

  template <class V>
  V required(std::string_view key) const {
    auto it = json_.find(std::string(key));
    if (it == json_.end())
      throw DecodingError("No value associated with key \"" + std::string(key) + "\".", path_);
    if (it->is_null()) throw DecodingError("Expected a value but found null instead.", childPath(path_, key));
    return decodeValue<V>(*it, childPath(path_, key));
  }

  // Missing or null gives no value.
  template <class V>
  std::optional<V> optional(std::string_view key) const {
    auto it = json_.find(std::string(key));
    if (it == json_.end() || it->is_null()) return std::nullopt;
    return decodeValue<V>(*it, childPath(path_, key));
  }

  bool contains(std::string_view key) const { return json_.contains(std::string(key)); }
  const Json& json() const { return json_; }
  const std::string& path() const { return path_; }

 private:
  const Json& json_;
  std::string path_;
};

// Enumerations with associated values: {"caseName":{...values...}}.
Json encodeCase(std::string_view caseName, ObjectEncoder&& values);
// Returns the one case key present among `caseNames` (other keys are ignored) and its
// nested object; fails with "Invalid number of keys found, expected one." otherwise.
std::pair<std::string, const Json*> decodeCase(const Json& json, std::initializer_list<std::string_view> caseNames,
                                               const std::string& path);

Json encodeNumber(double value);

template <>
struct Coder<bool> {
  static Json encode(bool v) { return v; }
  static bool decode(const Json& j, const std::string& path) {
    if (!j.is_boolean()) typeMismatch("Bool", j, path);
    return j.get<bool>();
  }
};

template <class I>
struct Coder<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Json encode(I v) { return v; }
  static I decode(const Json& j, const std::string& path) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) outOfRange(path);
      return static_cast<I>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) outOfRange(path);
      } else {
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) outOfRange(path);
      }
      return static_cast<I>(v);
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      // A whole value written with a fraction part ("1500.0") still reads.
      if (!std::isfinite(d) || std::trunc(d) != d) outOfRange(path);
      if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
          d >= static_cast<double>(std::numeric_limits<I>::max()) + 1.0)
        outOfRange(path);
      return static_cast<I>(d);
    }
    typeMismatch("an integer", j, path);
  }
  [[noreturn]] static void outOfRange(const std::string& path) {
    throw DecodingError("Parsed JSON number does not fit the field's integer type.", path);
  }
};

template <>
struct Coder<double> {
  static Json encode(double v) { return encodeNumber(v); }
  static double decode(const Json& j, const std::string& path) {
    if (!j.is_number()) typeMismatch("Double", j, path);
    return j.get<double>();
  }
};

template <>
struct Coder<std::string> {
  static Json encode(const std::string& v) { return v; }
  static std::string decode(const Json& j, const std::string& path) {
    if (!j.is_string()) typeMismatch("String", j, path);
    return j.get<std::string>();
  }
};

template <>
struct Coder<Bytes> {
  static Json encode(const Bytes& v) { return base64Encode(v); }
  static Bytes decode(const Json& j, const std::string& path) {
    if (!j.is_string()) typeMismatch("Data (Base64 text)", j, path);
    auto bytes = base64Decode(j.get_ref<const std::string&>());
    if (!bytes) throw DecodingError("Encountered Data is not valid Base64.", path);
    return std::move(*bytes);
  }
};

template <>
struct Coder<UUID> {
  static Json encode(const UUID& v) { return v.uuidString(); }
  static UUID decode(const Json& j, const std::string& path) {
    if (!j.is_string()) typeMismatch("UUID text", j, path);
    auto id = UUID::parse(j.get_ref<const std::string&>());
    if (!id) throw DecodingError("Attempted to decode UUID from invalid UUID string.", path);
    return *id;
  }
};

template <>
struct Coder<Date> {
  static Json encode(const Date& v) { return encodeNumber(v.millisecondsSince1970()); }
  static Date decode(const Json& j, const std::string& path) {
    if (!j.is_number()) typeMismatch("a date (milliseconds since 1970)", j, path);
    return Date::fromMilliseconds(j.get<double>());
  }
};

template <>
struct Coder<Json> {
  static Json encode(const Json& v) { return v; }
  static Json decode(const Json& j, const std::string&) { return j; }
};

template <class T>
struct Coder<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static Json encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(encodeValue(e));
    return out;
  }
  static std::vector<T> decode(const Json& j, const std::string& path) {
    if (!j.is_array()) typeMismatch("an array", j, path);
    // No room is reserved up front: an element of the tree may cost far less than a
    // decoded T, so the vector grows only with what was actually read.
    std::vector<T> out;
    for (std::size_t i = 0; i < j.size(); ++i) out.push_back(decodeValue<T>(j[i], path + "[" + std::to_string(i) + "]"));
    return out;
  }
};

template <class E>
struct Coder<E, std::enable_if_t<IsStringEnum<E>::value>> {
  static Json encode(E v) { return std::string(rawValue(v)); }
  static E decode(const Json& j, const std::string& path) {
    if (!j.is_string()) typeMismatch("String", j, path);
    auto v = enumFromRawValue<E>(j.get_ref<const std::string&>());
    if (!v) throw DecodingError("Cannot initialize from invalid String value " + j.get<std::string>(), path);
    return *v;
  }
};

template <class T>
struct Coder<T, std::enable_if_t<IsRecord<T>::value>> {
  static Json encode(const T& v) {
    ObjectEncoder out;
    v.encode(out);
    return std::move(out.json());
  }
  static T decode(const Json& j, const std::string& path) { return T::decode(ObjectDecoder(j, path)); }
};

}  // namespace coding

// Serialises JSON compactly with sorted keys; fails with EncodingError for text that
// is not valid UTF-8.
std::string dumpJSON(const Json& json);

// Every text this layer reads may come from a peer. Before a tree is built the text is
// measured in one pass without allocating: nesting deeper than `maximumDepth` is refused,
// and so is a text whose tree would cost more than four times its own size plus a small
// allowance (a flood of tiny values), so hostile bytes cost what they weigh.
struct JSONReadLimits {
  static constexpr std::size_t maximumDepth = 64;
  static constexpr std::size_t treeAllowanceBytes = 64 * 1024;
  static constexpr std::size_t treeBytesPerTextByte = 4;
};

// The error text of a text refused for its nesting or its cost, not for its grammar.
inline constexpr std::string_view kJSONLimitRefusalPrefix = "The JSON text ";
inline bool isJSONLimitRefusal(const DecodingError& error) {
  return std::string_view(error.description()).starts_with(kJSONLimitRefusalPrefix);
}

// Parses JSON; fails with DecodingError. With `opening` set, the first token must be that
// character ('{' or '['), so a text that cannot be the expected value is refused at once.
Json parseJSON(std::string_view text, char opening = 0);

namespace coding {
// The character the JSON of T starts with, or 0 when it may start with several.
template <class T, class = void>
struct JSONOpening {
  static constexpr char value = IsRecord<T>::value ? '{' : 0;
};
template <class T>
struct JSONOpening<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static constexpr char value = '[';
};
// Enumerations with associated values are one-key objects; their coders say so.
template <class T>
struct JSONOpening<T, std::void_t<decltype(Coder<T>::isObjectCoded)>> {
  static constexpr char value = '{';
};
}  // namespace coding

struct ProtocolCoding {
  template <class T>
  static Json toJSON(const T& value) {
    return coding::encodeValue(value);
  }
  template <class T>
  static Bytes encode(const T& value) {
    return bytesFromString(dumpJSON(toJSON(value)));
  }
  template <class T>
  static std::string encodeString(const T& value) {
    return dumpJSON(toJSON(value));
  }
  template <class T>
  static T fromJSON(const Json& json) {
    return coding::decodeValue<T>(json);
  }
  template <class T>
  static T decode(std::string_view text) {
    return fromJSON<T>(parseJSON(text, coding::JSONOpening<T>::value));
  }
  template <class T>
  static T decode(const Bytes& bytes) {
    return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

}  // namespace tessary
