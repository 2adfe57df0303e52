/*
 * Keeps the interface's English texts in one macro list and turns each entry into a named string
 * constant. The list takes another macro as its parameter, so the same entries can be expanded in
 * different ways; here they become declarations. View and model code passes a constant to the
 * language lookup, which searches the translation table by the exact text and falls back to that
 * text. Rewording an entry, even in capitals or punctuation, therefore changes its key, and the
 * translation is found again only when the table's key is changed to match.
 */
#pragma once

#include <span>
#include <string_view>

// Every English text the interface shows or looks up. The English sentence is the key of the
// string tables (Tessary/resources/ja.json); view and model code use these constants, so a test
// can check that each key has a translation with the same placeholders.
//
// X(name, "English text")
#define TESSARY_TEXT_KEYS(X) \
  /* Application, window and menu bar */ \
  X(appName, "Tessary") \
  X(openTessary, "Open Tessary") \
  X(startStreaming, "Start streaming") \
  X(stopStreaming, "Stop streaming") \
  X(quit, "Quit") \
  X(ok, "OK") \
  X(cancel, "Cancel") \
  X(done, "Done") \
  /* Header and permission cards */ \
  X(ready, "Ready") \
  X(finishSetup, "Finish setup") \
  X(permissionsReadySentence, "Permissions are ready. Pair your iPhone by QR code; iCloud is not required for remote access.") \
  X(permissionsNeededSentence, "Allow the required permissions below. Tessary requests only screen sharing and remote-input access.") \
  X(screenRecording, "Screen Recording") \
  X(screenRecordingCaption, "Required to send the primary display.") \
  X(accessibility, "Accessibility") \
  X(accessibilityCaption, "Required for remote mouse and keyboard control.") \
  X(permissionCardHint, "Click a permission card to open the correct System Settings page.") \
  X(setupGuide, "Setup Guide") \
  X(language, "Language") \
  X(setupGuideLinkTitle, "First time? Open the step-by-step guide") \
  X(setupGuideLinkCaption, "From DMG installation to iPhone connection and QR pairing.") \
  X(manage, "Manage") \
  X(openSettings, "Open Settings") \
  /* Why the screen cannot be captured */ \
  X(captureNoDisplay, "Screen sharing needs an X11 display, and none could be opened. Check that DISPLAY names a running X server.") \
  X(captureWaylandSession, "This is a Wayland session: an X11 program cannot see its screen. Sign in with an X11 (Xorg) session to share the screen.") \
  X(captureWaylandWithoutX, "This is a Wayland session without X11 access. Sign in with an X11 (Xorg) session to share the screen.") \
  X(captureUnsupportedFormat, "The display uses a pixel format Tessary cannot read. Use a 24-bit colour depth.") \
  X(captureNoSharedMemory, "The X server offers no shared memory (MIT-SHM), which screen sharing needs. Run Tessary on this computer's own X server with MIT-SHM enabled.") \
  X(captureNoDamage, "The X server lacks the DAMAGE extension, which screen sharing needs to see changes. Enable DAMAGE in the X server.") \
  X(connectionDiagnostics, "Connection Diagnostics") \
  /* Connection diagnostics */ \
  X(internetStatusFormat, "Internet: %@") \
  X(metricsLineFormat, "%@ · sent %@ · received %@") \
  X(countersLineFormat, "Frames %@ · Inputs %@") \
  X(developerEndpointFormat, "Developer endpoint %u") \
  X(testScreenSharing, "Test Screen Sharing") \
  X(stopScreenSharing, "Stop Screen Sharing") \
  /* The road to the screen and input, and why it cannot run */ \
  X(x11Road, "Screen and input run through the X11 display.") \
  X(portalRoad, "Screen and input run through the Wayland desktop portal.") \
  X(portalWaiting, "Waiting for the desktop to allow screen sharing and remote control.") \
  X(roadUnavailablePrefix, "Screen and input cannot run: ") \
  X(noPortalReason, "No screen sharing portal is running on this desktop.") \
  X(portalRefusedReason, "Screen sharing and remote control were not allowed.") \
  X(portalClosedReason, "The desktop ended screen sharing and remote control.") \
  X(portalFailedReason, "The screen sharing portal could not start a session.") \
  X(noPipeWireReason, "PipeWire is not running, so the screen cannot be sent.") \
  X(untypedTextPrefix, "These characters cannot be typed on this desktop's keyboard layout: ") \
  /* Pairing column and QR card */ \
  X(connectYourIPhone, "Connect your iPhone") \
  X(connectedToFormat, "Connected to %@") \
  X(showQRCode, "Show QR code") \
  X(qrPairingNote, "QR pairing and remote access do not require iCloud. Update both the Mac and iPhone apps to use this connection method.") \
  X(iCloudDiscoveryHeading, "Optional: automatic discovery with iCloud") \
  X(iCloudDiscoveryNote, "If both devices use the same iCloud account, this Mac can also appear automatically on your iPhone. You can use QR pairing without automatic discovery.") \
  X(copied, "Copied") \
  X(copyPairingCode, "Copy pairing code") \
  X(preparingQRCode, "Preparing QR code…") \
  X(qrPairingInstructions, "On your iPhone, open Tessary and choose QR pairing. Keep both devices on the same Wi-Fi for the first connection.") \
  X(keepCodePrivate, "Keep this code private. Only scan it with an iPhone you trust.") \
  X(refreshCode, "Refresh code") \
  /* Away Mode card */ \
  X(prepareForAwayAccess, "Prepare for away access") \
  X(prepareForAwayAccessSubtitle, "One step enables launch at login and keeps the display awake while Away Mode is on.") \
  X(awayModeActive, "Away Mode Active") \
  X(awayModeActiveSubtitle, "Auto-lock is temporarily disabled.") \
  X(turnOff, "Turn Off") \
  X(enable, "Enable") \
  X(ends, "Ends") \
  X(eightHours, "8 hours") \
  X(twelveHours, "12 hours") \
  X(tomorrowAtSix, "Tomorrow at 6:00 AM") \
  X(untilTurnedOff, "Until turned off") \
  X(permissions, "Permissions") \
  X(awayMode, "Away Mode") \
  X(startAtLogin, "Start at login") \
  X(approveLoginItem, "Approve Login Item") \
  X(awayModeFootnote, "Away Mode uses Apple's public power-management activity API. It does not unlock an already locked Mac or FileVault; turning it off restores the normal display and sleep policy.") \
  X(endsInMinutesFormat, "Ends in %@m") \
  X(endsInHoursMinutesFormat, "Ends in %@h %@m") \
  X(safetyNoticeTitle, "Away Mode keeps this Mac unlocked") \
  X(safetyNoticeMessage, "While Away Mode is active, this Mac will not lock automatically. Do not use it on a Mac in a public or shared location. Manual lock, logout, restart, and FileVault still require local authentication.") \
  X(enableAwayMode, "Enable Away Mode") \
  X(loginItemUpdateFailedPrefix, "Login item could not be updated: ") \
  X(awayModeSleepFailedPrefix, "Away Mode could not keep this computer awake: ") \
  X(awayModeNotHoldingSubtitle, "Sleep and the screen lock are not held off: this computer may still lock or sleep.") \
  /* Setup guide */ \
  X(beginnerSetupGuide, "Beginner Setup Guide") \
  X(connectYourIPhoneAndMac, "Connect your iPhone and Mac") \
  X(followTheseSteps, "Follow these steps once. After setup, open Tessary on your iPhone and tap Connect.") \
  X(stepNumberFormat, "%lld") \
  X(downloadTheMacApp, "Download the Mac app") \
  X(downloadTheMacAppDetail, "On the official Tessary page, download the DMG file.") \
  X(openTheDMG, "Open the DMG") \
  X(openTheDMGDetail, "Open the downloaded Tessary DMG from Safari or the Downloads folder.") \
  X(dragToApplications, "Drag Tessary to Applications") \
  X(dragToApplicationsDetail, "Drag the Tessary icon onto Applications. If macOS says an older copy exists, choose Replace.") \
  X(launchTessary, "Launch Tessary") \
  X(launchTessaryDetail, "Open Finder > Applications > Tessary. On the first launch, choose Open.") \
  X(allowScreenRecording, "Allow Screen Recording") \
  X(allowScreenRecordingDetail, "Turn on Tessary in System Settings so your Mac screen can be shown on your iPhone.") \
  X(allowAccessibility, "Allow Accessibility") \
  X(allowAccessibilityDetail, "Turn on Tessary so the paired iPhone can control the pointer and keyboard.") \
  X(connectFromYourIPhone, "Connect from your iPhone") \
  X(connectFromYourIPhoneDetail, "On your iPhone, open Tessary and choose QR pairing. Scan the QR code shown on this Mac. If it is hidden, click Show QR code. Keep both devices on the same Wi-Fi for the first connection.") \
  X(allowed, "Allowed") \
  /* What keeps phones from this computer */ \
  X(notListening, "Not listening") \
  X(notListeningSentence, "Phones cannot connect to this computer yet. Tessary keeps trying by itself.") \
  X(listenerProblemFormat, "Not listening on port %u: %@. Another program may be using the port; Tessary tries again by itself.") \
  X(qrCodeAfterListening, "The QR code appears as soon as phones can connect.") \
  X(trayNotListening, "Tessary: not listening for phones") \
  X(advertiserProblemFormat, "Phones cannot find this computer on the local network: DNS-SD is unavailable (%@). Start avahi-daemon, for example with: sudo systemctl enable --now avahi-daemon") \
  X(keychainNoSessionBus, "No D-Bus session bus is running, so no Secret Service can keep this computer's identity.") \
  X(keychainNoSecretService, "No Secret Service (such as gnome-keyring or KWallet) is running on the session bus.") \
  X(keychainLocked, "The default keyring is locked.") \
  X(keychainUnavailable, "The Secret Service did not answer.") \
  X(keychainFileStore, "The keychain folder chosen with TESSARY_KEYCHAIN cannot be read or written.") \
  X(keychainConsequence, "Pairings and this computer's identity will not survive a restart.") \
  X(keychainRemedy, "Install and start a Secret Service provider such as gnome-keyring or KWallet (and unlock it), or set TESSARY_KEYCHAIN=file:<absolute folder> to keep the keys in a private folder; then restart Tessary.") \
  /* Host status texts */ \
  X(starting, "Starting") \
  X(notConfigured, "Not configured") \
  X(checkingICloud, "Checking iCloud…") \
  X(readyToNotify, "Ready to notify") \
  X(readyForSecureConnections, "Ready for secure connections") \
  X(sampleDirectoryStatus, "Mac mini is ready") \
  X(codexAttentionMonitoringReady, "Codex attention monitoring is ready") \
  X(deviceIdentityLoadFailed, "The device identity could not be loaded from Keychain.") \
  X(settingsUnreadablePrefix, "Settings could not be read: ") \
  X(lanHostCouldNotStartPrefix, "LAN host could not start: ") \
  X(failed, "Failed") \
  X(pairYourIPhoneFirst, "Pair your iPhone first") \
  X(iCloudDiscoveryUnavailable, "Optional iCloud discovery is unavailable. Use QR pairing.") \
  X(screenCaptureFailedPrefix, "Screen capture failed: ") \
  X(couldNotCreatePairingToken, "Could not create a secure pairing token.") \
  X(visibleOnYourIPhone, "Visible on your iPhone") \
  X(signInToICloudToFindThisMac, "Sign in to iCloud to find this Mac automatically") \
  X(iCloudDiscoveryWillRetry, "iCloud device discovery will retry automatically") \
  X(listenerSetup, "setup") \
  X(listenerReady, "ready") \
  X(listenerCancelled, "cancelled") \
  X(listenerWaitingPrefix, "waiting(") \
  X(listenerFailedPrefix, "failed(") \
  X(clientWaiting, "Client waiting") \
  X(connectionFailed, "Connection failed") \
  X(connected, "Connected") \
  X(clientDisconnected, "Client disconnected") \
  X(rejectedInvalidEncryptedMessage, "Rejected invalid encrypted message") \
  X(secureVideoSendFailed, "Secure video send failed") \
  X(secureSendFailed, "Secure send failed") \
  /* Agent notification status */ \
  X(ignoredUnsupportedCodexEvent, "Ignored an unsupported Codex event") \
  X(cloudKitSigningRequired, "CloudKit signing is required for iPhone notifications") \
  X(pairAndConnectIPhoneFirst, "Pair and connect an iPhone first") \
  X(sending, "Sending…") \
  X(sentToYourIPhone, "Sent to your iPhone") \
  X(signInToICloudOnThisMac, "Sign in to iCloud on this Mac") \
  X(cloudErrorPrefix, "Cloud error ") \
  X(agentNotificationFailedPrefix, "Agent notification failed: ") \
  /* Internet status and diagnostics */ \
  X(failedPrefix, "Failed: ") \
  X(preparingInternetAccess, "Preparing secure Internet access…") \
  X(turnUnavailable, "TURN unavailable; trying the direct P2P route.") \
  X(internetDirectRouteReady, "Internet access is ready; trying the direct P2P route.") \
  X(internetStateIdle, "idle") \
  X(internetStateSignaling, "signaling") \
  X(internetStateWaitingForPeer, "waitingForPeer") \
  X(internetStateNegotiating, "negotiating") \
  X(internetStateConnected, "connected") \
  X(internetStateReconnecting, "reconnecting") \
  X(internetStateFailed, "failed") \
  X(internetStateStopped, "stopped") \
  X(creatingWebRTCOffer, "Creating a secure WebRTC offer…") \
  X(phoneRequestReceived, "iPhone request received; waiting for its WebRTC offer…") \
  X(webRTCOfferReceived, "WebRTC offer received; creating the Mac answer…") \
  X(webRTCAnswerReceived, "WebRTC answer received; checking the direct P2P route…") \
  X(iceCandidatesExchanged, "ICE candidates exchanged; checking the direct P2P route…") \
  X(webRTCDescriptionFailedPrefix, "WebRTC description failed: ") \
  X(webRTCOfferSent, "WebRTC offer sent; waiting for the Mac…") \
  X(webRTCAnswerSent, "WebRTC answer sent; checking the direct P2P route…") \
  X(internetRouteConnected, "Secure Internet route connected; measuring the selected ICE path…") \
  X(directRouteBlocked, "The direct P2P route was blocked; retrying automatically…") \
  /* Coding-agent panel */ \
  X(codexAgentController, "Codex Agent Controller") \
  X(codexIsNotInstalled, "Codex is not installed") \
  X(startingCodex, "Starting Codex…") \
  X(codexIsReady, "Codex is ready") \
  X(codexIsWorking, "Codex is working") \
  X(waitingForApproval, "Waiting for approval") \
  X(waitingForYourAnswer, "Waiting for your answer") \
  X(completed, "Completed") \
  X(noProjectSelected, "No project selected") \
  X(chooseProject, "Choose Project") \
  X(taskForCodex, "Task for Codex") \
  X(taskPlaceholder, "Example: Run the tests and fix the failing test.") \
  X(approvalRequired, "Approval required") \
  X(riskLow, "Low") \
  X(riskMedium, "Medium") \
  X(riskHigh, "High") \
  X(allowOnce, "Allow once") \
  X(deny, "Deny") \
  X(startCodex, "Start Codex") \
  X(stop, "Stop") \
  X(sessionFormat, "Session %@…") \
  X(codexInformationLine, "Tessary starts Codex locally through its official app-server protocol. No Codex port is opened, and Tessary never logs prompts, command output, tokens, or credentials.") \
  /* Coding-agent details */ \
  X(installCodex, "Install ChatGPT or the Codex CLI on this Mac.") \
  X(startOwnedCodexSession, "Start an Tessary-owned Codex session to receive structured approval notifications.") \
  X(enterTaskForCodex, "Enter a task for Codex.") \
  X(chooseExistingProjectFolder, "Choose an existing project folder.") \
  X(openingCodexAppServer, "Opening the local Codex app-server…") \
  X(codexCouldNotStartPrefix, "Codex could not start: ") \
  X(codexSessionStopped, "Codex session stopped.") \
  X(codexStoppedUnexpectedly, "Codex stopped unexpectedly. Check that Codex is signed in on this Mac.") \
  X(codexWorkingInProject, "Codex is working in the selected project.") \
  X(codexNeedsAnswer, "Codex needs an answer. Open the Mac to continue.") \
  X(codexReportedError, "Codex reported an error. Check that Codex is signed in and try again.") \
  X(codexRejectedSessionRequest, "Codex rejected a session request. Check its sign-in and project permissions.") \
  X(creatingCodexThread, "Creating a secure Codex thread…") \
  X(codexInitializationFailed, "Codex initialization failed.") \
  X(codexReturnedNoThread, "Codex did not return a thread identifier.") \
  X(codexStartingTask, "Codex is starting the task.") \
  X(codexTaskNotSent, "The Codex task could not be sent.") \
  X(codexCouldNotComplete, "Codex could not complete this task.") \
  X(codexTaskStopped, "Codex task was stopped.") \
  X(codexOversizedLine, "Codex sent a message too large to read. It was skipped.") \
  X(codexMenuPrefix, "Codex: ") \
  X(codexCompletedTask, "Codex completed the task.") \
  X(codexRunningCommand, "Codex is running a command.") \
  X(codexEditingFiles, "Codex is editing project files.") \
  X(codexPreparingResponse, "Codex is preparing its response.") \
  X(codexSearchingWeb, "Codex is searching the web.") \
  X(codexWorkingDetail, "Codex is working.") \
  X(codexWaitingForApproval, "Codex is waiting for approval.") \
  X(codexPausedSafely, "Codex paused safely until you allow or deny this action.") \
  X(approvedOnce, "Approved once. Codex is continuing.") \
  X(deniedContinuing, "Denied. Codex is continuing safely.") \
  X(approvalResponseNotSent, "The approval response could not be sent.")

namespace tessary::text {

// X(quit, "Quit") becomes a constant named quit that holds "Quit". The first argument must be a
// valid identifier, unique in this namespace; a repeated name fails to compile, while a repeated
// text under another name does not. Being inline, each constant is one object shared by all
// sources that include the header, and its view stays valid for the whole run because it points at
// a string literal. Case matters in the text: "Connected" and "connected" are separate keys with
// separate translations.
#define TESSARY_DECLARE_TEXT_KEY(name, english) inline constexpr std::string_view name = english;
// The backslashes join the list into one line, so notes inside it need the block form: a line
// comment would swallow the entries after it. Names ending in Format hold placeholders, and a
// translation must keep their positions and types or the English is used. To swap the order in
// "Not listening on port %u: %@", it must number both, as %2$@ and %1$u, since mixing numbered and
// plain ones is invalid. Names ending in Prefix end in a space or an open bracket that belongs to
// the key, so trimming it breaks the lookup.
TESSARY_TEXT_KEYS(TESSARY_DECLARE_TEXT_KEY)
#undef TESSARY_DECLARE_TEXT_KEY

// All keys above, in declaration order (a text used in several places appears once).
std::span<const std::string_view> allKeys();

}  // namespace tessary::text
