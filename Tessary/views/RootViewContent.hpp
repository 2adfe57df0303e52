#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessary/views/ViewStyle.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"

namespace tessary {

// What the main window's setup column shows, decided from the model's values and the
// language setting; no widgets involved.
class RootViewContent {
 public:
  struct Badge {
    std::string_view text;  // a key
    std::string_view symbol;
    Tint tint;
    bool operator==(const Badge&) const = default;
  };
  struct PermissionCard {
    std::string_view symbol;
    Tint symbolTint;
    std::optional<std::string_view> trailingText;  // a key; none when no settings could help
    std::optional<std::string_view> problemText;   // a key naming why, when known
    bool operator==(const PermissionCard&) const = default;
  };

  static bool permissionsReady(bool screenPermissionGranted, bool accessibilityPermissionGranted) {
    return screenPermissionGranted && accessibilityPermissionGranted;
  }
  static Badge statusBadge(bool permissionsReady);
  static std::string_view statusSentence(bool permissionsReady);
  // Whether phones can reach the listener: "Ready" only while they can.
  enum class Reachability { starting, listening, notListening };
  static Badge statusBadge(bool permissionsReady, Reachability reachability);
  static std::string_view statusSentence(bool permissionsReady, Reachability reachability);
  // The QR code is shown only while phones can connect: a code nobody answers is worse than none.
  static bool showsPairingCode(Reachability reachability) { return reachability == Reachability::listening; }

  // The notices under the header, in `language`: why phones cannot connect (the listener's
  // port and the system's description), why they cannot find this computer by name, and
  // what keeps the keychain from holding the identity (`problemKey` a key of the texts).
  static std::string listenerNotice(AppLanguage language, std::uint16_t port, const std::string& problem);
  static std::string advertiserNotice(AppLanguage language, const std::string& problem);
  static std::string keychainNotice(AppLanguage language, std::string_view problemKey);
  static bool showsSetupGuideLink(bool permissionsReady) { return !permissionsReady; }
  // A card with a known cause that no settings page could change offers no settings.
  static PermissionCard permissionCard(bool granted,
                                       const std::optional<X11ScreenGrabber::Availability>& problem = std::nullopt);

  // The line under the cards: which road reaches the screen and input, or (a problem)
  // why neither can, from the model's desktopRoadStatus. `text` is a key.
  struct DesktopRoadLine {
    bool problem = false;
    std::string_view text;
    bool operator==(const DesktopRoadLine&) const = default;
  };
  static DesktopRoadLine desktopRoadLine(std::string_view status);

  // The value of "app-language" as the window binds it: the stored text, or the
  // system-preferred code while absent.
  static std::string languageCode(const std::optional<std::string>& stored, std::string_view systemPreferredCode);
  // Exactly "ja" is Japanese; every other code English.
  static AppLanguage interfaceLanguage(std::string_view languageCode);
  // "Language / 言語: " and the chosen language's own name.
  static std::string languageMenuLabel(std::string_view languageCode);

  // The text of the error alert: the error looked up as a key, empty without an error.
  static std::string errorAlertMessage(AppLanguage language, const std::optional<std::string>& error);
};

}  // namespace tessary
