#pragma once

// Fixed ASCII labels that bind keys and sealed records to their use. They must be the
// same on host and phone; docs/protocol.md lists them with test vectors.

#include <string_view>

namespace tessary::labels {

inline constexpr std::string_view pairingProof = "tessary-pairing-proof-v001";
inline constexpr std::string_view sessionSalt = "tessary-session-salt-v001";
inline constexpr std::string_view sessionInfo = "tessary-session-v001";
inline constexpr std::string_view hostToClientInfo = "tessary-h2c-v1";
inline constexpr std::string_view clientToHostInfo = "tessary-c2h-v1";
inline constexpr std::string_view relayBearerSalt = "tessary.relay.bearer.v1";
inline constexpr std::string_view cloudMailbox = "tessary.cloudkit.mailbox.1";
inline constexpr std::string_view attentionPayloadSalt = "tessary.agent-attention.payload-salt";
inline constexpr std::string_view attentionRouteSalt = "tessary.agent-attention.route-salt";
inline constexpr std::string_view attentionRecipient = "tessary.agent-attention.rcpt";
inline constexpr std::string_view attentionSealing = "tessary.agent-attention.aad.1";

static_assert(pairingProof.size() == 26 && sessionSalt.size() == 25 && sessionInfo.size() == 20);
static_assert(hostToClientInfo.size() == 14 && clientToHostInfo.size() == 14);
static_assert(relayBearerSalt.size() == 23 && cloudMailbox.size() == 26);
static_assert(attentionPayloadSalt.size() == 36 && attentionRouteSalt.size() == 34);
static_assert(attentionRecipient.size() == 28 && attentionSealing.size() == 29);

}  // namespace tessary::labels
