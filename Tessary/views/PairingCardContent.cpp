/*
 * Turns pairing values into the strings the card shows and keeps nothing between calls. A payload
 * whose link or code cannot be built gives an empty optional, so callers test for a value and need
 * no catch of their own.
 */
#include "Tessary/views/PairingCardContent.hpp"

#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

std::optional<std::string> PairingCardContent::pairingLink(const std::optional<PairingPayload>& payload) {
  if (!payload) return std::nullopt;
  try {
    // Exceptions derived from std::exception become an empty result; a thrown value of another
    // type would pass through to the caller.
    return payload->pairingURL();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> PairingCardContent::compactCode(const PairingPayload& payload) {
  try {
    return payload.compactCode();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> PairingCardContent::connectedLine(AppLanguage language,
                                                             const std::optional<std::string>& clientName) {
  // Only an absent name means no line: an empty one is still formatted.
  if (!clientName) return std::nullopt;
  return language.format(text::connectedToFormat, {*clientName}, MainBundle::shared());
}

std::string PairingCardContent::copyButtonTitle(AppLanguage language, bool copied) {
  return language.localizedString(copied ? text::copied : text::copyPairingCode, MainBundle::shared());
}

std::string PairingCardContent::directoryStatusText(AppLanguage language, const std::string& deviceDirectoryStatus) {
  return MainBundle::message(language, deviceDirectoryStatus);
}

}  // namespace tessary
