/*
 * Carries the user's decision on a request to and from an object with two named fields, both
 * required when decoding.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/ApprovalDecision.hpp"

namespace tessary {

// The answer to one ApprovalRequest, named by its id.
struct ApprovalResponse {
  UUID requestID;
  // A response built without a decision denies; a decoded one takes its decision from the message
  // and never from this default.
  ApprovalDecision decision = ApprovalDecision::deny;

  bool operator==(const ApprovalResponse&) const = default;

  void encode(coding::ObjectEncoder& out) const {
    out("requestID", requestID);
    out("decision", decision);
  }
  static ApprovalResponse decode(const coding::ObjectDecoder& in) {
    return ApprovalResponse{in.required<UUID>("requestID"), in.required<ApprovalDecision>("decision")};
  }
};

}  // namespace tessary
