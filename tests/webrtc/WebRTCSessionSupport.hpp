#pragma once

// The host side of the WebRTC end-to-end tests: our host transport on the GStreamer
// stack, wired to a phone (headless Chromium or our client role in another process),
// with a feeder of NV12 frames. Runs inside scripts/webrtc-netns-exec.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/internet/WebRTCPeerTransport.hpp"
#include "platform/webrtc/GstTeardown.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"
#include "tests/support/WebRTCTestPeer.hpp"

namespace tessary::testing {

using namespace std::chrono_literals;

inline std::string netnsAddress() {
  const char* a = std::getenv("TESSARY_WEBRTC_NETNS_ADDRESS");
  return a ? a : "";
}

// Fails (never skips) when the namespace or the stack is missing.
#define TESSARY_REQUIRE_WEBRTC_NETWORK()                                                                  \
  do {                                                                                                    \
    ASSERT_FALSE(netnsAddress().empty()) << "run under scripts/webrtc-netns-exec (ctest does)";           \
    ASSERT_EQ(GstWebRTCStack::missingElements(), "") << "GStreamer elements missing (scripts/install-deps)"; \
  } while (0)

inline Bytes testPattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Frames at ~30 fps; `noisy` content keeps the encoder at its cap.
class FrameFeeder {
 public:
  FrameFeeder(std::function<void(PixelBufferRef, std::int64_t)> push, int width, int height, bool noisy = false)
      : thread_([this, push = std::move(push), width, height, noisy] {
          std::uint32_t seed = 1;
          const auto start = std::chrono::steady_clock::now();
          for (long n = 0; !stop_ && n < 30L * 600; ++n) {
            auto frame = PixelBuffer::makeNV12(width, height);
            for (int y = 0; y < height; ++y) {
              auto* row = frame->luma() + static_cast<std::size_t>(y) * frame->lumaStride();
              for (int x = 0; x < width; ++x) {
                if (noisy) {
                  seed = seed * 1664525u + 1013904223u;
                  row[x] = static_cast<std::uint8_t>(seed >> 24);
                } else {
                  row[x] = static_cast<std::uint8_t>(((x + n * 8) / 64 + y / 64) % 2 ? 200 : 40);
                }
              }
            }
            std::memset(frame->chroma(), 128, static_cast<std::size_t>(frame->chromaStride()) * (height / 2));
            const auto now = std::chrono::steady_clock::now();
            push(frame, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
            std::this_thread::sleep_until(start + std::chrono::microseconds(33'333) * (n + 1));
          }
        }) {}
  ~FrameFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Drops the reference and waits until the transport is gone, so no delivery still runs
// into callbacks that point at the caller.
inline void releaseAndWait(std::shared_ptr<WebRTCPeerTransport>& transport) {
  std::weak_ptr<WebRTCPeerTransport> weak = transport;
  transport.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// Our host transport answering one phone, with the signalling pumped both ways.
class HostSession {
 public:
  HostSession(std::shared_ptr<GstWebRTCStack> stack, WebRTCTestPeer& phone, ICEConfigurationPayload ice = {})
      : phone_(phone) {
    if (ice.servers.empty()) ice.servers.push_back({{"stun:" + netnsAddress() + ":3478"}, {}, {}, {}});
    transport = WebRTCPeerTransport::make(WebRTCPeerRole::host, ice, std::move(stack));
    transport->onLocalDescription = [this](WebRTCLocalDescriptionResult result) {
      if (auto* p = std::get_if<WebRTCSessionDescriptionPayload>(&result)) {
        note([&] {
          answeredAt = std::chrono::steady_clock::now();
          answerSDP = p->sdp;
        });
        phone_.send({{"type", "answer"}, {"sdp", p->sdp}});
      } else {
        note([&] { descriptionFailures.push_back(std::get<Error<WebRTCTransportError>>(result).description()); });
      }
    };
    transport->onLocalCandidate = [this](WebRTCIceCandidatePayload c) {
      phone_.send({{"type", "candidate"}, {"candidate", c.sdp}, {"sdpMid", c.mediaStreamID.value_or("")},
                   {"sdpMLineIndex", c.mediaLineIndex}});
    };
    transport->onStateChange = [this](WebRTCTransportState s) {
      note([&] {
        states.push_back(s);
        if (s == WebRTCTransportState::connected && !connectedAt) connectedAt = std::chrono::steady_clock::now();
      });
    };
    transport->onData = [this](WebRTCChannelKind k, Bytes b) { note([&] { data.emplace_back(k, std::move(b)); }); };
    transport->onMetrics = [this](WebRTCConnectionMetrics m) { note([&] { metrics.push_back(m); }); };
    transport->onDiagnostic = [this](std::string d) { note([&] { diagnostics.push_back(std::move(d)); }); };
  }
  ~HostSession() {
    stopPump();
    if (transport) transport->close();
    releaseAndWait(transport);
  }

  // Applies the phone's offer and then feeds its candidates until stopped.
  void answer(const Json& offer) {
    offerReceivedAt = std::chrono::steady_clock::now();
    // Like the peer session, candidates wait until the remote description is applied.
    // Shared: under load the completion may come after this gave up waiting.
    auto applied = std::make_shared<std::promise<bool>>();
    auto appliedFuture = applied->get_future();
    transport->applyRemoteDescription(
        WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::offer, offer.at("sdp")),
        [applied](auto error) { applied->set_value(!error); });
    if (appliedFuture.wait_for(10s) != std::future_status::ready || !appliedFuture.get()) {
      ADD_FAILURE() << "the offer was not applied";
      return;
    }
    pump_ = std::thread([this] {
      for (int i = 0; i < 100'000 && !stop_; ++i) {
        auto c = phone_.waitFor([](const Json& m) { return m.value("type", "") == "candidate"; }, 50ms);
        if (!c) continue;
        std::optional<std::string> mid;
        if ((*c)["sdpMid"].is_string()) mid = (*c)["sdpMid"].get<std::string>();
        WebRTCIceCandidatePayload payload{(*c)["candidate"], mid, (*c).value("sdpMLineIndex", 0)};
        transport->recordRemoteCandidate(payload);
        transport->addRemoteCandidate(payload, [this](auto e) {
          if (e) note([&] { candidateFailures.push_back(e->description()); });
        });
      }
    });
  }
  void stopPump() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, limit, pred);
  }
  template <class F>
  void note(F&& f) {
    std::lock_guard guard(mutex);
    f();
    changed.notify_all();
  }

  // What happened, for failure messages.
  std::string report() {
    std::lock_guard guard(mutex);
    std::string r = "states:";
    for (auto s : states) r += " " + std::string(rawValue(s));
    for (const auto& d : diagnostics) r += "\n  " + d;
    for (const auto& d : descriptionFailures) r += "\n  description failure: " + d;
    for (const auto& d : candidateFailures) r += "\n  candidate failure: " + d;
    for (const auto& m : phone_.received()) r += "\n  phone: " + m.dump().substr(0, 300);
    return r;
  }

  std::shared_ptr<WebRTCPeerTransport> transport;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebRTCTransportState> states;
  std::vector<std::string> descriptionFailures, candidateFailures, diagnostics;
  std::vector<std::pair<WebRTCChannelKind, Bytes>> data;
  std::vector<WebRTCConnectionMetrics> metrics;
  std::optional<std::chrono::steady_clock::time_point> offerReceivedAt, answeredAt, connectedAt;
  std::string answerSDP;

 private:
  WebRTCTestPeer& phone_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace tessary::testing
