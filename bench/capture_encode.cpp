// 1080p screen capture + H.264 encode against ffmpeg's x11grab + libx264 on the same
// display and content, in one run: CPU time per frame and capture-to-packet latency.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/MainQueue.hpp"
#include "Tessary/session/ScreenCaptureController.hpp"
#include "tests/support/XTestClient.hpp"

namespace {

using namespace tessary;
constexpr int kFrames = 300;

double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A child process keeps a moving box over the test pattern, so every frame interval
// has a change for both grabbers.
pid_t startAnimation() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  test::XTestClient client;
  if (!client.ok()) _exit(1);
  client.drawPattern();
  for (int i = 0;; ++i) {
    int x = (i * 13) % (client.width() - 400);
    client.fill(x, 300, 400, 300, 0x000000u + std::uint32_t(i * 0x010203));
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    client.fill(x, 300, 400, 300, 0xC0C0C0);
  }
}

struct Result {
  double cpuPerFrame = 0;
  double latencyMean = 0, latencyP95 = 0;
};

Result runOurs() {
  ManualMainQueue main;
  auto controller = ScreenCaptureController::make(main);
  std::mutex mutex;
  std::map<std::int64_t, std::int64_t> captured;  // millisecond stamp → capture time
  std::vector<double> latencies;
  std::atomic<int> packets{0};
  controller->setOnFrame([&](PixelBufferRef, std::int64_t ns) {
    std::lock_guard lock(mutex);
    captured[std::llround(double(ns) / 1e6)] = ns;
  });
  controller->onPacket = [&](const VideoPacket& p) {
    std::int64_t arrived = now();
    std::lock_guard lock(mutex);
    if (auto it = captured.find(p.presentationTimeMilliseconds); it != captured.end())
      latencies.push_back(double(arrived - it->second) / 1e6);
    ++packets;
  };
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  controller->start({1920, 1080, 30, 6'000'000, 60});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (packets < kFrames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  controller->stop();
  getrusage(RUSAGE_SELF, &after);
  Result r;
  r.cpuPerFrame = (cpuSeconds(after) - cpuSeconds(before)) / std::max(1, packets.load());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    double sum = 0;
    for (double l : latencies) sum += l;
    r.latencyMean = sum / double(latencies.size());
    r.latencyP95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  return r;
}

double runFFmpeg() {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
  std::string frames = std::to_string(kFrames);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-f", "x11grab", "-video_size", "1920x1080", "-framerate",
           "30", "-i", display.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
           "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-b:v", "6M", "-g", "60", "-frames:v", frames.c_str(),
           "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpuSeconds(usage) / kFrames;
}

void BM_CaptureEncode1080p(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set (run under scripts/test-services)");
    return;
  }
  pid_t animation = startAnimation();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Result ours;
  double ffmpeg = 0;
  for (auto _ : state) {
    ours = runOurs();
    ffmpeg = runFFmpeg();
  }
  kill(animation, SIGKILL);
  waitpid(animation, nullptr, 0);
  if (ffmpeg <= 0) {
    state.SkipWithError("ffmpeg x11grab run failed");
    return;
  }
  state.counters["ours_cpu_ms_per_frame"] = ours.cpuPerFrame * 1e3;
  state.counters["ffmpeg_cpu_ms_per_frame"] = ffmpeg * 1e3;
  state.counters["cpu_ratio_ours_to_ffmpeg"] = ours.cpuPerFrame / ffmpeg;
  state.counters["latency_mean_ms"] = ours.latencyMean;
  state.counters["latency_p95_ms"] = ours.latencyP95;
  state.counters["latency_ratio_to_frame_interval"] = ours.latencyMean / (1000.0 / 30);
}
BENCHMARK(BM_CaptureEncode1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
