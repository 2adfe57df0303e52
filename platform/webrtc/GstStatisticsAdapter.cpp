/*
 * Walks the reply once, sorting its nested structures by type into pairs, candidates, byte sums
 * and a round-trip time, and builds the report from them afterwards. The two phases stay apart
 * because entries are taken in whatever order the reply has them, so a pair may name a candidate
 * that has not been read yet. The report hangs on one chosen pair: without it the result is empty,
 * even when bytes or candidates were found.
 */
#include "platform/webrtc/GstStatisticsAdapter.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

namespace {

struct Candidate {
  bool local = false;
  Json values = Json::object();
};
struct Pair {
  std::string id;
  std::vector<std::string> candidateIDs;
};

// Copies the string, because the pointer belongs to the structure. A missing field, or one that
// holds no string, gives nullopt.
std::optional<std::string> text(const GstStructure* s, const char* field) {
  const gchar* v = gst_structure_get_string(s, field);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

WebRTCStatisticsReport GstStatisticsAdapter::adapt(const GstStructure* reply, std::uint64_t dataChannelBytesSent,
                                                   std::uint64_t dataChannelBytesReceived) {
  std::optional<std::string> selectedPair;
  std::vector<Pair> pairs;
  std::map<std::string, Candidate> candidates;
  std::vector<std::string> candidateOrder;
  std::uint64_t rtpSent = 0, rtpReceived = 0;
  std::optional<double> roundTrip;

  // A null reply counts as having no fields, so it ends in the empty report.
  const int fields = reply ? gst_structure_n_fields(reply) : 0;
  for (int i = 0; i < fields; ++i) {
    const gchar* name = gst_structure_nth_field_name(reply, static_cast<guint>(i));
    const GValue* value = gst_structure_get_value(reply, name);
    if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* s = gst_value_get_structure(value);
    GstWebRTCStatsType type;
    if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) continue;
    // An entry without an id of its own goes by its field name in the reply.
    const std::string id = text(s, "id").value_or(name);
    switch (type) {
      case GST_WEBRTC_STATS_TRANSPORT:
        // The first transport that names a pair wins; later ones are read only while none has been
        // named.
        if (!selectedPair) selectedPair = text(s, "selected-candidate-pair-id");
        break;
      case GST_WEBRTC_STATS_CANDIDATE_PAIR: {
        Pair p{id, {}};
        // The ids are kept without their keys: which side each belongs to is settled later from
        // the candidate's own entry.
        for (const char* key : {"local-candidate-id", "remote-candidate-id"})
          if (auto c = text(s, key)) p.candidateIDs.push_back(*c);
        pairs.push_back(std::move(p));
        break;
      }
      case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
        Candidate c;
        c.local = type == GST_WEBRTC_STATS_LOCAL_CANDIDATE;
        if (auto v = text(s, "candidate-type")) c.values["candidateType"] = *v;
        if (auto v = text(s, "protocol")) c.values["protocol"] = *v;
        if (auto v = text(s, "relay-protocol")) c.values["relayProtocol"] = *v;
        if (auto v = text(s, "url")) c.values["url"] = *v;
        // A repeated id replaces the earlier values but keeps its first place in the order, so it
        // is reported once.
        if (!candidates.contains(id)) candidateOrder.push_back(id);
        candidates[id] = std::move(c);
        break;
      }
      case GST_WEBRTC_STATS_OUTBOUND_RTP: {
        guint64 bytes = 0;
        // Adds up over the streams: two that sent 1000 and 500 bytes, with 200 on the data
        // channels, give a bytesSent of 1700.
        if (gst_structure_get_uint64(s, "bytes-sent", &bytes)) rtpSent += bytes;
        break;
      }
      case GST_WEBRTC_STATS_INBOUND_RTP: {
        guint64 bytes = 0;
        if (gst_structure_get_uint64(s, "bytes-received", &bytes)) rtpReceived += bytes;
        break;
      }
      case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
        double rtt = 0;
        if (gst_structure_get_double(s, "round-trip-time", &rtt) && !roundTrip) roundTrip = rtt;
        break;
      }
      default:
        break;
    }
  }

  WebRTCStatisticsReport report;
  const Pair* chosen = nullptr;
  // A named pair that is not in the reply leaves this null, and the single-pair fallback below
  // does not step in for it.
  for (const auto& p : pairs)
    if (selectedPair && p.id == *selectedPair) chosen = &p;
  // Only one pair and no selection named: that one carries the traffic.
  if (!chosen && !selectedPair && pairs.size() == 1) chosen = &pairs[0];
  if (!chosen) return report;

  report.push_back({"T", "transport", {{"selectedCandidatePairId", chosen->id}}});
  Json pair = {{"selected", true}, {"bytesSent", rtpSent + dataChannelBytesSent},
               {"bytesReceived", rtpReceived + dataChannelBytesReceived}};
  if (roundTrip) pair["currentRoundTripTime"] = *roundTrip;
  for (const auto& cid : chosen->candidateIDs) {
    auto it = candidates.find(cid);
    // An id with no candidate entry has no known side, so the pair goes out without that key.
    if (it == candidates.end()) continue;
    pair[it->second.local ? "localCandidateId" : "remoteCandidateId"] = cid;
  }
  report.push_back({chosen->id, "candidate-pair", std::move(pair)});
  // Every candidate is reported, not just the two of the chosen pair, in the order of first sight.
  for (const auto& cid : candidateOrder) {
    const auto& c = candidates[cid];
    report.push_back({cid, c.local ? "local-candidate" : "remote-candidate", c.values});
  }
  return report;
}

}  // namespace tessary
