/*
 * Hands out peer connections, each on a pipeline of its own, and keeps one started pipeline in
 * reserve. make() sets GStreamer up and orders the first spare; createPeerConnection() takes the
 * spare, or builds a pipeline itself, and orders the next. Spares are built on the teardown thread
 * and stored under mutex_, with preparing_ marking the time in between. The other functions look
 * for plugins, make sources and tracks, and turn ICE server URLs into webrtcbin's form.
 */
#include "platform/webrtc/GstWebRTCStack.hpp"

#include <malloc.h>

#include <mutex>
#include <thread>

#include "platform/webrtc/GstMediaObjects.hpp"
#include "platform/webrtc/GstPeerConnection.hpp"
#include "platform/webrtc/GstTeardown.hpp"

namespace tessary {

namespace {

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every session runs a dozen short-lived threads (encoder, ICE, DTLS, SCTP), and glibc
    // gives threads arenas of their own: what a session frees stays scattered over them
    // and the resident size grew by ~9 MiB a session. Two shared arenas give it back.
    mallopt(M_ARENA_MAX, 2);
    gst_init(nullptr, nullptr);
  });
}

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

// Escapes the characters that separate URI parts: a credential "a@b" becomes "a%40b" and cannot
// end the user part early.
std::string escaped(const std::string& text) {
  gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = e ? e : "";
  g_free(e);
  return out;
}

}  // namespace

std::shared_ptr<GstWebRTCStack> GstWebRTCStack::make() {
  initialiseOnce();
  // The shared_ptr has to exist before prepareSpare(), which calls weak_from_this(); the private
  // constructor rules out make_shared.
  auto stack = std::shared_ptr<GstWebRTCStack>(new GstWebRTCStack());
  stack->prepareSpare();
  return stack;
}

// A spare still being built is not here yet: its task finds the stack gone and discards it.
GstWebRTCStack::~GstWebRTCStack() {
  std::lock_guard guard(mutex_);
  if (spare_.pipeline) {
    gst_object_unref(spare_.webrtc);
    GstTeardown::stopAndRelease(spare_.pipeline);
  }
}

std::string GstWebRTCStack::missingElements() {
  initialiseOnce();
  std::string missing;
  for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "sctpenc", "sctpdec",
                           "appsrc", "videoscale", "x264enc", "rtph264pay", "rtph264depay", "h264parse", "fakesink"})
    if (!hasElement(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
  if (!hasElement("avdec_h264") && !hasElement("openh264dec"))
    missing += std::string(missing.empty() ? "" : ", ") + "avdec_h264 or openh264dec";
  return missing;
}

// Looked up once, at the first call, so GStreamer must be initialised by then. openh264dec is the
// fallback and is returned unchecked.
const char* GstWebRTCStack::decoderElement() {
  static const char* name = hasElement("avdec_h264") ? "avdec_h264" : "openh264dec";
  return name;
}

std::optional<std::string> GstWebRTCStack::stunServerURI(const std::string& url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  std::string rest = url.substr(5);
  if (rest.starts_with("//")) rest = rest.substr(2);
  if (rest.empty() || rest.find_first_of(" ?@/") != std::string::npos) return std::nullopt;
  // webrtcbin insists on a port.
  const bool bracketed = rest.front() == '[';
  const auto colon = rest.rfind(':');
  const bool hasPort = bracketed ? (rest.find("]:") != std::string::npos) : colon != std::string::npos;
  if (!hasPort) rest += ":3478";
  return "stun://" + rest;
}

std::optional<std::string> GstWebRTCStack::turnServerURI(const ICETransportServer& server, const std::string& url) {
  std::string scheme;
  if (url.starts_with("turn:"))
    scheme = "turn";
  else if (url.starts_with("turns:"))
    scheme = "turns";
  else
    return std::nullopt;
  if (!server.username || !server.credential) return std::nullopt;
  std::string rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  // Unlike for STUN, "?" may pass, as TURN URLs carry the transport there:
  // "turns:host?transport=tcp" keeps its ending.
  if (rest.empty() || rest.find_first_of(" @/") != std::string::npos) return std::nullopt;
  return scheme + "://" + escaped(*server.username) + ":" + escaped(*server.credential) + "@" + rest;
}

GstWebRTCStack::Spare GstWebRTCStack::makePipeline() {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (pipeline) gst_object_unref(pipeline);
    if (webrtc) gst_object_unref(webrtc);
    return {};
  }
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  // Our own reference, for Spare::webrtc; the bin takes over the floating one. Whoever gives up a
  // Spare must drop both the element and the pipeline.
  gst_object_ref(webrtc);
  gst_bin_add(GST_BIN(pipeline), webrtc);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(webrtc);
    GstTeardown::stopAndRelease(pipeline);
    return {};
  }
  return {pipeline, webrtc};
}

