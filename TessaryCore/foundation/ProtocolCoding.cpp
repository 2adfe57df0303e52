#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {
namespace coding {

std::string typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

void typeMismatch(std::string_view expected, const Json& found, const std::string& path) {
  throw DecodingError("Expected to decode " + std::string(expected) + " but found " + typeName(found) + " instead.",
                      path);
}

Json encodeNumber(double value) {
  if (!std::isfinite(value)) throw EncodingError("Unable to encode a non-finite number in JSON.");
  // Whole values are written as integers ("1500", never "1500.0").
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::trunc(value) == value && std::fabs(value) <= kExact) {
    if (value == 0) return 0;  // also for -0.0
    return static_cast<std::int64_t>(value);
  }
  return value;
}

Json encodeCase(std::string_view caseName, ObjectEncoder&& values) {
  Json out = Json::object();
  out[std::string(caseName)] = std::move(values.json());
  return out;
}

std::pair<std::string, const Json*> decodeCase(const Json& json, std::initializer_list<std::string_view> caseNames,
                                               const std::string& path) {
  if (!json.is_object()) typeMismatch("a dictionary", json, path);
  const std::string* found = nullptr;
  const Json* value = nullptr;
  int count = 0;
  for (auto it = json.begin(); it != json.end(); ++it) {
    for (auto name : caseNames) {
      if (it.key() == name) {
        ++count;
        found = &it.key();
        value = &it.value();
      }
    }
  }
  if (count != 1) throw DecodingError(std::string(kInvalidNumberOfKeys), path);
  if (!value->is_object()) typeMismatch("a dictionary", *value, childPath(path, *found));
  return {*found, value};
}

}  // namespace coding

std::string dumpJSON(const Json& json) {
  try {
    return json.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw EncodingError(std::string("Unable to encode the value as JSON: ") + e.what());
  }
}

Json parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw DecodingError("The given data was not valid JSON.");
  }
}

}  // namespace tessary
