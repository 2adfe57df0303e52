// End-to-end latency at 1080p30 on loopback through the real tessary-host process: the
// built executable runs with its window on a private Xvfb (file keychain and settings in
// a folder of the run's own), the phone-side client scans the pairing code off the screen,
// pairs and streams, and libavcodec decodes as the phone would. Latency runs from just
// before a colour fill request leaves the drawing client to the first decoded frame that
// shows the new colour, in two series: an otherwise still screen, and a screen on which
// another area changes every frame. Before the series, the frames a still screen sends
// after the first are counted over a quiet interval (a still screen should send none).
// The host listens on its fixed port, so run inside the test namespace:
//   scripts/test-services scripts/netns-exec build-test/bench/bench-host_latency
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "TessaryCore/protocol/PairingPayload.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/VideoCheck.hpp"
#include "tests/support/XTestClient.hpp"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The host streams the 1920x1080 display at 1080p30, 6 Mbit/s.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmUp = 20;
constexpr int kSamples = 200;
constexpr auto kSampleTimeout = 2s;
constexpr auto kRunTimeout = 120s;
constexpr std::uint16_t kPort = 49220;
constexpr auto kQuietInterval = 3s;

// The block that changes colour lies on the test pattern (whose greys and dark blue are
// far from every colour below) where the host's window does not cover it; the centre is
// what is compared. The busy block changes every frame elsewhere.
constexpr int kBlockSize = 160;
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

std::optional<YCbCr> probe(const AVFrame& frame, int blockX, int blockY) {
  if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) return std::nullopt;
  if (frame.width != kWidth || frame.height != kHeight) return std::nullopt;
  int x = blockX + (kBlockSize - kProbeSize) / 2, y = blockY + (kBlockSize - kProbeSize) / 2;
  return YCbCr{planeMean(frame, 0, x, y, kProbeSize), planeMean(frame, 1, x / 2, y / 2, kProbeSize / 2),
               planeMean(frame, 2, x / 2, y / 2, kProbeSize / 2)};
}

bool matches(const YCbCr& seen, std::uint32_t rgb) {
  YCbCr want = expected(rgb);
  return std::abs(seen.y - want.y) < kTolerance && std::abs(seen.cb - want.cb) < kTolerance &&
         std::abs(seen.cr - want.cr) < kTolerance;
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
  std::vector<double> arrivals;   // ms from the fill to the packet's arrival at the phone
  int decodeErrors = 0;
  std::uint64_t videoMessages = 0;
  std::uint64_t decodedFrames = 0;
};

struct Result {
  std::vector<double> latencies;
  std::vector<double> arrivals;
  int missed = 0;
  int decodeErrors = 0;
  double wallSeconds = 0;
  double hostCpuSeconds = 0;
  std::uint64_t frames = 0;
  // Video messages over the quiet interval after the stream's first frames (still screen).
  std::uint64_t stillFrames = 0;
  std::string layout;  // where the host's window and the two blocks were
};

// A 0700 folder of the run's own for the host's keychain and settings, removed afterwards.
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

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool intersects(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

// The mapped top-level windows other than the drawing client's full-screen one: the
// host's window (and any menu or tray window it shows).
std::vector<Rect> hostWindows(const std::string& display, int screenWidth, int screenHeight) {
  auto result = tessary::test::runCommand("xwininfo -display " + display + " -root -children 2>/dev/null");
  std::vector<Rect> rects;
  static const std::regex geometry(R"((\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+))");
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, geometry)) continue;
    Rect r{std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[1]), std::stoi(m[2])};
    if (r.w >= screenWidth && r.h >= screenHeight) continue;  // the drawing client
    if (r.w <= 1 || r.h <= 1) continue;                      // unmapped helpers
    std::string id = line.substr(0, line.find(' ', line.find("0x")));
    auto state = tessary::test::runCommand("xwininfo -display " + display + " -id " + id + " 2>/dev/null");
    if (state.output.find("IsViewable") == std::string::npos) continue;
    rects.push_back(r);
  }
  return rects;
}

// Two free places on the pattern for the probe and busy blocks, away from every window.
std::optional<std::pair<Rect, Rect>> freeBlocks(const std::vector<Rect>& windows) {
  std::vector<Rect> free;
  for (int y = 40; y + kBlockSize <= kHeight - 40; y += 80) {
    for (int x = 40; x + kBlockSize <= kWidth - 40; x += 80) {
      Rect candidate{x, y, kBlockSize, kBlockSize};
      Rect margin{x - 16, y - 16, kBlockSize + 32, kBlockSize + 32};
      if (std::any_of(windows.begin(), windows.end(), [&](const Rect& w) { return w.intersects(margin); })) continue;
      if (std::any_of(free.begin(), free.end(), [&](const Rect& f) { return f.intersects(margin); })) continue;
      free.push_back(candidate);
      if (free.size() == 2) return std::make_pair(free[0], free[1]);
    }
  }
  return std::nullopt;
}

