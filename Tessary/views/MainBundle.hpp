#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "TessaryCore/localization/AppLanguage.hpp"
#include "TessaryCore/localization/FormatArgument.hpp"
#include "TessaryCore/localization/LocalizationBundle.hpp"

namespace tessary {

// The application's string tables, read once from the embedded resources, and the lookups
// that views and the model use for texts built in code.
class MainBundle {
 public:
  // Resource path of the Japanese table.
  static constexpr const char* japaneseTablePath = ":/tessary/ja.json";

  static const LocalizationBundle& shared();

  static QString localized(AppLanguage language, std::string_view key);
  static QString format(AppLanguage language, std::string_view key, std::initializer_list<FormatArgument> arguments);
  // A status or error text as the model holds it: a key, or a fixed prefix key ("Failed: ",
  // "failed(") followed by a description from outside, which stays as it is.
  static std::string message(AppLanguage language, std::string_view text);
};

}  // namespace tessary
