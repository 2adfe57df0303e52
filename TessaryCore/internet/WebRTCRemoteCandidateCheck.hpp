#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::remotecandidate {

// The stack takes any candidate text without complaint, so every remote candidate is
// checked here first: "candidate:" (optionally "a=candidate:"), foundation, component
// 1-256, udp or tcp, a 32-bit priority, an IP address or host name, a port of at most
// 65535, "typ" and one of host, srflx, prflx, relay, then name-value pairs.
bool isWellFormedCandidateLine(std::string_view line);

// The line as the stack's "candidate:" attribute (without a leading "a=", trimmed).
std::string candidateAttribute(std::string_view line);

// The mid of each m= section of an SDP text, in order (none for a section without one).
std::vector<std::optional<std::string>> mediaSections(std::string_view sdp);

// The m-line a candidate belongs to: the section of its mid when it names one (an
// unknown mid gives none), else its index when that is in range.
std::optional<int> mediaLineIndexFor(const std::vector<std::optional<std::string>>& sections,
                                     const std::optional<std::string>& mid, int mediaLineIndex);

}  // namespace tessary::remotecandidate
