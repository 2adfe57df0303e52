// The Internet road's costs on the host, in one run:
//   - offer received → transport connected, against our client role in another process
//     (median of 10, the process warm: the stack made its pipelines ahead);
//   - the host's CPU time per frame of the WebRTC road (webrtcbin, x264enc, SRTP, SCTP)
//     against the local road's encoder (X264Session) at 1280x720 and 1920x1080, as ratios.
//   - what headless Chromium as the phone receives through a 2 Mbit/s link with 100 ms of
//     delay (the link shaper between its namespace and the host's): bitrate, decoded
//     frames per second and jitter-buffer delay once the sender settled, for comparison
//     between versions.
// Targets: connected in under 300 ms; WebRTC CPU per frame at most 1.3 × the local road's.
// Needs the WebRTC test namespace, with the phone's shaped link for the last one:
//   scripts/webrtc-netns-exec --phone-link build-test/tests/support/tools/link-shaper
//     build-test/bench/bench-webrtc_session   (one command line)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "TessaryCore/internet/WebRTCPeerTransport.hpp"
#include "platform/video/X264Session.hpp"
#include "platform/webrtc/GstPeerConnection.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"
#include "tests/support/LinkShaperControl.hpp"
#include "tests/support/WebRTCTestPeer.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::WebRTCTestPeer;

std::string address() {
  const char* a = std::getenv("TESSARY_WEBRTC_NETNS_ADDRESS");
  return a ? a : "";
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<GstWebRTCStack> sharedStack() {
  static auto stack = GstWebRTCStack::make();
  return stack;
}

// Frames of a moving pattern, made ahead so drawing costs nothing in the measurement.
std::vector<PixelBufferRef> frames(int width, int height) {
  std::vector<PixelBufferRef> out;
  for (int n = 0; n < 30; ++n) {
    auto f = PixelBuffer::makeNV12(width, height);
    for (int y = 0; y < height; ++y) {
      auto* row = f->luma() + static_cast<std::size_t>(y) * f->lumaStride();
      for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(((x + n * 8) / 64 + y / 64) % 2 ? 200 : 40);
    }
    std::memset(f->chroma(), 128, static_cast<std::size_t>(f->chromaStride()) * (height / 2));
    out.push_back(f);
  }
  return out;
}

// One host session answering a client process (or the phone given).
struct Session {
  explicit Session(std::unique_ptr<WebRTCTestPeer> phone = nullptr) {
    const Json servers = Json::array({{{"urls", {"stun:" + address() + ":3478"}}}});
    peer = phone ? std::move(phone) : WebRTCTestPeer::ourClient({{"iceServers", servers}});
    ICEConfigurationPayload ice{{{{"stun:" + address() + ":3478"}, {}, {}, {}}}, {}};
    host = WebRTCPeerTransport::make(WebRTCPeerRole::host, ice, sharedStack());
    connection = sharedStack()->lastPeerConnection();
    host->onLocalDescription = [this](WebRTCLocalDescriptionResult r) {
      if (auto* p = std::get_if<WebRTCSessionDescriptionPayload>(&r)) peer->send({{"type", "answer"}, {"sdp", p->sdp}});
    };
    host->onLocalCandidate = [this](WebRTCIceCandidatePayload c) {
      peer->send({{"type", "candidate"}, {"candidate", c.sdp}, {"sdpMid", c.mediaStreamID.value_or("")},
                  {"sdpMLineIndex", c.mediaLineIndex}});
    };
    host->onStateChange = [this](WebRTCTransportState s) {
      if (s != WebRTCTransportState::connected) return;
      std::lock_guard guard(mutex);
      if (!connectedAt) connectedAt = std::chrono::steady_clock::now();
      changed.notify_all();
    };
  }
  ~Session() {
    stop = true;
    if (pump.joinable()) pump.join();
    host->close();
    // Deliveries still running point at this session: wait until the transport is gone.
    std::weak_ptr<WebRTCPeerTransport> weak = host;
    host.reset();
    connection.reset();
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  }
  // Returns the time from the offer's arrival to connected, or none.
  std::optional<std::chrono::nanoseconds> connect() {
    auto offer = peer->waitFor([](const Json& m) { return m.value("type", "") == "offer"; }, 10s);
    if (!offer) return std::nullopt;
    const auto received = std::chrono::steady_clock::now();
    std::mutex appliedMutex;
    std::condition_variable appliedChanged;
    bool applied = false;
    host->applyRemoteDescription(
        WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::offer, offer->at("sdp")),
        [&](auto) {
          std::lock_guard guard(appliedMutex);
          applied = true;
          appliedChanged.notify_all();
        });
    {
      std::unique_lock guard(appliedMutex);
      appliedChanged.wait_for(guard, 5s, [&] { return applied; });
    }
    pump = std::thread([this] {
      for (int i = 0; i < 100'000 && !stop; ++i) {
        auto c = peer->waitFor([](const Json& m) { return m.value("type", "") == "candidate"; }, 20ms);
        if (!c) continue;
        std::optional<std::string> mid;
        if ((*c)["sdpMid"].is_string()) mid = (*c)["sdpMid"].get<std::string>();
        host->addRemoteCandidate(WebRTCIceCandidatePayload{(*c)["candidate"], mid, (*c).value("sdpMLineIndex", 0)});
      }
    });
    std::unique_lock guard(mutex);
    if (!changed.wait_for(guard, 10s, [&] { return connectedAt.has_value(); })) return std::nullopt;
    return *connectedAt - received;
  }

  std::unique_ptr<WebRTCTestPeer> peer;
  std::shared_ptr<WebRTCPeerTransport> host;
  std::shared_ptr<GstPeerConnection> connection;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> connectedAt;
  std::atomic<bool> stop{false};
  std::thread pump;
};

