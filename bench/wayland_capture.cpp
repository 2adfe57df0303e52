// The Wayland road beside the X11 road, in one run, on the same content and size: 1080p
// capture + H.264 through mutter's screen cast (PipeWireCaptureStream) and through an
// Xvfb of the benchmark's own (X11CaptureStream), each into the same encoder at 1080p30.
// The content of both is a still background with one small thing moving on it: the
// cursor, drawn into the cast, over mutter's own background on Wayland; a block of the
// cursor's size on a black monitor on X11 (SHM grabs carry no cursor). Measured per road:
//   cpu_ms_per_frame   this process's CPU time per encoded frame while the thing moves
//                      every 16 ms (the compositor and the X server are other processes)
//   latency_median_ms  from just before an isolated change is asked for (a pointer move,
//                      a fill) to the first packet after it, over 60 changes 150 ms apart;
//                      change_to_frame_median_ms is the part until the capture stream
//                      handed the frame out (on Wayland mostly the compositor's own work)
// and for the Wayland road the frames a still desktop sends over 2 s after the first
// (should be 0) and the time from a key-frame request on a still desktop to its packet.
// Targets: Wayland CPU per frame at most 1.2 times the X11 road's; median under 35 ms.
// Runs on the test desktop:
//   scripts/wayland-session build-test/bench/bench-wayland_capture
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Tessary/session/H264Encoder.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/PipeWireCaptureStream.hpp"
#include "platform/capture/X11CaptureStream.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"
#include "tests/support/MutterCast.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBusyFrames = 300;
constexpr int kSamples = 60;
constexpr int kBlock = 24;  // about the cursor's size
const CaptureProfile kProfile{kWidth, kHeight, 30, 6'000'000, 60};

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One road's capture stream feeding an encoder; counts packets and keeps their times.
struct Road {
  SerialQueue queue{"tessary.capture"};
  std::shared_ptr<H264Encoder> encoder;
  std::function<void()> start, stop, keyFrame;
  std::mutex mutex;
  std::condition_variable arrived;
  int packets = 0;
  int keyPackets = 0;
  int frames = 0;
  std::vector<SteadyClock::time_point> packetTimes;  // of every packet, in order
  std::vector<SteadyClock::time_point> frameTimes;   // of every frame the stream handed out
  SteadyClock::time_point lastKeyPacket{};

  Road() {
    encoder = std::make_shared<H264Encoder>(kWidth, kHeight, kProfile);
    encoder->onPacket = [this](const VideoPacket& packet) {
      std::lock_guard lock(mutex);
      auto now = SteadyClock::now();
      ++packets;
      packetTimes.push_back(now);
      if (packet.isKeyFrame) {
        ++keyPackets;
        lastKeyPacket = now;
      }
      arrived.notify_all();
    };
  }
  ~Road() { encoder->close(); }
  void frame(PixelBufferRef frame, std::int64_t ns) {
    {
      std::lock_guard lock(mutex);
      ++frames;
      frameTimes.push_back(SteadyClock::now());
    }
    encoder->encode(std::move(frame), ns);
  }
  int packetCount() {
    std::lock_guard lock(mutex);
    return packets;
  }
  int frameCount() {
    std::lock_guard lock(mutex);
    return frames;
  }
  // When the packet after the first `count` came, waiting at most `timeout` for it.
  std::optional<SteadyClock::time_point> packetAfter(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, timeout, [&] { return packets > count; })) return std::nullopt;
    return packetTimes[std::size_t(count)];
  }
  std::optional<SteadyClock::time_point> frameTime(int index) {
    std::lock_guard lock(mutex);
    if (index >= int(frameTimes.size())) return std::nullopt;
    return frameTimes[std::size_t(index)];
  }
  void settle(std::chrono::milliseconds quiet = 150ms) {
    for (int i = 0; i < 40; ++i) {
      int before = packetCount();
      std::this_thread::sleep_for(quiet);
      if (packetCount() == before) return;
    }
  }
};

struct Result {
  double cpuPerFrame = 0;
  double latencyMedian = 0;
  double latencyP95 = 0;
  double toFrameMedian = 0;  // the part until the capture stream handed the frame out
  int samples = 0;
};

// `move(i)` makes the i-th change (each at a new place). Busy: a change every 16 ms until
// kBusyFrames packets; then isolated changes, each timed to its first packet.
Result measure(Road& road, const std::function<void(int)>& move, const std::function<void()>& busyStart,
               const std::function<void()>& busyStop) {
  Result r;
  road.settle();
  int before = road.packetCount();
  double cpuBefore = cpuSeconds();
  busyStart();
  auto deadline = SteadyClock::now() + 60s;
  while (road.packetCount() - before < kBusyFrames && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  double cpu = cpuSeconds() - cpuBefore;
  int packets = road.packetCount() - before;
  busyStop();
  r.cpuPerFrame = cpu / std::max(1, packets);

  road.settle();
  std::vector<double> latencies, toFrame;
  for (int i = 0; i < kSamples + 5; ++i) {
    int count = road.packetCount();
    int frames = road.frameCount();
    auto asked = SteadyClock::now();
    move(10'000 + i);
    auto packet = road.packetAfter(count, 1000ms);
    auto frame = road.frameTime(frames);
    if (packet && frame && i >= 5) {
      latencies.push_back(std::chrono::duration<double, std::milli>(*packet - asked).count());
      toFrame.push_back(std::chrono::duration<double, std::milli>(*frame - asked).count());
    }
    std::this_thread::sleep_for(150ms);
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(toFrame.begin(), toFrame.end());
  if (!toFrame.empty()) r.toFrameMedian = toFrame[toFrame.size() / 2];
  r.samples = int(latencies.size());
  if (!latencies.empty()) {
    r.latencyMedian = latencies[latencies.size() / 2];
    r.latencyP95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  return r;
}

// Where the i-th change puts the moving thing: a walk over the middle of the monitor.
std::pair<int, int> place(int i) { return {200 + (i * 37) % 1400, 200 + (i * 23) % 600}; }

void BM_WaylandBesideX11(benchmark::State& state) {
  if (test::environment("TESSARY_WAYLAND_ACTIVE") != "1") {
    state.SkipWithError("run on the test desktop: scripts/wayland-session build-test/bench/bench-wayland_capture");
    return;
  }
  Result x11, wayland;
  int stillFrames = -1;
  double keyFrameMs = -1;
  for (auto _ : state) {
    // --- X11: a private Xvfb, black, with a block moved by a child process when busy.
    {
      test::PrivateXServer server;
      if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
      }
      test::XTestClient client(server.display());
      client.fill(0, 0, kWidth, kHeight, 0x000000);
      client.sync();
      Road road;
      auto grabber = X11ScreenGrabber::open(server.display());
      auto stream = X11CaptureStream::make(std::move(grabber), {kWidth, kHeight, 33'333'333ns}, road.queue);
      if (!stream) {
        state.SkipWithError("no X11 capture stream");
        return;
      }
      stream->onFrame = [&road](PixelBufferRef frame, std::int64_t ns) { road.frame(std::move(frame), ns); };
      road.queue.sync([&] { stream->start(); });
      int last = 0;
      auto moveTo = [&](test::XTestClient& c, int i) {
        auto [px, py] = place(last);
        c.fill(px, py, kBlock, kBlock, 0x000000);
        auto [x, y] = place(i);
        c.fill(x, y, kBlock, kBlock, 0xFFFFFF);
        c.sync();
        last = i;
      };
      pid_t animation = -1;
      x11 = measure(
          road, [&](int i) { moveTo(client, i); },
          [&] {
            animation = fork();
            if (animation == 0) {
              test::XTestClient child(server.display());
              for (int i = 0;; ++i) {
                moveTo(child, i);
                std::this_thread::sleep_for(16ms);
              }
            }
          },
          [&] {
            kill(animation, SIGKILL);
            waitpid(animation, nullptr, 0);
          });
      road.queue.sync([&] { stream->stop(); });
    }

    // --- Wayland: mutter's screen cast, the cursor moved through mutter's remote desktop.
    {
      test::MutterCast cast;
      int fd = test::MutterCast::connectPipeWire();
      if (cast.node() == 0 || fd < 0) {
        state.SkipWithError("no screen cast from mutter");
        return;
      }
      Road road;
      auto stream = PipeWireCaptureStream::make({fd, cast.node(), kWidth, kHeight, 33'333'333ns}, road.queue);
      close(fd);
      if (!stream) {
        state.SkipWithError("no PipeWire capture stream");
        return;
      }
      stream->onFrame = [&road](PixelBufferRef frame, std::int64_t ns) { road.frame(std::move(frame), ns); };
      road.queue.sync([&] { stream->start(); });
      if (!road.packetAfter(0, 5000ms)) {
        state.SkipWithError("no first frame from the screen cast");
        return;
      }
      // The first motion of a new pointer device may be dropped.
      cast.movePointer(10, 10);
      road.settle(1000ms);
      int framesBefore = road.frameCount();
      std::this_thread::sleep_for(2s);
      stillFrames = road.frameCount() - framesBefore;
      {
        int keys = 0;
        {
          std::lock_guard lock(road.mutex);
          keys = road.keyPackets;
        }
        auto asked = SteadyClock::now();
        road.queue.async([&] {
          road.encoder->requestKeyFrame();
          stream->captureNow();
        });
        std::unique_lock lock(road.mutex);
        if (road.arrived.wait_for(lock, 2s, [&] { return road.keyPackets > keys; }))
          keyFrameMs = std::chrono::duration<double, std::milli>(road.lastKeyPacket - asked).count();
      }
      std::atomic<bool> busy{false};
      std::thread mover;
      wayland = measure(
          road,
          [&](int i) {
            auto [x, y] = place(i);
            cast.movePointer(x, y);
          },
          [&] {
            busy = true;
            mover = std::thread([&] {
              for (int i = 0; busy; ++i) {
                auto [x, y] = place(i);
                cast.movePointer(x, y);
                std::this_thread::sleep_for(16ms);
              }
            });
          },
          [&] {
            busy = false;
            mover.join();
          });
      road.queue.sync([&] { stream->stop(); });
    }
  }
  state.counters["x11_cpu_ms_per_frame"] = x11.cpuPerFrame * 1e3;
  state.counters["wayland_cpu_ms_per_frame"] = wayland.cpuPerFrame * 1e3;
  state.counters["cpu_ratio_wayland_to_x11"] = x11.cpuPerFrame > 0 ? wayland.cpuPerFrame / x11.cpuPerFrame : 0;
  state.counters["x11_latency_median_ms"] = x11.latencyMedian;
  state.counters["x11_latency_p95_ms"] = x11.latencyP95;
  state.counters["wayland_latency_median_ms"] = wayland.latencyMedian;
  state.counters["wayland_latency_p95_ms"] = wayland.latencyP95;
  state.counters["x11_change_to_frame_median_ms"] = x11.toFrameMedian;
  state.counters["wayland_change_to_frame_median_ms"] = wayland.toFrameMedian;
  state.counters["wayland_latency_samples"] = wayland.samples;
  state.counters["wayland_still_frames"] = stillFrames;
  state.counters["wayland_key_frame_ms"] = keyFrameMs;
}
BENCHMARK(BM_WaylandBesideX11)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