// Reads the pairing link off the screen, as the phone's camera would.
std::optional<PairingPayload> scanPairingCode(const std::string& display, const std::filesystem::path& folder) {
  std::string shot = (folder / "screen.png").string();
  for (int attempt = 0; attempt < 60; ++attempt) {
    auto result = tessary::test::runCommand("import -display " + display + " -window root " + shot +
                                            " 2>/dev/null && zbarimg --raw -q " + shot + " 2>/dev/null");
    if (result.status == 0 && result.output.rfind("tessary://pair?payload=", 0) == 0) {
      try {
        return PairingPayload::fromScannedCode(result.output);
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

enum class Screen { still, busy };

std::string run(Screen screen, Result& result) {
  if (test::environment("TESSARY_NETNS_ACTIVE") != "1")
    return "the host listens on port 49220: run under scripts/test-services scripts/netns-exec";
  if (test::portAccepts(kPort)) return "port 49220 is already taken";
  test::PrivateXServer server;
  if (!server.ok()) return "Xvfb could not be started";
  // The drawing client's full-screen window comes first, so the host's window maps above it.
  test::XTestClient drawer(server.display());
  if (!drawer.ok()) return "the private display is unreachable";
  drawer.drawPattern();
  drawer.sync();
  std::mutex drawing;  // one request stream, two drawing threads

  TemporaryFolder folder;
  if (folder.path.empty()) return "no temporary folder";
  test::HostProcess host(server.display(), folder.path.string(),
                        {{"TESSARY_KEYCHAIN", "file:" + (folder.path / "keychain").string()}});
  if (!host.waitListening(kPort)) return "the host did not start listening";
  auto payload = scanPairingCode(server.display(), folder.path);
  if (!payload) return "no pairing code on the host's window";
  auto windows = hostWindows(server.display(), drawer.width(), drawer.height());
  if (windows.empty()) return "the host's window is not on the display";
  auto blocks = freeBlocks(windows);
  if (!blocks) return "no room on the screen beside the host's window";
  const Rect probeBlock = blocks->first, busyBlock = blocks->second;
  for (const Rect& w : windows)
    result.layout += std::to_string(w.w) + "x" + std::to_string(w.h) + "+" + std::to_string(w.x) + "+" +
                     std::to_string(w.y) + " ";
  result.layout += "(probe block at " + std::to_string(probeBlock.x) + "," + std::to_string(probeBlock.y) +
                   ", busy block at " + std::to_string(busyBlock.x) + "," + std::to_string(busyBlock.y) + ")";

  test::PhoneClient phone(LANEndpoint{"127.0.0.1", kPort});
  if (!phone.connect()) return "the phone could not connect";
  auto answer = phone.pair(payload->hostID, payload->hostPublicKey, payload->token);
  if (!answer || !answer->asAccepted()) return "pairing was not accepted";
  phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  if (!phone.receiveKind(WireMessageKind::pong)) return "no pong after pairing";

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
      auto receivedAt = SteadyClock::now();
      {
        std::lock_guard lock(state.mutex);
        ++state.videoMessages;
      }
      bool ok = decoder.decode(message->decodePayload<VideoPacket>(), [&](const AVFrame& frame) {
        auto decodedAt = SteadyClock::now();
        auto seen = probe(frame, probeBlock.x, probeBlock.y);
        std::lock_guard lock(state.mutex);
        ++state.decodedFrames;
        state.cv.notify_all();
        if (!seen || state.target < 0 || state.seen || !matches(*seen, kColours[state.target % 3])) return;
        state.seen = true;
        if (state.target >= kWarmUp) {
          state.latencies.push_back(std::chrono::duration<double, std::milli>(decodedAt - state.drawnAt).count());
          state.arrivals.push_back(std::chrono::duration<double, std::milli>(receivedAt - state.drawnAt).count());
        }
      });
      if (!ok) {
        std::lock_guard lock(state.mutex);
        ++state.decodeErrors;
      }
    }
  });
  struct Join {
    std::atomic<bool>& stopping;
    std::thread& thread;
    ~Join() {
      stopping = true;
      if (thread.joinable()) thread.join();
    }
  } joinReceiver{stopping, receiver};

  phone.send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  {
    std::unique_lock lock(state.mutex);
    if (!state.cv.wait_for(lock, 10s, [&] { return state.decodedFrames > 0; })) return "no decodable frame arrived";
  }
  // The still screen: after the first frames settle, nothing on the display changes.
  std::this_thread::sleep_for(1s);
  std::uint64_t quietStart;
  {
    std::lock_guard lock(state.mutex);
    quietStart = state.videoMessages;
  }
  std::this_thread::sleep_for(kQuietInterval);
  {
    std::lock_guard lock(state.mutex);
    result.stillFrames = state.videoMessages - quietStart;
  }

  // The busy screen: another block changes every frame (at 60 Hz, twice the stream's rate).
  std::atomic<bool> animating{screen == Screen::busy};
  std::thread animator([&] {
    for (int i = 0; animating && i < 100'000; ++i) {
      {
        std::lock_guard lock(drawing);
        drawer.fill(busyBlock.x, busyBlock.y, busyBlock.w, busyBlock.h, (i % 2) ? 0xFFFFFF : 0x202020);
        drawer.sync();
      }
      std::this_thread::sleep_for(16ms);
    }
  });
  struct StopAnimator {
    std::atomic<bool>& animating;
    std::thread& thread;
    ~StopAnimator() {
      animating = false;
      thread.join();
    }
  } stopAnimator{animating, animator};

  double cpuBefore = 0;
  SteadyClock::time_point wallBefore;
  std::uint64_t framesBefore = 0;
  auto runDeadline = SteadyClock::now() + kRunTimeout;
  unsigned lcg = 12345;  // a spread of draw times over the frame interval, the same every run
  for (int i = 0; i < kWarmUp + kSamples && SteadyClock::now() < runDeadline; ++i) {
    if (!host.running()) return "the host process ended";
    if (i == kWarmUp) {
      cpuBefore = host.cpuSeconds();
      std::lock_guard lock(state.mutex);
      framesBefore = state.videoMessages;
      wallBefore = SteadyClock::now();
    }
    lcg = lcg * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::milliseconds((lcg >> 16) % 34));
    {
      std::lock_guard draw(drawing);
      drawer.sync();
      {
        std::lock_guard lock(state.mutex);
        state.target = i;
        state.seen = false;
        state.drawnAt = SteadyClock::now();
      }
      drawer.fill(probeBlock.x, probeBlock.y, probeBlock.w, probeBlock.h, kColours[i % 3]);
      drawer.sync();
    }
    std::unique_lock lock(state.mutex);
    bool seen = state.cv.wait_for(lock, kSampleTimeout, [&] { return state.seen; });
    if (!seen && i >= kWarmUp) ++result.missed;
  }
  {
    std::lock_guard lock(state.mutex);
    result.latencies = state.latencies;
    result.arrivals = state.arrivals;
    result.decodeErrors = state.decodeErrors;
    result.frames = state.videoMessages - framesBefore;
  }
  result.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
  result.hostCpuSeconds = host.cpuSeconds() - cpuBefore;
  if (result.latencies.empty()) return "no decoded frame showed a drawn colour";
  return {};
}

