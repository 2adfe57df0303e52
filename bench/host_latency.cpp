// End-to-end latency at 1080p30 on loopback: a colour drawn on a private X display, captured,
// encoded, sealed and sent by the host, received and decoded by the phone-side client.
// Latency runs from just before the fill request leaves the drawing client to the first
// decoded frame that shows the new colour. Our CPU use (the process without the phone's
// receiving thread) is reported beside it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tessary/session/HostRuntime.hpp"
#include "Tessary/session/ScreenCaptureController.hpp"
#include "TessaryCore/foundation/MainQueue.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "platform/keychain/FileKeychainStore.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/VideoCheck.hpp"
#include "tests/support/XTestClient.hpp"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr CaptureProfile kProfile{1920, 1080, 30, 6'000'000, 60};
constexpr int kWarmUp = 20;
constexpr int kSamples = 200;
constexpr auto kSampleTimeout = 2s;
constexpr auto kRunTimeout = 120s;

// The block that changes colour, inside the checkerboard of the test pattern (whose
// greys and dark blue are far from every colour below); the centre is what is compared.
constexpr int kBlockX = 880, kBlockY = 600, kBlockSize = 160;
constexpr int kProbeSize = 64;
constexpr std::uint32_t kColours[] = {0xFF0000, 0x00FF00, 0x0000FF};
constexpr double kTolerance = 20;  // per Y, Cb, Cr mean; the colours lie 40 and more apart

struct YCbCr {
  double y = 0, cb = 0, cr = 0;
};

// BT.709 video range, as the encoder's converter signals.
YCbCr expected(std::uint32_t rgb) {
  double r = double((rgb >> 16) & 0xFF) / 255, g = double((rgb >> 8) & 0xFF) / 255, b = double(rgb & 0xFF) / 255;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

double planeMean(const AVFrame& frame, int plane, int x0, int y0, int size) {
  double sum = 0;
  for (int y = y0; y < y0 + size; ++y) {
    const std::uint8_t* row = frame.data[plane] + std::ptrdiff_t(y) * frame.linesize[plane];
    for (int x = x0; x < x0 + size; ++x) sum += row[x];
  }
  return sum / double(size * size);
}

std::optional<YCbCr> probe(const AVFrame& frame) {
  if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) return std::nullopt;
  if (frame.width != kProfile.maximumWidth || frame.height != kProfile.maximumHeight) return std::nullopt;
  int x = kBlockX + (kBlockSize - kProbeSize) / 2, y = kBlockY + (kBlockSize - kProbeSize) / 2;
  return YCbCr{planeMean(frame, 0, x, y, kProbeSize), planeMean(frame, 1, x / 2, y / 2, kProbeSize / 2),
               planeMean(frame, 2, x / 2, y / 2, kProbeSize / 2)};
}

bool matches(const YCbCr& seen, std::uint32_t rgb) {
  YCbCr want = expected(rgb);
  return std::abs(seen.y - want.y) < kTolerance && std::abs(seen.cb - want.cb) < kTolerance &&
         std::abs(seen.cr - want.cr) < kTolerance;
}

double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The phone's decoder: Annex B in, frames out, one thread and no reordering delay.
class PhoneDecoder {
 public:
  PhoneDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) return;
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = avcodec_open2(context_, codec, nullptr) == 0;
  }
  ~PhoneDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  PhoneDecoder(const PhoneDecoder&) = delete;
  PhoneDecoder& operator=(const PhoneDecoder&) = delete;

  bool ok() const { return ok_; }

  // Calls `onFrame` for every frame the packet completes; false when the decoder refused it.
  template <class F>
  bool decode(const VideoPacket& packet, F&& onFrame) {
    Bytes stream = test::annexB({packet});
    if (stream.empty()) return true;
    if (av_new_packet(packet_, int(stream.size())) != 0) return false;  // zeroes the padding
    std::memcpy(packet_->data, stream.data(), stream.size());
    int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    for (int i = 0; i < 16; ++i) {
      if (avcodec_receive_frame(context_, frame_) != 0) break;
      onFrame(*frame_);
      av_frame_unref(frame_);
    }
    return true;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool ok_ = false;
};

// What the drawing side asks for and the receiving side answers, under one lock.
struct Probe {
  std::mutex mutex;
  std::condition_variable cv;
  int target = -1;  // index of the colour drawn last
  SteadyClock::time_point drawnAt;
  bool seen = false;
  std::vector<double> latencies;  // ms, after the warm-up
  int decodeErrors = 0;
};

