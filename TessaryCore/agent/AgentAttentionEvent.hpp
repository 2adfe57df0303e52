#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/agent/AgentAttentionError.hpp"
#include "TessaryCore/agent/AgentAttentionKind.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/AgentState.hpp"
#include "TessaryCore/protocol/RiskLevel.hpp"

namespace tessary {

// The notification category of attention pushes, set by the phone's subscription.
inline constexpr std::string_view agentAttentionCategoryIdentifier = "TESSARY_AGENT_ATTENTION";
inline constexpr std::string_view agentAttentionOpenMacIdentifier = "TESSARY_OPEN_MAC";

// One notice that the coding agent needs the user, as sealed for the paired phone.
struct AgentAttentionEvent {
  static constexpr double maximumLifetime = 86'400;
  static constexpr std::size_t maximumTextBytes = 2000;
  static constexpr double maximumClockSkew = 30;

  UUID id;
  UUID hostID;
  std::string hostName;
  std::string agentName;
  std::optional<std::string> agentSessionID;
  AgentAttentionKind kind = AgentAttentionKind::approval;
  std::string summary;
  std::optional<std::string> command;
  RiskLevel risk = RiskLevel::low;
  Date createdAt;
  Date expiresAt;

  // Does not validate; without `expiresAt` the event lives maximumLifetime from createdAt.
  static AgentAttentionEvent make(UUID id, UUID hostID, std::string hostName, std::string agentName,
                                  std::optional<std::string> agentSessionID, AgentAttentionKind kind,
                                  std::string summary, std::optional<std::string> command, RiskLevel risk,
                                  Date createdAt, std::optional<Date> expiresAt = std::nullopt);

  // The shared model's state for this notice's kind.
  AgentState agentState() const;

  // Throws Error<AgentAttentionError>(malformedEvent) when a rule is broken; never repairs.
  void validate(Date now) const;

  bool operator==(const AgentAttentionEvent&) const = default;

  void encode(coding::ObjectEncoder& out) const;
  static AgentAttentionEvent decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