double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  auto index = std::size_t(std::min(double(sorted.size() - 1), p * double(sorted.size() - 1) + 0.5));
  return sorted[index];
}

void report(benchmark::State& state, Screen screen, double targetMs) {
  Result result;
  std::string error;
  for (auto _ : state) {
    result = Result{};
    error = run(screen, result);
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
  double fps = result.wallSeconds > 0 ? double(result.frames) / result.wallSeconds : 0;
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = p95;
  double arrival = percentile(result.arrivals, 0.5);
  state.counters["arrival_median_ms"] = arrival;
  state.counters["host_cpu_percent"] = cpuPercent;
  state.counters["frames_per_second"] = fps;
  state.counters["samples"] = double(result.latencies.size());
  state.counters["missed"] = result.missed;
  state.counters["decode_errors"] = result.decodeErrors;
  state.counters["still_frames"] = double(result.stillFrames);
  const char* name = screen == Screen::still ? "still screen" : "busy screen";
  std::printf("host_latency 1080p30, %s: median %.1f ms (target < %.0f ms: %s), p95 %.1f ms over %zu samples "
              "(%d missed, %d decode errors), the packet in at the phone after %.1f ms (median); %.1f frames/s sent; "
              "tessary-host CPU %.1f%% of a core\n",
              name, median, targetMs, median < targetMs ? "met" : "NOT met", p95, result.latencies.size(),
              result.missed, result.decodeErrors, arrival, fps, cpuPercent);
  if (screen == Screen::still)
    std::printf("host_latency still screen: %llu frames sent in %lld s of an unchanging screen after the first "
                "(expected 0: %s); host window at %s\n",
                static_cast<unsigned long long>(result.stillFrames),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kQuietInterval).count()),
                result.stillFrames == 0 ? "met" : "NOT met", result.layout.c_str());
  std::fflush(stdout);
}

void BM_HostLatencyStillScreen(benchmark::State& state) { report(state, Screen::still, 20); }
void BM_HostLatencyBusyScreen(benchmark::State& state) { report(state, Screen::busy, 30); }
BENCHMARK(BM_HostLatencyStillScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostLatencyBusyScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