struct Result {
  std::vector<double> latencies;
  int missed = 0;
  int decodeErrors = 0;
  double wallSeconds = 0;
  double hostCpuSeconds = 0;
  double phoneCpuSeconds = 0;
  std::uint64_t frames = 0;
};

// A 0700 folder of its own for the host's keychain items, removed afterwards.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessary-bench-XXXXXX";
    if (char* made = mkdtemp(pattern.data())) path = made;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::string run(Result& result) {
  test::PrivateXServer server;
  if (!server.ok()) return "Xvfb could not be started";
  test::XTestClient drawer(server.display());
  if (!drawer.ok()) return "the private display is unreachable";
  drawer.drawPattern();
  drawer.sync();

  TemporaryFolder folder;
  if (folder.path.empty()) return "no temporary folder";
  auto keychain = std::make_shared<FileKeychainStore>("tessary-bench-host", folder.path / "keychain");

  PairingKeyMaterial hostKey;
  PairingPayload payload;
  payload.hostID = UUID::random();
  payload.hostName = "Bench Host";
  payload.serviceName = "Tessary-" + payload.hostID.uuidString().substr(0, 8);
  payload.token = SecureRandom::data(32);
  payload.hostPublicKey = hostKey.publicKeyData();
  payload.issuedAt = Clock::system().now();
  payload.expiresAt = payload.issuedAt.adding(600);

  ManualMainQueue main;
  auto capture = ScreenCaptureController::make(main, server.display());
  HostRuntime::Options options;
  options.port = 0;
  auto runtime = HostRuntime::make(payload, hostKey, keychain, options);

  std::atomic<std::uint64_t> framesSent{0};
  std::weak_ptr<HostRuntime> weakRuntime = runtime;
  capture->onPacket = [weakRuntime, &framesSent](const VideoPacket& packet) {
    ++framesSent;
    if (auto r = weakRuntime.lock()) r->sendVideo(packet);
  };
  std::atomic<bool> startFailed{false};
  std::weak_ptr<ScreenCaptureController> weakCapture = capture;
  runtime->onStartStream = [&main, weakCapture, &startFailed] {
    main.post([weakCapture, &startFailed] {
      auto c = weakCapture.lock();
      if (!c) return;
      try {
        c->start(kProfile);
      } catch (const std::exception&) {
        startFailed = true;
      }
    });
  };
  runtime->start();

  // Whatever happens below, the capture stops on this thread before the runtime goes.
  struct Teardown {
    std::shared_ptr<ScreenCaptureController>& capture;
    std::shared_ptr<HostRuntime>& runtime;
    ~Teardown() {
      capture->stop();
      capture->onPacket = nullptr;
      runtime.reset();
    }
  } teardown{capture, runtime};

  if (!main.runUntil([&] { return runtime->listeningPort() != 0; }, 5s)) return "the host did not start listening";

  test::PhoneClient phone(LANEndpoint{"127.0.0.1", runtime->listeningPort()});
  if (!phone.connect()) return "the phone could not connect";
  auto answer = phone.pair(payload.hostID, hostKey.publicKeyData(), payload.token);
  if (!answer || !answer->asAccepted()) return "pairing was not accepted";
  phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  if (!phone.receiveKind(WireMessageKind::pong)) return "no pong after pairing";
  phone.send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  if (!main.runUntil([&] { return capture->isStreaming() || startFailed; }, 5s) || startFailed)
    return "the capture did not start";

  PhoneDecoder decoder;
  if (!decoder.ok()) return "no H.264 decoder in libavcodec";
  Probe state;
  std::atomic<bool> stopping{false};
  std::thread receiver([&] {
    for (int i = 0; i < 1'000'000 && !stopping; ++i) {
      std::optional<WireMessage> message;
      try {
        message = phone.receive(100ms);
      } catch (const std::exception&) {
        std::lock_guard lock(state.mutex);
        ++state.decodeErrors;
        continue;
      }
      if (!message || message->kind != WireMessageKind::video) continue;
      bool ok = decoder.decode(message->decodePayload<VideoPacket>(), [&](const AVFrame& frame) {
        auto decodedAt = SteadyClock::now();
        auto seen = probe(frame);
        std::lock_guard lock(state.mutex);
        if (!seen || state.target < 0 || state.seen || !matches(*seen, kColours[state.target % 3])) return;
        state.seen = true;
        if (state.target >= kWarmUp)
          state.latencies.push_back(std::chrono::duration<double, std::milli>(decodedAt - state.drawnAt).count());
        state.cv.notify_all();
      });
      if (!ok) {
        std::lock_guard lock(state.mutex);
        ++state.decodeErrors;
      }
    }
  });
  clockid_t receiverClock{};
  bool haveReceiverClock = pthread_getcpuclockid(receiver.native_handle(), &receiverClock) == 0;

  rusage usageBefore{};
  SteadyClock::time_point wallBefore;
  double phoneBefore = 0;
  std::uint64_t framesBefore = 0;
  auto runDeadline = SteadyClock::now() + kRunTimeout;
  unsigned lcg = 12345;  // a spread of draw times over the frame interval, the same every run
  for (int i = 0; i < kWarmUp + kSamples && SteadyClock::now() < runDeadline; ++i) {
    if (i == kWarmUp) {
      getrusage(RUSAGE_SELF, &usageBefore);
      phoneBefore = haveReceiverClock ? threadCpuSeconds(receiverClock) : 0;
      framesBefore = framesSent;
      wallBefore = SteadyClock::now();
    }
    lcg = lcg * 1103515245u + 12345u;
    main.runUntil([] { return false; }, std::chrono::milliseconds((lcg >> 16) % 34));
    drawer.sync();
    {
      std::lock_guard lock(state.mutex);
      state.target = i;
      state.seen = false;
      state.drawnAt = SteadyClock::now();
    }
    drawer.fill(kBlockX, kBlockY, kBlockSize, kBlockSize, kColours[i % 3]);
    bool seen = main.runUntil(
        [&] {
          std::lock_guard lock(state.mutex);
          return state.seen;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kSampleTimeout));
    if (!seen && i >= kWarmUp) ++result.missed;
  }
  rusage usageAfter{};
  getrusage(RUSAGE_SELF, &usageAfter);
  auto wallAfter = SteadyClock::now();
  double phoneAfter = haveReceiverClock ? threadCpuSeconds(receiverClock) : 0;
  std::uint64_t framesAfter = framesSent;
  stopping = true;
  receiver.join();

  std::lock_guard lock(state.mutex);
  result.latencies = state.latencies;
  result.decodeErrors = state.decodeErrors;
  result.wallSeconds = std::chrono::duration<double>(wallAfter - wallBefore).count();
  result.phoneCpuSeconds = phoneAfter - phoneBefore;
  result.hostCpuSeconds = cpuSeconds(usageAfter) - cpuSeconds(usageBefore) - result.phoneCpuSeconds;
  result.frames = framesAfter - framesBefore;
  if (result.latencies.empty()) return "no decoded frame showed a drawn colour";
  return {};
}