std::map<std::string, double> cpuPerFrame;

void OfferToConnected(benchmark::State& state) {
  if (address().empty() || !GstWebRTCStack::missingElements().empty()) {
    state.SkipWithError("needs scripts/webrtc-netns-exec and the GStreamer elements");
    return;
  }
  {
    Session warm;  // the first session of the process is not what users wait for twice
    warm.connect();
  }
  for (auto _ : state) {
    Session session;
    auto took = session.connect();
    if (!took) {
      state.SkipWithError("did not connect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
}
BENCHMARK(OfferToConnected)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void WebRTCRoadCPUPerFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  if (address().empty()) {
    state.SkipWithError("needs scripts/webrtc-netns-exec");
    return;
  }
  auto pictures = frames(width, height);
  Session session;
  if (!session.connect()) {
    state.SkipWithError("did not connect");
    return;
  }
  std::int64_t n = 0;
  auto push = [&](int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i, ++n) {
      session.host->pushVideoFrame(pictures[n % pictures.size()], n * 33'333'333);
      std::this_thread::sleep_until(start + 33'333us * (i + 1));
    }
  };
  push(45);  // past the first statistics reading, which lifts the cap on the direct route
  double cpu = 0, frames = 0;
  for (auto _ : state) {
    const auto pushedBefore = session.connection->screenFramesPushed();
    const double before = cpuSeconds();
    push(150);
    std::this_thread::sleep_for(100ms);  // the last frames leave the encoder
    cpu += cpuSeconds() - before;
    frames += static_cast<double>(session.connection->screenFramesPushed() - pushedBefore);
  }
  const double perFrame = frames > 0 ? cpu / frames : 0;
  cpuPerFrame["webrtc" + std::to_string(width)] = perFrame;
  state.counters["cpu_ms_per_frame"] = perFrame * 1000;
  state.counters["frames"] = frames;
}
BENCHMARK(WebRTCRoadCPUPerFrame)->Args({1280, 720})->Args({1920, 1080})->Iterations(2)->Unit(benchmark::kMillisecond);

void LocalRoadCPUPerFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  auto pictures = frames(width, height);
  auto encoder = X264Session::open({width, height, 30, 6'000'000, 60, 4});
  if (!encoder) {
    state.SkipWithError("libx264 refused the settings");
    return;
  }
  std::int64_t n = 0;
  double cpu = 0, count = 0;
  for (auto _ : state) {
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i, ++n) {
      benchmark::DoNotOptimize(encoder->encode(*pictures[n % pictures.size()], n * 33'333'333));
      std::this_thread::sleep_until(start + 33'333us * (i + 1));  // the same pacing as the other road
    }
    cpu += cpuSeconds() - before;
    count += 150;
  }
  const double perFrame = cpu / count;
  state.counters["cpu_ms_per_frame"] = perFrame * 1000;
  if (auto it = cpuPerFrame.find("webrtc" + std::to_string(width)); it != cpuPerFrame.end() && perFrame > 0)
    state.counters["webrtc_to_local_ratio"] = it->second / perFrame;
}
BENCHMARK(LocalRoadCPUPerFrame)->Args({1280, 720})->Args({1920, 1080})->Iterations(2)->Unit(benchmark::kMillisecond);

// The statistics of the phone's received video, or none.
std::optional<Json> phoneInbound(WebRTCTestPeer& phone) {
  phone.send({{"type", "stats"}});
  auto s = phone.waitFor([](const Json& m) { return m.value("type", "") == "stats"; }, 5s);
  if (!s || !s->at("inbound").is_object()) return std::nullopt;
  return s->at("inbound");
}

void PhoneThroughTwoMegabits(benchmark::State& state) {
  const char* netns = std::getenv("TESSARY_WEBRTC_PHONE_NETNS");
  testing::LinkShaperControl link;
  std::string why;
  if (address().empty() || !netns || !link.available()) {
    state.SkipWithError("needs scripts/webrtc-netns-exec --phone-link");
    return;
  }
  if (!WebRTCTestPeer::chromiumAvailable(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  link.command("set rate=2000000 delay=100 queue=50000 loss=0");
  // A moving pattern with a band of noise: more than 2 Mbit/s would carry.
  std::vector<PixelBufferRef> pictures;
  std::uint32_t seed = 7;
  for (int n = 0; n < 16; ++n) {
    auto f = PixelBuffer::makeNV12(1920, 1080);
    for (int y = 0; y < 1080; ++y) {
      auto* row = f->luma() + static_cast<std::size_t>(y) * f->lumaStride();
      for (int x = 0; x < 1920; ++x) {
        seed = seed * 1664525u + 1013904223u;
        row[x] = y >= 540 && y < 540 + 68 ? static_cast<std::uint8_t>(seed >> 24)
                                          : static_cast<std::uint8_t>(((x + n * 8) / 64 + y / 64) % 2 ? 200 : 40);
      }
    }
    std::memset(f->chroma(), 128, static_cast<std::size_t>(f->chromaStride()) * 540);
    pictures.push_back(f);
  }
  double bitrate = 0, fps = 0, jitterMs = 0, encoderKbps = 0;
  for (auto _ : state) {
    Session session(WebRTCTestPeer::chromium({{"iceServers", Json::array()}}, netns));
    if (!session.connect()) {
      state.SkipWithError("did not connect");
      break;
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      const auto start = std::chrono::steady_clock::now();
      for (long n = 0; !stop && n < 30L * 60; ++n) {
        session.host->pushVideoFrame(pictures[static_cast<std::size_t>(n) % pictures.size()], n * 33'333'333);
        std::this_thread::sleep_until(start + 33'333us * (n + 1));
      }
    });
    std::this_thread::sleep_for(15s);  // the sender settles on the path's rate
    auto first = phoneInbound(*session.peer);
    std::this_thread::sleep_for(10s);
    auto second = phoneInbound(*session.peer);
    encoderKbps = session.connection->encoderBitrateKbps();
    stop = true;
    feeder.join();
    if (!first || !second) {
      state.SkipWithError("no statistics from the phone");
      break;
    }
    auto num = [](const Json& j, const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<double>() : 0.0; };
    const double seconds = (num(*second, "timestamp") - num(*first, "timestamp")) / 1000;
    bitrate = 8 * (num(*second, "bytesReceived") - num(*first, "bytesReceived")) / seconds;
    fps = (num(*second, "framesDecoded") - num(*first, "framesDecoded")) / seconds;
    const double emitted = num(*second, "jitterBufferEmittedCount") - num(*first, "jitterBufferEmittedCount");
    jitterMs = emitted > 0 ? 1000 * (num(*second, "jitterBufferDelay") - num(*first, "jitterBufferDelay")) / emitted : 0;
  }
  link.command("set rate=0 delay=0 queue=262144");
  state.counters["received_kbit_per_s"] = bitrate / 1000;
  state.counters["decoded_frames_per_s"] = fps;
  state.counters["jitter_buffer_ms"] = jitterMs;
  state.counters["encoder_kbit_per_s"] = encoderKbps;
}
BENCHMARK(PhoneThroughTwoMegabits)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessary
