#pragma once

#include <optional>
#include <string>

#include "TessaryCore/localization/AppLanguage.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"

namespace tessary {

// The pairing column's texts, decided without widgets.
class PairingCardContent {
 public:
  // The link the QR code carries; none without a payload or when the link cannot be made.
  static std::optional<std::string> pairingLink(const std::optional<PairingPayload>& payload);
  // The code the copy button puts on the clipboard; none when it cannot be made.
  static std::optional<std::string> compactCode(const PairingPayload& payload);
  // "Connected to …" with the phone's name as it stands; none without a paired phone.
  static std::optional<std::string> connectedLine(AppLanguage language, const std::optional<std::string>& clientName);
  static std::string copyButtonTitle(AppLanguage language, bool copied);
  static std::string directoryStatusText(AppLanguage language, const std::string& deviceDirectoryStatus);
};

}  // namespace tessary
