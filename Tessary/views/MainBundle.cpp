/*
 * Loads the Japanese string table on first use and looks texts up in it for a given language. If
 * loading fails, a warning is logged and the bundle is used without that table, so callers need no
 * error path.
 */
#include "Tessary/views/MainBundle.hpp"

#include <QFile>
#include <QtGlobal>

#include "Tessary/views/AppResources.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

namespace {

LocalizationBundle loadBundle() {
  // Must run before the file is opened, since the path points into the embedded resources.
  initializeAppResources();
  LocalizationBundle bundle;
  QFile file(QString::fromLatin1(MainBundle::japaneseTablePath));
  if (!file.open(QIODevice::ReadOnly)) {
    qWarning("tessary: the Japanese string table is missing; texts stay English");
    return bundle;
  }
  QByteArray json = file.readAll();
  if (!bundle.addTable(AppLanguage(AppLanguage::japanese).rawValue(),
                       std::string_view(json.constData(), static_cast<std::size_t>(json.size()))))
    qWarning("tessary: the Japanese string table is unreadable; texts stay English");
  return bundle;
}

QString fromUTF8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The static is initialised once, at the first call, even with several threads; later calls return
// the same object.
const LocalizationBundle& MainBundle::shared() {
  static const LocalizationBundle bundle = loadBundle();
  return bundle;
}

QString MainBundle::localized(AppLanguage language, std::string_view key) {
  return fromUTF8(language.localizedString(key, shared()));
}

// An exact key wins at once; otherwise the longest matching prefix key is translated and the rest
// appended. "Failed: disk full" becomes the translated "Failed: " plus "disk full".
std::string MainBundle::message(AppLanguage language, std::string_view text) {
  std::string_view prefix;
  for (std::string_view key : text::allKeys()) {
    if (key == text) return language.localizedString(key, shared());
    const bool isPrefix = !key.empty() && (key.back() == ' ' || key.back() == '(');
    if (isPrefix && key.size() > prefix.size() && text.substr(0, key.size()) == key) prefix = key;
  }
  if (prefix.empty()) return language.localizedString(text, shared());
  return language.localizedString(prefix, shared()) + std::string(text.substr(prefix.size()));
}

QString MainBundle::format(AppLanguage language, std::string_view key,
                           std::initializer_list<FormatArgument> arguments) {
  return fromUTF8(language.format(key, arguments, shared()));
}

}  // namespace tessary