void GstWebRTCStack::prepareSpare() {
  {
    std::lock_guard guard(mutex_);
    // At most one spare is held or under way, so repeated calls do not pile up pipelines.
    if (spare_.pipeline || preparing_) return;
    preparing_ = true;
  }
  // A weak pointer, so a queued task does not keep a dropped stack alive.
  std::weak_ptr<GstWebRTCStack> weak = weak_from_this();
  // Off the caller's thread, on the teardown thread (which does no session work).
  GstTeardown::run([weak] {
    // The DTLS certificate is made once per process, by the first DTLS element.
    static bool warmed = [] {
      if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
      return true;
    }();
    (void)warmed;
    auto spare = makePipeline();
    auto self = weak.lock();
    if (!self) {
      if (spare.pipeline) {
        gst_object_unref(spare.webrtc);
        gst_element_set_state(spare.pipeline, GST_STATE_NULL);
        gst_object_unref(spare.pipeline);
      }
      return;
    }
    {
      std::lock_guard guard(self->mutex_);
      // Cleared even when makePipeline() failed and the spare is empty; otherwise
      // createPeerConnection() would wait its full five seconds and no spare would be tried again.
      self->preparing_ = false;
      self->spare_ = spare;
    }
    self->spareReady_.notify_all();
  });
}

std::shared_ptr<WebRTCStackPeerConnection> GstWebRTCStack::createPeerConnection(
    const WebRTCStackConfiguration& configuration) {
  if (!hasElement("webrtcbin")) return nullptr;
  Spare spare;
  {
    // A spare being made is waited for: webrtcbins made at once on two threads can
    // leave one whose ICE agent never gathers.
    std::unique_lock guard(mutex_);
    spareReady_.wait_for(guard, std::chrono::seconds(5), [&] { return !preparing_; });
    // Emptied under the lock, so two callers cannot get the same pipeline. After a failed build or
    // a timeout it is empty and one is made below.
    spare = std::exchange(spare_, {});
  }
  if (!spare.pipeline) spare = makePipeline();
  prepareSpare();
  if (!spare.pipeline) return nullptr;
  auto pc = GstPeerConnection::make(spare.pipeline, spare.webrtc, configuration);
  std::lock_guard guard(mutex_);
  last_ = pc;
  return pc;
}

std::shared_ptr<GstPeerConnection> GstWebRTCStack::lastPeerConnection() const {
  std::lock_guard guard(mutex_);
  return last_.lock();
}

std::shared_ptr<WebRTCStackVideoSource> GstWebRTCStack::createScreenVideoSource() {
  return std::make_shared<GstScreenVideoSource>();
}

std::shared_ptr<WebRTCStackVideoTrack> GstWebRTCStack::createVideoTrack(std::shared_ptr<WebRTCStackVideoSource> source,
                                                                        const std::string& trackID) {
  return std::make_shared<GstLocalVideoTrack>(trackID, std::dynamic_pointer_cast<GstScreenVideoSource>(source));
}

std::vector<WebRTCStackCodec> GstWebRTCStack::rtpSenderCapabilities(WebRTCStackMediaType type) {
  if (type != WebRTCStackMediaType::video) return {};
  // H.264 runs on a 90 kHz RTP clock; packetization mode 1 lets a large frame's data be split over
  // several packets.
  return {{"video/H264", 90'000, "packetization-mode=1"}};
}

}  // namespace tessary
