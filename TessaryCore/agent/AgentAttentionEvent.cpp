/*
 * Builds, checks and serialises one attention event. make and decode only fill the fields;
 * validate is the separate step that enforces the limits, and the codec runs it before sealing and
 * after opening. encode and decode share their key names, so a change to one needs the same change
 * in the other.
 */
#include "TessaryCore/agent/AgentAttentionEvent.hpp"

#include "TessaryCore/agent/WhitespaceTrimming.hpp"

namespace tessary {
namespace {

// Dates travel as milliseconds in a double; a round trip may move them by far less
// than a microsecond, which must not turn an event at an exact limit invalid.
constexpr double kDateTolerance = 1e-6;

[[noreturn]] void malformed() { throw Error<AgentAttentionError>(AgentAttentionError::malformedEvent); }

}  // namespace

// Without expiresAt the event gets maximumLifetime from createdAt, the longest span validate
// accepts. Nothing is checked here, so a blank name or a past expiry comes to light only in
// validate.
AgentAttentionEvent AgentAttentionEvent::make(UUID id, UUID hostID, std::string hostName, std::string agentName,
                                              std::optional<std::string> agentSessionID, AgentAttentionKind kind,
                                              std::string summary, std::optional<std::string> command,
                                              RiskLevel risk, Date createdAt, std::optional<Date> expiresAt) {
  // The values are matched to the fields by position. Swapping two of one type, such as id and
  // hostID, would still compile.
  return AgentAttentionEvent{id,
                             hostID,
                             std::move(hostName),
                             std::move(agentName),
                             std::move(agentSessionID),
                             kind,
                             std::move(summary),
                             std::move(command),
                             risk,
                             createdAt,
                             expiresAt ? *expiresAt : createdAt.adding(maximumLifetime)};
}

AgentState AgentAttentionEvent::agentState() const {
  switch (kind) {
    case AgentAttentionKind::approval: return AgentState::waitingForApproval;
    case AgentAttentionKind::input:
    // A login is also something the user has to supply, so it shares the state of input.
    case AgentAttentionKind::login: return AgentState::waitingForInput;
    case AgentAttentionKind::completed: return AgentState::completed;
    case AgentAttentionKind::failed: return AgentState::failed;
  }
  // Only a value outside the enumerators gets here, and it counts as a failure.
  return AgentState::failed;
}

// Throws the same malformedEvent for each broken rule, so the caller cannot tell which one it was.
// The time is a parameter, so one event can pass now and fail later.
void AgentAttentionEvent::validate(Date now) const {
  // These three need something other than whitespace. The session ID and command may be absent or
  // blank.
  for (const std::string* text : {&hostName, &agentName, &summary})
    if (trimmingWhitespaceAndNewlines(*text).empty()) malformed();
  // An absent text counts as 0 bytes. The limits are in bytes, not characters: a Japanese
  // character usually takes three in UTF-8.
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  if (hostName.size() > maximumTextBytes || agentName.size() > maximumTextBytes ||
      size(agentSessionID) > maximumTextBytes || summary.size() > maximumTextBytes ||
      size(command) > maximumTextBytes)
    malformed();
  // A sender's clock may run ahead by the allowed skew. There is no direct limit on age, but the
  // two expiry checks below together reject an event created longer ago than maximumLifetime, give
  // or take the tolerance.
  if (createdAt.timeIntervalSince(now) > maximumClockSkew + kDateTolerance) malformed();
  // No tolerance applies here: an event that expires exactly at now is already invalid.
  if (!(expiresAt > now)) malformed();
  // The tolerance is one microsecond: a lifetime 0.5 microseconds over the limit passes, one 2
  // microseconds over does not.
  if (expiresAt.timeIntervalSince(createdAt) > maximumLifetime + kDateTolerance) malformed();
}

void AgentAttentionEvent::encode(coding::ObjectEncoder& out) const {
  out("id", id);
  out("hostID", hostID);
  out("hostName", hostName);
  out("agentName", agentName);
  out("agentSessionID", agentSessionID);
  out("kind", kind);
  out("summary", summary);
  out("command", command);
  out("risk", risk);
  out("createdAt", createdAt);
  out("expiresAt", expiresAt);
}

// Only agentSessionID and command are read as optional. The limits are not applied here, so
// validate a decoded event before using it.
AgentAttentionEvent AgentAttentionEvent::decode(const coding::ObjectDecoder& in) {
  return AgentAttentionEvent{in.required<UUID>("id"),
                             in.required<UUID>("hostID"),
                             in.required<std::string>("hostName"),
                             in.required<std::string>("agentName"),
                             in.optional<std::string>("agentSessionID"),
                             in.required<AgentAttentionKind>("kind"),
                             in.required<std::string>("summary"),
                             in.optional<std::string>("command"),
                             in.required<RiskLevel>("risk"),
                             in.required<Date>("createdAt"),
                             in.required<Date>("expiresAt")};
}

}  // namespace tessary
