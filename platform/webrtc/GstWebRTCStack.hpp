#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "TessaryCore/internet/WebRTCStack.hpp"

namespace tessary {

// The WebRTC stack on GStreamer 1.22: one pipeline with a webrtcbin per peer
// connection, libnice for ICE, x264enc and rtph264pay for the screen, an H.264 decoder
// for the client role's received video.
//
// The first webrtcbin of a process pays for the DTLS certificate: the stack makes one
// pipeline ahead (at construction and after each one handed out), off the caller's
// thread, so a session does not wait for it.
class GstWebRTCStack final : public WebRTCStack, public std::enable_shared_from_this<GstWebRTCStack> {
 public:
  // Initialises GStreamer once. Never fails: a missing element shows as a refused
  // peer connection.
  static std::shared_ptr<GstWebRTCStack> make();
  ~GstWebRTCStack() override;

  std::shared_ptr<WebRTCStackPeerConnection> createPeerConnection(
      const WebRTCStackConfiguration& configuration) override;
  std::shared_ptr<WebRTCStackVideoSource> createScreenVideoSource() override;
  std::shared_ptr<WebRTCStackVideoTrack> createVideoTrack(std::shared_ptr<WebRTCStackVideoSource> source,
                                                          const std::string& trackID) override;
  std::vector<WebRTCStackCodec> rtpSenderCapabilities(WebRTCStackMediaType type) override;

  // What is missing for the stack to work ("" when nothing): the GStreamer elements.
  static std::string missingElements();
  // The decoder the client role uses: avdec_h264 or openh264dec.
  static const char* decoderElement();

  // webrtcbin's ICE server properties for one server entry: "stun://host:port", or
  // "turn(s)://user:credential@host:port?transport=..." (user and credential escaped);
  // none for a URL it cannot take.
  static std::optional<std::string> stunServerURI(const std::string& url);
  static std::optional<std::string> turnServerURI(const ICETransportServer& server, const std::string& url);

  // The peer connection made last, while it lives (tests read its encoder).
  std::shared_ptr<class GstPeerConnection> lastPeerConnection() const;

  struct Spare {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
  };

 private:
  GstWebRTCStack() = default;
  void prepareSpare();
  static Spare makePipeline();

  mutable std::mutex mutex_;
  std::condition_variable spareReady_;
  Spare spare_;
  std::weak_ptr<class GstPeerConnection> last_;
  bool preparing_ = false;
};

}  // namespace tessary
