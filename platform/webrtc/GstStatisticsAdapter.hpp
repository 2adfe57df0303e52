#pragma once

#include <cstdint>

#include <gst/gst.h>

#include "TessaryCore/internet/WebRTCStack.hpp"

namespace tessary {

// Turns webrtcbin's get-stats reply into the report the transport reads: webrtcbin
// gives no bytes or round-trip time on its candidate pairs, and labels the pair's
// candidate ids the wrong way round. So: the selected pair comes from the transport's
// selected-candidate-pair-id; its candidates are told apart by their entries' types;
// bytes are outbound-rtp's plus inbound-rtp's plus our own data-channel counters; the
// round-trip time is remote-inbound-rtp's.
struct GstStatisticsAdapter {
  static WebRTCStatisticsReport adapt(const GstStructure* reply, std::uint64_t dataChannelBytesSent,
                                      std::uint64_t dataChannelBytesReceived);
};

}  // namespace tessary
