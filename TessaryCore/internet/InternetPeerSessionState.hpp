/*
 * Defines the states an Internet peer session can be in and ties each to a fixed text name for
 * code that needs it as a string.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The Internet session's state as the window shows it (by its raw name).
enum class InternetPeerSessionState { idle, signaling, waitingForPeer, negotiating, connected, reconnecting, failed, stopped };
// The pairs are written by hand, so an enumerator added to the enum needs its own entry here.
TESSARY_STRING_ENUM(InternetPeerSessionState, {InternetPeerSessionState::idle, "idle"},
                    {InternetPeerSessionState::signaling, "signaling"},
                    {InternetPeerSessionState::waitingForPeer, "waitingForPeer"},
                    {InternetPeerSessionState::negotiating, "negotiating"},
                    {InternetPeerSessionState::connected, "connected"},
                    {InternetPeerSessionState::reconnecting, "reconnecting"},
                    {InternetPeerSessionState::failed, "failed"}, {InternetPeerSessionState::stopped, "stopped"});

}  // namespace tessary
