/*
 * Lists the states of a phone's connection and ties each to the text that stands for it in coded
 * data.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// A phone's connection state towards a host; whoever holds it sets it.
enum class TrellinConnectionState { idle, discovering, connecting, pairing, connected, reconnecting, disconnected, failed };
// Each text equals its case name. A case added to the enum needs its own pair here, and changing a
// text changes the coded form.
TESSARY_STRING_ENUM(TrellinConnectionState, {TrellinConnectionState::idle, "idle"},
                    {TrellinConnectionState::discovering, "discovering"},
                    {TrellinConnectionState::connecting, "connecting"}, {TrellinConnectionState::pairing, "pairing"},
                    {TrellinConnectionState::connected, "connected"},
                    {TrellinConnectionState::reconnecting, "reconnecting"},
                    {TrellinConnectionState::disconnected, "disconnected"}, {TrellinConnectionState::failed, "failed"});

}  // namespace tessary
