/*
 * Chooses between English and Japanese and looks up or fills interface text in the chosen
 * language. A stored setting is tried first and the preferred language list second; the overloads
 * without a list read the process environment at each call. Text lookup falls back to the key, so
 * a missing table or entry still gives readable output.
 */
#include "TessaryCore/localization/AppLanguage.hpp"

#include <cstdlib>

#include "TessaryCore/localization/LocalizedFormat.hpp"

namespace tessary {

std::optional<AppLanguage> AppLanguage::fromRawValue(std::string_view rawValue) {
  if (rawValue == "en") return AppLanguage(english);
  if (rawValue == "ja") return AppLanguage(japanese);
  return std::nullopt;
}

std::string_view AppLanguage::rawValue() const { return value_ == japanese ? "ja" : "en"; }

std::string_view AppLanguage::displayName() const { return value_ == japanese ? "日本語" : "English"; }

std::vector<std::string> AppLanguage::preferredLanguages(const EnvironmentLookup& lookup) {
  std::vector<std::string> languages;
  if (auto list = lookup("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // Without a colon left, find gives npos and substr takes the whole rest. "ja::en" yields
      // "ja" and "en", the empty entry being skipped.
      auto entry = rest.substr(0, colon);
      if (!entry.empty()) languages.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = lookup(name); value && !value->empty()) languages.push_back(*value);
  }
  return languages;
}

std::vector<std::string> AppLanguage::preferredLanguages() {
  return preferredLanguages([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

AppLanguage AppLanguage::systemPreferred(const std::vector<std::string>& preferredLanguages) {
  if (preferredLanguages.empty()) return english;
  const std::string& first = preferredLanguages.front();
  // Only the first entry decides: "ja_JP.UTF-8" gives Japanese, while "en" followed by "ja" gives
  // English. The size test keeps first[1] in range.
  if (first.size() >= 2 && (first[0] == 'j' || first[0] == 'J') && (first[1] == 'a' || first[1] == 'A'))
    return japanese;
  return english;
}

AppLanguage AppLanguage::systemPreferred() { return systemPreferred(preferredLanguages()); }

AppLanguage AppLanguage::current(const std::optional<std::string>& storedValue,
                                 const std::vector<std::string>& preferredLanguages) {
  if (storedValue) {
    // An unknown code falls through to the system choice: a stored "fr" on a Japanese system gives
    // Japanese here but English in interfaceLanguage.
    if (auto language = fromRawValue(*storedValue)) return *language;
  }
  return systemPreferred(preferredLanguages);
}

AppLanguage AppLanguage::current(const std::optional<std::string>& storedValue) {
  return current(storedValue, preferredLanguages());
}

AppLanguage AppLanguage::interfaceLanguage(const std::optional<std::string>& storedValue,
                                           const std::vector<std::string>& preferredLanguages) {
  if (!storedValue) return systemPreferred(preferredLanguages);
  return *storedValue == "ja" ? japanese : english;
}

AppLanguage AppLanguage::interfaceLanguage(const std::optional<std::string>& storedValue) {
  return interfaceLanguage(storedValue, preferredLanguages());
}

std::string AppLanguage::localizedString(std::string_view key, const LocalizationBundle& bundle) const {
  const auto* table = bundle.table(rawValue());
  if (!table) return std::string(key);
  // The table is keyed by std::string with the default hash, so the view is copied for the lookup.
  auto it = table->find(std::string(key));
  return it == table->end() ? std::string(key) : it->second;
}

std::string AppLanguage::format(std::string_view key, std::span<const FormatArgument> arguments,
                                const LocalizationBundle& bundle) const {
  auto keyFormat = LocalizedFormat::parse(key);
  if (!keyFormat) return std::string(key);
  std::string translated = localizedString(key, bundle);
  if (translated != key) {
    auto translatedFormat = LocalizedFormat::parse(translated);
    // A translation may reorder its placeholders: "%2$@ / %1$@" has the same signature as "%@ /
    // %@". With a different signature an argument could be lost or land in the wrong place, so the
    // key is rendered instead.
    if (translatedFormat && translatedFormat->signature() == keyFormat->signature())
      return translatedFormat->render(arguments);
  }
  return keyFormat->render(arguments);
}

}  // namespace tessary