double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  auto index = std::size_t(std::min(double(sorted.size() - 1), p * double(sorted.size() - 1) + 0.5));
  return sorted[index];
}

void BM_HostLatency1080p30(benchmark::State& state) {
  Result result;
  std::string error;
  for (auto _ : state) {
    result = Result{};
    error = run(result);
    if (!error.empty()) break;
    state.SetIterationTime(percentile(result.latencies, 0.5) / 1e3);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double median = percentile(result.latencies, 0.5);
  double p95 = percentile(result.latencies, 0.95);
  double cpuPercent = result.wallSeconds > 0 ? 100 * result.hostCpuSeconds / result.wallSeconds : 0;
  double cpuPerFrame = result.frames > 0 ? 1e3 * result.hostCpuSeconds / double(result.frames) : 0;
  double phonePercent = result.wallSeconds > 0 ? 100 * result.phoneCpuSeconds / result.wallSeconds : 0;
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = p95;
  state.counters["cpu_percent"] = cpuPercent;
  state.counters["cpu_ms_per_frame"] = cpuPerFrame;
  state.counters["phone_decode_cpu_percent"] = phonePercent;
  state.counters["samples"] = double(result.latencies.size());
  state.counters["missed"] = result.missed;
  state.counters["frames"] = double(result.frames);
  std::printf("host_latency 1080p30: median %.1f ms, p95 %.1f ms over %zu samples (%d missed); host CPU %.1f%% of a "
              "core, %.2f ms per frame over %llu frames; phone decode %.1f%%\n",
              median, p95, result.latencies.size(), result.missed, cpuPercent, cpuPerFrame,
              static_cast<unsigned long long>(result.frames), phonePercent);
  std::fflush(stdout);
}
BENCHMARK(BM_HostLatency1080p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
