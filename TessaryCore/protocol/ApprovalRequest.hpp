/*
 * Carries one approval request between its in-memory form and an object with named fields.
 * `encode` and `decode` must use the same field names, and the request's `id` is what an
 * ApprovalResponse refers back to.
 */
#pragma once

#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/RiskLevel.hpp"

namespace tessary {

// An agent's request for the user's approval of a command.
struct ApprovalRequest {
  UUID id;
  std::string agentName;
  std::string command;
  std::string summary;
  RiskLevel risk = RiskLevel::low;
  Date createdAt;

  bool operator==(const ApprovalRequest&) const = default;

  void encode(coding::ObjectEncoder& out) const {
    out("id", id);
    out("agentName", agentName);
    out("command", command);
    out("summary", summary);
    out("risk", risk);
    out("createdAt", createdAt);
  }
  // The values fill the struct by position, so their order must match the field declarations.
  // Swapping `command` and `summary`, both strings, would still compile and mix them up.
  static ApprovalRequest decode(const coding::ObjectDecoder& in) {
    return ApprovalRequest{in.required<UUID>("id"),          in.required<std::string>("agentName"),
                           in.required<std::string>("command"), in.required<std::string>("summary"),
                           in.required<RiskLevel>("risk"),   in.required<Date>("createdAt")};
  }
};

}  // namespace tessary
