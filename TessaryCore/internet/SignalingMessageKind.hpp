/*
 * Lists the kinds of message a signalling envelope can carry and maps each to the text used in its
 * coded form.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

enum class SignalingMessageKind {
  hostPresence,
  connectRequest,
  sessionOffer,
  sessionAnswer,
  iceCandidate,
  iceRestart,
  sessionClose,
  keyFrameRequest,
};
// Both ends have to agree on these strings, so renaming one makes envelopes of that kind
// unreadable to a peer that still uses the old text.
TESSARY_STRING_ENUM(SignalingMessageKind, {SignalingMessageKind::hostPresence, "hostPresence"},
                    {SignalingMessageKind::connectRequest, "connectRequest"},
                    {SignalingMessageKind::sessionOffer, "sessionOffer"},
                    {SignalingMessageKind::sessionAnswer, "sessionAnswer"},
                    {SignalingMessageKind::iceCandidate, "iceCandidate"},
                    {SignalingMessageKind::iceRestart, "iceRestart"},
                    {SignalingMessageKind::sessionClose, "sessionClose"},
                    {SignalingMessageKind::keyFrameRequest, "keyFrameRequest"});

}  // namespace tessary
