#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryCore/localization/FormatArgument.hpp"
#include "TessaryCore/localization/LocalizationBundle.hpp"

namespace tessary {

// The interface language. Every user-visible key is the English text itself; Japanese comes
// from the bundle's "ja" table, and anything the table lacks stays English.
class AppLanguage {
 public:
  enum Case : std::uint8_t { english, japanese };

  constexpr AppLanguage(Case value) : value_(value) {}

  // The settings key that holds the chosen language's raw value.
  static constexpr std::string_view storageKey = "app-language";
  // Declared beside it; nothing on this host reads or writes it.
  static constexpr std::string_view onboardingSelectionKey = "onboarding-language-selected";

  // In picker order: English, then Japanese.
  static constexpr std::array<AppLanguage, 2> allCases() { return {AppLanguage(english), AppLanguage(japanese)}; }

  // "en" and "ja" exactly; any other text (capitals, a region suffix) gives nothing.
  static std::optional<AppLanguage> fromRawValue(std::string_view rawValue);

  constexpr Case value() const { return value_; }
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // The language's name in its own script ("English", "日本語").
  std::string_view displayName() const;
  // The identifier of the locale the language implies ("en", "ja").
  std::string_view localeIdentifier() const { return rawValue(); }

  using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
  // The user's preferred languages from the environment, most preferred first: the entries
  // of LANGUAGE (colon-separated), then LC_ALL, LC_MESSAGES and LANG; empty values are skipped.
  static std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup);
  static std::vector<std::string> preferredLanguages();

  // Japanese when the first preferred language, lower-cased, begins with "ja"; else English.
  static AppLanguage systemPreferred(const std::vector<std::string>& preferredLanguages);
  static AppLanguage systemPreferred();

  // The stored choice: "en" or "ja"; an absent or any other value gives `systemPreferred`.
  static AppLanguage current(const std::optional<std::string>& storedValue,
                             const std::vector<std::string>& preferredLanguages);
  static AppLanguage current(const std::optional<std::string>& storedValue);

  // The language the window, the menu and the panels use: an absent setting reads as the
  // system-preferred code; then exactly "ja" is Japanese and every other value English.
  static AppLanguage interfaceLanguage(const std::optional<std::string>& storedValue,
                                       const std::vector<std::string>& preferredLanguages);
  static AppLanguage interfaceLanguage(const std::optional<std::string>& storedValue);

  // The value a setting binding assumes while "app-language" is absent.
  static std::string defaultLanguageCode() { return std::string(systemPreferred().rawValue()); }

  // The translation of `key` in this language, or the key itself.
  std::string localizedString(std::string_view key, const LocalizationBundle& bundle) const;

  // Translates the format key and fills it with the arguments. The translation is used only
  // when its placeholders match the key's (same positions, same types); otherwise, or when it
  // is missing, the English key is filled instead. A key that is no valid format is returned
  // as it stands.
  std::string format(std::string_view key, std::span<const FormatArgument> arguments,
                     const LocalizationBundle& bundle) const;
  std::string format(std::string_view key, std::initializer_list<FormatArgument> arguments,
                     const LocalizationBundle& bundle) const {
    return format(key, std::span<const FormatArgument>(arguments.begin(), arguments.size()), bundle);
  }

  friend constexpr bool operator==(AppLanguage, AppLanguage) = default;

 private:
  Case value_;
};

}  // namespace tessary

template <>
struct std::hash<tessary::AppLanguage> {
  std::size_t operator()(tessary::AppLanguage language) const noexcept {
    return std::hash<std::string_view>()(language.rawValue());
  }
};
