#pragma once

#include <string_view>

namespace tessary::settings_keys {

// The user settings of the host, as stored in the settings file.
inline constexpr std::string_view appLanguage = "app-language";
inline constexpr std::string_view onboardingLanguageSelected = "onboarding-language-selected";
inline constexpr std::string_view stayAvailableEnabled = "stay-available-enabled";
inline constexpr std::string_view awayModeDuration = "away-mode-duration";
inline constexpr std::string_view awayModeEndsAt = "away-mode-ends-at";
inline constexpr std::string_view awayModeSafetyNoticeAcknowledged = "away-mode-safety-notice-acknowledged";
inline constexpr std::string_view codexAgentProjectPath = "codex-agent-project-path";
inline constexpr std::string_view icloudContainerIdentifiers = "icloud-container-identifiers";
// The relay service's "https" base address, and a "stun:host:port" in place of the relay host's STUN server.
inline constexpr std::string_view relayBaseURL = "relay-base-url";
inline constexpr std::string_view stunServer = "stun-server";
// The desktop portal's token for restarting the remote desktop session without asking.
inline constexpr std::string_view portalRestoreToken = "portal-restore-token";

}  // namespace tessary::settings_keys
