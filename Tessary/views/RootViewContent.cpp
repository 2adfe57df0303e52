#include "Tessary/views/RootViewContent.hpp"

#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

RootViewContent::Badge RootViewContent::statusBadge(bool ready) {
  if (ready) return {text::ready, "checkmark.circle.fill", Tint::green};
  return {text::finishSetup, "circle.dashed", Tint::orange};
}

std::string_view RootViewContent::statusSentence(bool ready) {
  return ready ? text::permissionsReadySentence : text::permissionsNeededSentence;
}

RootViewContent::PermissionCard RootViewContent::permissionCard(bool granted) {
  if (granted) return {"checkmark.circle.fill", Tint::green, text::manage};
  return {"exclamationmark.circle", Tint::orange, text::openSettings};
}

std::string RootViewContent::languageCode(const std::optional<std::string>& stored,
                                          std::string_view systemPreferredCode) {
  return stored ? *stored : std::string(systemPreferredCode);
}

AppLanguage RootViewContent::interfaceLanguage(std::string_view languageCode) {
  return languageCode == "ja" ? AppLanguage::japanese : AppLanguage::english;
}

std::string RootViewContent::languageMenuLabel(std::string_view languageCode) {
  return std::string("Language / 言語: ") + std::string(interfaceLanguage(languageCode).displayName());
}

std::string RootViewContent::errorAlertMessage(AppLanguage language, const std::optional<std::string>& error) {
  return error ? MainBundle::message(language, *error) : std::string();
}

RootViewContent::DesktopRoadLine RootViewContent::desktopRoadLine(std::string_view status) {
  for (auto road : {text::x11Road, text::portalRoad, text::portalWaiting})
    if (status == road) return {false, road};
  for (auto reason : {text::noPortalReason, text::portalRefusedReason, text::portalClosedReason,
                      text::portalFailedReason, text::noPipeWireReason})
    if (status == reason) return {true, reason};
  // Not a text of the table: say nothing rather than show an untranslated one.
  return {false, {}};
}

}  // namespace tessary
