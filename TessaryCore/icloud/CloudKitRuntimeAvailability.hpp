#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Whether this installation may use a cloud container. The configured list stands in
// for the signed application's container entitlement: the setting
// "icloud-container-identifiers", a list of texts, absent by default. Until the
// settings store provides it, the list comes from an injectable source whose default
// reads TESSARY_ICLOUD_CONTAINERS (comma-separated) and nothing else. Nothing is cached.
struct CloudKitRuntimeAvailability {
  static constexpr std::string_view containerIdentifier = "iCloud.tessary.shared";
  static constexpr std::string_view settingKey = "icloud-container-identifiers";
  static constexpr const char* environmentVariable = "TESSARY_ICLOUD_CONTAINERS";

  // The configured list; no value when the setting is absent or not a list of texts.
  using Source = std::function<std::optional<std::vector<std::string>>()>;

  static bool isConfigured() { return isConfigured(containerIdentifier); }
  // Exact, case-sensitive membership of the configured list.
  static bool isConfigured(std::string_view identifier);

  // Replaces the source; an empty function restores the default.
  static void setSource(Source source);
  // The default source: the environment variable's comma-separated items, trimmed,
  // empty items dropped; no value when the variable is unset.
  static std::optional<std::vector<std::string>> environmentSource();
};

}  // namespace tessary
