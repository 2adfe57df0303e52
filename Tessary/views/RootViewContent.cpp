/*
 * Maps permission, listener, capture and language values to what the setup column shows, keeping
 * no state between calls. Badges, sentences, permission cards and the road line come back as keys
 * for the caller to look up, while the notices and the error message come back as text in the
 * given language. Where several conditions meet, the order of the tests decides which one the user
 * sees.
 */
#include "Tessary/views/RootViewContent.hpp"

#include "Tessary/session/ScreenCaptureProblem.hpp"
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

// Missing permissions outrank the listener: ready false with notListening still gives the "finish
// setup" badge, not the warning. After the two tests only notListening is left for the last line.
RootViewContent::Badge RootViewContent::statusBadge(bool ready, Reachability reachability) {
  if (!ready || reachability == Reachability::listening) return statusBadge(ready);
  if (reachability == Reachability::starting) return {text::starting, "circle.dashed", Tint::orange};
  return {text::notListening, "exclamationmark.triangle.fill", Tint::orange};
}

// While the listener is starting, the badge says so but the sentence stays the one for granted
// permissions.
std::string_view RootViewContent::statusSentence(bool ready, Reachability reachability) {
  if (ready && reachability == Reachability::notListening) return text::notListeningSentence;
  return statusSentence(ready);
}

std::string RootViewContent::listenerNotice(AppLanguage language, std::uint16_t port, const std::string& problem) {
  return language.format(text::listenerProblemFormat, {static_cast<unsigned>(port), problem}, MainBundle::shared());
}

std::string RootViewContent::advertiserNotice(AppLanguage language, const std::string& problem) {
  return language.format(text::advertiserProblemFormat, {problem}, MainBundle::shared());
}

std::string RootViewContent::keychainNotice(AppLanguage language, std::string_view problemKey) {
  return MainBundle::message(language, problemKey) + " " + MainBundle::message(language, text::keychainConsequence) +
         " " + MainBundle::message(language, text::keychainRemedy);
}

// A granted permission hides any problem still passed in. A problem of `available` explains
// nothing, so it falls through to the plain settings offer, just like no problem at all.
RootViewContent::PermissionCard RootViewContent::permissionCard(
    bool granted, const std::optional<X11ScreenGrabber::Availability>& problem) {
  if (granted) return {"checkmark.circle.fill", Tint::green, text::manage, std::nullopt};
  if (problem && *problem != X11ScreenGrabber::Availability::available) {
    return {"exclamationmark.circle", Tint::orange,
            ScreenCaptureProblem::settingsCanHelp(*problem) ? std::optional<std::string_view>(text::openSettings)
                                                            : std::nullopt,
            ScreenCaptureProblem::text(*problem)};
  }
  return {"exclamationmark.circle", Tint::orange, text::openSettings, std::nullopt};
}

// Only an absent value falls back to the system: a stored empty string is returned as it is, and
// interfaceLanguage() then takes it for English.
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

// Compares by content and returns the matched constant, not a view of the caller's status. Waiting
// for the portal counts as a road, not as a problem.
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
