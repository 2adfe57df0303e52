#pragma once

#include <string_view>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// Fixed domain-separation labels, used as their ASCII bytes without terminator or
// length prefix. Host and phone must hold identical values; docs/protocol.md lists
// them with test vectors.
struct ProtocolLabels {
  // Pairing handshake and session keys.
  static constexpr std::string_view pairingProof = "tessary-pairing-proof-v001";
  static constexpr std::string_view sessionSalt = "tessary-session-salt-v001";
  static constexpr std::string_view sessionInfo = "tessary-session-v001";
  static constexpr std::string_view hostToClientInfo = "tessary-h2c-v1";  // the host seals, the phone opens
  static constexpr std::string_view clientToHostInfo = "tessary-c2h-v1";  // the phone seals, the host opens

  // Internet signalling.
  static constexpr std::string_view relayBearerSalt = "tessary.relay.bearer.v1";
  static constexpr std::string_view cloudMailbox = "tessary.cloudkit.mailbox.1";

  // Agent attention records.
  static constexpr std::string_view attentionPayloadSalt = "tessary.agent-attention.payload-salt";
  static constexpr std::string_view attentionRouteSalt = "tessary.agent-attention.route-salt";
  static constexpr std::string_view attentionRecipient = "tessary.agent-attention.rcpt";
  static constexpr std::string_view attentionSealing = "tessary.agent-attention.aad.1";

  static Bytes bytes(std::string_view label) { return Bytes(label.begin(), label.end()); }
};

static_assert(ProtocolLabels::pairingProof.size() == 26);
static_assert(ProtocolLabels::sessionSalt.size() == 25);
static_assert(ProtocolLabels::sessionInfo.size() == 20);
static_assert(ProtocolLabels::hostToClientInfo.size() == 14);
static_assert(ProtocolLabels::clientToHostInfo.size() == 14);
static_assert(ProtocolLabels::hostToClientInfo != ProtocolLabels::clientToHostInfo);
static_assert(ProtocolLabels::relayBearerSalt.size() == 23);
static_assert(ProtocolLabels::cloudMailbox.size() == 26);
static_assert(ProtocolLabels::attentionPayloadSalt.size() == 36);
static_assert(ProtocolLabels::attentionRouteSalt.size() == 34);
static_assert(ProtocolLabels::attentionRecipient.size() == 28);
static_assert(ProtocolLabels::attentionSealing.size() == 29);

}  // namespace tessary
