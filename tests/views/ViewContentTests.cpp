// The decisions of the views, without widgets.
#include <gtest/gtest.h>

#include <limits>

#include "Tessary/views/AwayModeCardContent.hpp"
#include "Tessary/views/DiagnosticsContent.hpp"
#include "Tessary/views/MenuBarContent.hpp"
#include "Tessary/views/PairingCardContent.hpp"
#include "Tessary/session/ScreenCaptureProblem.hpp"
#include "Tessary/views/RootViewContent.hpp"
#include "Tessary/views/SetupGuideContent.hpp"
#include "Tessary/views/SymbolImage.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {
namespace {

const AppLanguage en = AppLanguage::english;
const AppLanguage ja = AppLanguage::japanese;

// Kilobytes are shown as whole numbers and larger units with one decimal when it is not zero: 1536
// bytes are 1.5 KB and read "2 KB", while 1536 * 1024 bytes read "1.5 MB". Gigabytes are the
// largest unit, so the largest signed value, just under 2^63 bytes, is divided by 2^30 and reads
// 8589934592 GB.
TEST(DiagnosticsContent, ByteCountsUseKilobytesAtLeastAndStepBy1024) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 KB"},
      {1, "0 KB"},
      {1536, "2 KB"},
      {1023 * 1024, "1023 KB"},
      {1024 * 1024 - 1, "1 MB"},  // rounds up into the next unit, never "1024 KB"
      {1024 * 1024, "1 MB"},
      {1536 * 1024, "1.5 MB"},
      {std::uint64_t(1024) * 1024 * 1024, "1 GB"},
      {std::uint64_t(5) * 1024 * 1024 * 1024 + 512 * 1024 * 1024, "5.5 GB"},
      // Past the signed range the count is shown as the largest signed value.
      {std::numeric_limits<std::uint64_t>::max(), "8589934592 GB"},
      {std::uint64_t(std::numeric_limits<std::int64_t>::max()), "8589934592 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiagnosticsContent::formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(DiagnosticsContent, RowsFormatTheModelValues) {
  // A relayed route is labelled TURN with the protocol in capitals, so "udp" becomes "TURN/UDP",
  // and its orange tint sets it apart from a direct route.
  WebRTCConnectionMetrics relay;
  relay.route = WebRTCConnectionRoute::relay;
  relay.transportProtocol = "udp";
  relay.bytesSent = 1536;
  relay.bytesReceived = 0;
  EXPECT_EQ(DiagnosticsContent::metricsLine(en, relay), "TURN/UDP · sent 2 KB · received 0 KB");
  EXPECT_EQ(DiagnosticsContent::metricsTint(relay), Tint::orange);
  // The protocol is left unset here, and the direct route reads "P2P" with nothing after it.
  WebRTCConnectionMetrics direct;
  direct.route = WebRTCConnectionRoute::direct;
  EXPECT_EQ(DiagnosticsContent::metricsLine(en, direct), "P2P · sent 0 KB · received 0 KB");
  EXPECT_EQ(DiagnosticsContent::metricsTint(direct), Tint::secondary);
  // The route label is never translated.
  EXPECT_NE(DiagnosticsContent::metricsLine(ja, relay).find("TURN/UDP"), std::string::npos);

  // Counts are printed without digit grouping, and a negative count keeps its sign and is not
  // raised to zero.
  EXPECT_EQ(DiagnosticsContent::countersLine(en, 1234567, -3), "Frames 1234567 · Inputs -3");
  EXPECT_EQ(DiagnosticsContent::internetStatusText(en, "connected"), "Internet: connected");
  EXPECT_NE(DiagnosticsContent::internetStatusText(ja, "connected"), "Internet: connected");
  // A fixed prefix is translated; the description after it stays as it is.
  const auto failed = DiagnosticsContent::internetStatusText(ja, "Failed: no relay");
  // The Japanese prefix must be followed directly by the untouched description, and the next line
  // makes sure the English prefix does not remain beside it.
  EXPECT_NE(failed.find(ja.localizedString(text::failedPrefix, MainBundle::shared()) + "no relay"), std::string::npos);
  EXPECT_EQ(failed.find("Failed: "), std::string::npos);
  // Only the state word before the parenthesis is translated; the parenthesis and the system's
  // text inside it are kept.
  EXPECT_EQ(DiagnosticsContent::listenerStatusText(ja, "waiting(Network is down)"), "待機中(Network is down)");
  EXPECT_EQ(DiagnosticsContent::listenerStatusText(ja, "ready"), "受付中");
  EXPECT_EQ(DiagnosticsContent::listenerStatusText(en, "ready"), "ready");
  // A status that is not recognised is passed through unchanged, so new wording still reaches the
  // user, if untranslated.
  EXPECT_EQ(DiagnosticsContent::listenerStatusText(ja, "Somebody's own words"), "Somebody's own words");
  EXPECT_EQ(DiagnosticsContent::developerEndpointLine(en, 49220), "Developer endpoint 49220");
  EXPECT_EQ(DiagnosticsContent::testButtonTitle(en, false), "Test Screen Sharing");
  EXPECT_EQ(DiagnosticsContent::testButtonTitle(en, true), "Stop Screen Sharing");
}

// The argument is compared whole and with its case, so neither "--Developer-Tools" nor
// "--developer-tools=1" counts. The last row shows that it need not come first among the options.
TEST(DiagnosticsContent, DeveloperEndpointNeedsTheExactArgument) {
  struct Case {
    std::vector<std::string> arguments;
    bool shown;
  } cases[] = {
      {{"tessary-host"}, false},
      {{"tessary-host", "--developer-tools"}, true},
      {{"tessary-host", "--Developer-Tools"}, false},
      {{"tessary-host", "--developer-tools=1"}, false},
      {{"tessary-host", "--design-preview", "--developer-tools"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiagnosticsContent::showsDeveloperEndpoint(c.arguments), c.shown) << c.arguments.back();
}

// The choice takes two steps. languageCode takes the stored code if there is one and the system's
// otherwise; interfaceLanguage then reads exactly "ja" as Japanese and the other codes here as
// English. Stored "fr" on a Japanese system therefore gives English, because the stored code wins
// before it is interpreted.
TEST(RootViewContent, LanguageFollowsTheStoredCodeExactly) {
  struct Case {
    // Empty means that no language was stored, which is the case where the system's code decides.
    std::optional<std::string> stored;
    const char* systemCode;
    AppLanguage language;
    const char* menuLabel;
  } cases[] = {
      {std::nullopt, "ja", ja, "Language / 言語: 日本語"},
      {std::nullopt, "en", en, "Language / 言語: English"},
      {"ja", "en", ja, "Language / 言語: 日本語"},
      {"en", "ja", en, "Language / 言語: English"},
      {"fr", "ja", en, "Language / 言語: English"},
      {"JA", "en", en, "Language / 言語: English"},
      {"ja-JP", "en", en, "Language / 言語: English"},
  };
  for (const auto& c : cases) {
    std::string code = RootViewContent::languageCode(c.stored, c.systemCode);
    EXPECT_EQ(RootViewContent::interfaceLanguage(code), c.language) << code;
    // The menu label is made from the same code as the interface language, so the two cannot
    // disagree for a row.
    EXPECT_EQ(RootViewContent::languageMenuLabel(code), c.menuLabel) << code;
  }
}

TEST(RootViewContent, PermissionStatesChooseBadgeSentenceAndCards) {
  EXPECT_EQ(RootViewContent::statusBadge(true), (RootViewContent::Badge{"Ready", "checkmark.circle.fill", Tint::green}));
  EXPECT_EQ(RootViewContent::statusBadge(false), (RootViewContent::Badge{"Finish setup", "circle.dashed", Tint::orange}));
  EXPECT_EQ(RootViewContent::statusSentence(true), text::permissionsReadySentence);
  EXPECT_EQ(RootViewContent::statusSentence(false), text::permissionsNeededSentence);
  // The last field names a cause that settings cannot change. It is empty here, so the card offers
  // its action text.
  EXPECT_EQ(RootViewContent::permissionCard(true),
            (RootViewContent::PermissionCard{"checkmark.circle.fill", Tint::green, "Manage", std::nullopt}));
  EXPECT_EQ(RootViewContent::permissionCard(false),
            (RootViewContent::PermissionCard{"exclamationmark.circle", Tint::orange, "Open Settings", std::nullopt}));
  // A cause no settings page could change: the card names it and offers no settings.
  using A = X11ScreenGrabber::Availability;
  // Pairs each capture obstacle with the text key that explains it. A new obstacle needs a row
  // here, and its key a Japanese text, for the loop below to cover it.
  const std::pair<A, std::string_view> causes[] = {
      {A::noDisplay, text::captureNoDisplay},           {A::waylandSession, text::captureWaylandSession},
      {A::unsupported, text::captureUnsupportedFormat}, {A::noSharedMemory, text::captureNoSharedMemory},
      {A::noDamage, text::captureNoDamage},             {A::waylandWithoutX, text::captureWaylandWithoutX},
  };
  for (const auto& [cause, key] : causes) {
    // With a cause given, the third field, the action text, is empty and the fourth carries the
    // explanation: a card shows one or the other.
    EXPECT_EQ(RootViewContent::permissionCard(false, cause),
              (RootViewContent::PermissionCard{"exclamationmark.circle", Tint::orange, std::nullopt, key}));
    // Keys are the English texts, so a result equal to the key would mean that the Japanese entry
    // is missing.
    EXPECT_NE(MainBundle::localized(ja, key).toStdString(), std::string(key)) << key;
    // Turning the cause into a capture error and back to text must give the same key, so the card
    // and a failed capture explain the cause in the same words.
    EXPECT_EQ(ScreenCaptureProblem::text(ScreenCaptureProblem::error(cause)), key);
  }
  // A granted permission takes precedence: the card reads "Manage" even when a cause is passed
  // along.
  EXPECT_EQ(RootViewContent::permissionCard(true, A::noDamage).trailingText, "Manage");
  EXPECT_EQ(RootViewContent::errorAlertMessage(en, std::nullopt), "");
  // The error goes through as it is, neither translated nor escaped, even in Japanese. Showing it
  // literally is left to the widget's plain text format.
  EXPECT_EQ(RootViewContent::errorAlertMessage(ja, std::string("<b>x</b>")), "<b>x</b>");
}

// A missing permission decides the badge and the sentence before reachability is considered, so
// both rows without permissions read "Finish setup". The pairing code depends on reachability
// alone: it shows in the fourth row, although permissions are missing, and stays hidden while the
// host is still starting.
TEST(RootViewContent, OnlyAListeningHostReadsReadyAndShowsItsCode) {
  using R = RootViewContent::Reachability;
  using Badge = RootViewContent::Badge;
  struct Case {
    bool permissions;
    R reachability;
    Badge badge;
    std::string_view sentence;
    bool showsCode;
  };
  const Case cases[] = {
      {true, R::listening, {"Ready", "checkmark.circle.fill", Tint::green}, text::permissionsReadySentence, true},
      {true, R::starting, {"Starting", "circle.dashed", Tint::orange}, text::permissionsReadySentence, false},
      {true, R::notListening, {"Not listening", "exclamationmark.triangle.fill", Tint::orange},
       text::notListeningSentence, false},
      {false, R::listening, {"Finish setup", "circle.dashed", Tint::orange}, text::permissionsNeededSentence, true},
      {false, R::notListening, {"Finish setup", "circle.dashed", Tint::orange}, text::permissionsNeededSentence, false},
  };
  for (const auto& c : cases) {
    // Gives the row number for failure messages. It works because c is a reference into the array;
    // a copy would have an unrelated address.
    const int index = static_cast<int>(&c - cases);
    EXPECT_EQ(RootViewContent::statusBadge(c.permissions, c.reachability), c.badge) << index;
    EXPECT_EQ(RootViewContent::statusSentence(c.permissions, c.reachability), c.sentence) << index;
    EXPECT_EQ(RootViewContent::showsPairingCode(c.reachability), c.showsCode) << index;
  }
  // The notices carry the port and the system's own words, in both languages.
  for (AppLanguage language : {en, ja}) {
    // The port and the system's message are inserted into the translated sentence, so they must
    // appear unchanged in both languages.
    const std::string listener = RootViewContent::listenerNotice(language, 49220, "Address already in use");
    EXPECT_NE(listener.find("49220"), std::string::npos) << listener;
    EXPECT_NE(listener.find("Address already in use"), std::string::npos) << listener;
    const std::string advertiser = RootViewContent::advertiserNotice(language, "Daemon not running");
    EXPECT_NE(advertiser.find("Daemon not running"), std::string::npos) << advertiser;
    EXPECT_NE(advertiser.find("avahi-daemon"), std::string::npos) << advertiser;
    const std::string keychain = RootViewContent::keychainNotice(language, text::keychainNoSecretService);
    // Setting names, package names and the like have to be typed exactly, so a translation must
    // leave them as they are.
    EXPECT_NE(keychain.find("TESSARY_KEYCHAIN=file:"), std::string::npos) << keychain;
    EXPECT_NE(keychain.find("gnome-keyring"), std::string::npos) << keychain;
  }
  // The loop above would also pass if both languages used the same sentence, so the texts are
  // compared with each other here.
  EXPECT_NE(RootViewContent::listenerNotice(ja, 49220, "x"), RootViewContent::listenerNotice(en, 49220, "x"));
  EXPECT_NE(RootViewContent::keychainNotice(ja, text::keychainLocked),
            RootViewContent::keychainNotice(en, text::keychainLocked));
}

TEST(RootViewContent, DesktopRoadLineNamesTheRoadOrWhyNoneRuns) {
  using Line = RootViewContent::DesktopRoadLine;
  // The flag is true when the status is a reason why no road runs, and false for a running road or
  // one still waiting. A status that is not known, the empty one included, gives an empty line, so
  // stray text is not shown.
  const std::pair<std::string_view, Line> cases[] = {
      {text::x11Road, {false, text::x11Road}},
      {text::portalRoad, {false, text::portalRoad}},
      {text::portalWaiting, {false, text::portalWaiting}},
      {text::noPortalReason, {true, text::noPortalReason}},
      {text::portalRefusedReason, {true, text::portalRefusedReason}},
      {text::portalClosedReason, {true, text::portalClosedReason}},
      {text::portalFailedReason, {true, text::portalFailedReason}},
      {text::noPipeWireReason, {true, text::noPipeWireReason}},
      {"something else", {false, {}}},
      {"", {false, {}}},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(RootViewContent::desktopRoadLine(status), line) << status;
  // Both languages: the prefix and every reason have a Japanese text.
  for (auto key : {text::roadUnavailablePrefix, text::portalRefusedReason, text::noPipeWireReason, text::portalRoad})
    EXPECT_NE(MainBundle::localized(AppLanguage::japanese, key), MainBundle::localized(AppLanguage::english, key))
        << key;
}

TEST(AwayModeCardContent, CountdownTexts) {
  using R = MacAvailabilityController::RemainingTime;
  // remaining holds hours and minutes. When it is empty, the duration decides: a timed one gives
  // no text at all, while untilTurnedOff gives its fixed sentence. An hour part of zero is
  // dropped, so 0h 45m reads "Ends in 45m".
  struct Case {
    AwayModeDuration duration;
    std::optional<R> remaining;
    std::optional<std::string> text;
  } cases[] = {
      {AwayModeDuration::twelveHours, R{2, 5}, "Ends in 2h 5m"},
      {AwayModeDuration::eightHours, R{0, 45}, "Ends in 45m"},
      {AwayModeDuration::eightHours, R{0, 0}, "Ends in 0m"},
      {AwayModeDuration::nextMorning, R{11, 59}, "Ends in 11h 59m"},
      {AwayModeDuration::twelveHours, std::nullopt, std::nullopt},
      {AwayModeDuration::untilTurnedOff, std::nullopt, "Until turned off"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AwayModeCardContent::countdownText(en, c.duration, c.remaining), c.text)
        << c.text.value_or("none");
  EXPECT_NE(AwayModeCardContent::countdownText(ja, AwayModeDuration::twelveHours, R{2, 5}), "Ends in 2h 5m");
}

TEST(AwayModeCardContent, ShieldIsGreenOnlyWhenEverythingIsReady) {
  using S = AwayModeCardContent::Symbol;
  // The header takes three conditions and needs all of them; the lines below clear one at a time,
  // and each is enough to turn the shield orange.
  EXPECT_EQ(AwayModeCardContent::headerSymbol(true, true, true), (S{"checkmark.shield.fill", Tint::green}));
  EXPECT_EQ(AwayModeCardContent::headerSymbol(false, true, true), (S{"shield.lefthalf.filled", Tint::orange}));
  EXPECT_EQ(AwayModeCardContent::headerSymbol(true, false, true), (S{"shield.lefthalf.filled", Tint::orange}));
  // On, but no inhibitor taken: the card must not claim the computer is kept awake.
  EXPECT_EQ(AwayModeCardContent::headerSymbol(true, true, false), (S{"shield.lefthalf.filled", Tint::orange}));
  EXPECT_EQ(AwayModeCardContent::subtitle(true, true), text::awayModeActiveSubtitle);
  // Away Mode is on but nothing holds the computer awake, so the subtitle has to say so and agree
  // with the orange shield. When the mode is off, the ordinary invitation is shown instead.
  EXPECT_EQ(AwayModeCardContent::subtitle(true, false), text::awayModeNotHoldingSubtitle);
  EXPECT_EQ(AwayModeCardContent::subtitle(false, false), text::prepareForAwayAccessSubtitle);
  EXPECT_TRUE(AwayModeCardContent::showsApproveLoginItem(MacAvailabilityController::LoginItemState::requiresApproval));
  EXPECT_FALSE(AwayModeCardContent::showsApproveLoginItem(MacAvailabilityController::LoginItemState::enabled));
}

TEST(SetupGuideContent, PermissionStepsFollowTheirFlags) {
  // The two flags work independently: each changes its own step to a green checkmark and leaves
  // the other alone.
  struct Case {
    bool screen, accessibility;
    const char* step5Symbol;
    Tint step5Tint;
    const char* step6Symbol;
    Tint step6Tint;
  } cases[] = {
      {false, false, "rectangle.inset.filled.and.person.filled", Tint::orange, "accessibility", Tint::orange},
      {true, false, "checkmark.circle.fill", Tint::green, "accessibility", Tint::orange},
      {false, true, "rectangle.inset.filled.and.person.filled", Tint::orange, "checkmark.circle.fill", Tint::green},
      {true, true, "checkmark.circle.fill", Tint::green, "checkmark.circle.fill", Tint::green},
  };
  for (const auto& c : cases) {
    auto steps = SetupGuideContent::steps(c.screen, c.accessibility);
    // Steps are numbered from 1 but indexed from 0, so steps[4] below is step 5, screen recording,
    // and steps[5] is step 6, accessibility.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(steps[i].number, i + 1);
    EXPECT_EQ(steps[4].symbol, c.step5Symbol);
    EXPECT_EQ(steps[4].tint, c.step5Tint);
    EXPECT_EQ(steps[5].symbol, c.step6Symbol);
    EXPECT_EQ(steps[5].tint, c.step6Tint);
    int buttons = 0;
    // Each comparison adds 1 or 0. The total stays 2 in all four rows, so a granted step keeps its
    // permission and with it its button, which then reads "Allowed".
    for (const auto& step : steps) buttons += step.permission != SetupGuideContent::Permission::none;
    EXPECT_EQ(buttons, 2);
  }
  EXPECT_EQ(SetupGuideContent::permissionButton(true), (SetupGuideContent::PermissionButton{"Allowed", Tint::gray}));
  EXPECT_EQ(SetupGuideContent::permissionButton(false),
            (SetupGuideContent::PermissionButton{"Open Settings", Tint::blue}));
}

TEST(MenuBarContent, StreamingChoosesTitleAndSymbol) {
  // The title names what a click will do, so it says "Stop streaming" while streaming is on,
  // whereas the symbol shows the present state.
  EXPECT_EQ(MenuBarContent::streamingTitle(false), "Start streaming");
  EXPECT_EQ(MenuBarContent::streamingTitle(true), "Stop streaming");
  EXPECT_EQ(MenuBarContent::symbol(false), "link");
  EXPECT_EQ(MenuBarContent::symbol(true), "display.and.arrow.down");
}

TEST(PairingCardContent, ConnectedLineKeepsTheNameAsItIs) {
  // Without a phone there is no line at all, as opposed to an empty one, so the caller can hide
  // the row.
  EXPECT_EQ(PairingCardContent::connectedLine(en, std::nullopt), std::nullopt);
  // The phone's name is inserted without escaping. Escaping it here would show up as stray
  // entities, because the label displays plain text.
  EXPECT_EQ(PairingCardContent::connectedLine(en, std::string("<img src=x> iPhone")), "Connected to <img src=x> iPhone");
  EXPECT_EQ(PairingCardContent::pairingLink(std::nullopt), std::nullopt);
  EXPECT_EQ(PairingCardContent::copyButtonTitle(en, true), "Copied");
  EXPECT_EQ(PairingCardContent::copyButtonTitle(en, false), "Copy pairing code");
}

TEST(SymbolImage, EverySymbolTheViewsNameHasItsOwnDrawing) {
  // Starts with symbols written out by name; the rest are collected below from the functions that
  // choose them. The vector holds views and not copies, so the text of a symbol has to outlive the
  // badge, card or step it is read from, as a string literal does.
  std::vector<std::string_view> names{"link", "display.and.arrow.down", "questionmark.circle", "globe", "qrcode",
                                      "figure.walk.circle.fill", "chevron.right", "cursorarrow.click", "network",
                                      "iphone", "iphone.circle.fill", "icloud", "sparkles", "circle", "circle.dashed"};
  // Both flag values are needed to collect both variants: false gives the steps' own symbols and
  // the orange shield, true gives the checkmarks and the green one. Names that occur twice are
  // simply checked twice.
  for (bool flag : {false, true}) {
    names.push_back(RootViewContent::statusBadge(flag).symbol);
    names.push_back(RootViewContent::permissionCard(flag).symbol);
    names.push_back(AwayModeCardContent::headerSymbol(flag, flag, flag).name);
    names.push_back(AwayModeCardContent::readinessSymbol(flag).name);
    for (const auto& step : SetupGuideContent::steps(flag, flag)) names.push_back(step.symbol);
  }
  for (auto name : names) {
    EXPECT_TRUE(SymbolImage::exists(name)) << name;
  }
}

}  // namespace
}  // namespace tessary
