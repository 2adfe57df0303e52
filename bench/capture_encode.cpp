// 1080p screen capture + H.264 encode against ffmpeg's x11grab + libx264 on the same
// display and content, in one run: CPU time per frame and capture-to-packet latency.
// Beside it, the BGRX to NV12 conversion alone (no display needed): a whole 1080p frame
// and a frame of which two 160x160 blocks changed, each against libswscale's whole-frame
// conversion as the capture did it before, and the threaded 1440p to 1080p scaling.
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

#include <random>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "TessaryCore/foundation/MainQueue.hpp"
#include "platform/capture/NV12Converter.hpp"
#include "Tessary/session/ScreenCaptureController.hpp"
#include "tests/support/XTestClient.hpp"

namespace {

using namespace tessary;
// Both grabbers run for this many frames: about 10 seconds at 30 frames a second.
constexpr int kFrames = 300;

// User plus system time, in seconds.
double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Steady-clock nanoseconds. Latencies subtract capture stamps from this, so those stamps must come
// from the same clock.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A child process keeps a moving box over the test pattern, so every frame interval
// has a change for both grabbers.
pid_t startAnimation() {
  // The parent returns at once with the child's id. The child never leaves this function: it exits
  // on a failed connection or draws until it is killed.
  pid_t pid = fork();
  if (pid != 0) return pid;
  test::XTestClient client;
  if (!client.ok()) _exit(1);
  client.drawPattern();
  for (int i = 0;; ++i) {
    // The modulo keeps the 400-pixel box on the screen. At width 1920, x runs below 1520, so step
    // 117 (1521) wraps to 1.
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

// Records capture times and packet arrivals through two callbacks, then works out CPU time per
// packet and the latency figures after the stream has stopped.
Result runOurs() {
  ManualMainQueue main;
  auto controller = ScreenCaptureController::make(main);
  std::mutex mutex;
  std::map<std::int64_t, std::int64_t> captured;  // millisecond stamp → capture time
  std::vector<double> latencies;
  std::atomic<int> packets{0};
  controller->setOnFrame([&](PixelBufferRef, std::int64_t ns) {
    std::lock_guard lock(mutex);
    // Packets carry only milliseconds, so the stamp is rounded to serve as the key: 33,366,700 ns
    // is stored under 33.
    captured[std::llround(double(ns) / 1e6)] = ns;
  });
  controller->onPacket = [&](const VideoPacket& p) {
    // Taken before the lock, so waiting for the mutex does not count as latency.
    std::int64_t arrived = now();
    std::lock_guard lock(mutex);
    // A packet without a matching stamp adds no latency sample but still counts towards kFrames.
    if (auto it = captured.find(p.presentationTimeMilliseconds); it != captured.end())
      latencies.push_back(double(arrived - it->second) / 1e6);
    ++packets;
  };
  rusage before{}, after{};
  // RUSAGE_SELF covers all threads of this process and leaves out the animation child.
  getrusage(RUSAGE_SELF, &before);
  // The same numbers stand in ffmpeg's arguments below (1920x1080, 30, 6M, 60); change both
  // together or the comparison no longer holds.
  controller->start({1920, 1080, 30, 6'000'000, 60});
  // Bounds the wait if packets stop coming; the CPU time is then divided by those that did arrive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (packets < kFrames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  controller->stop();
  getrusage(RUSAGE_SELF, &after);
  Result r;
  // The floor of 1 avoids dividing by zero when no packet came.
  r.cpuPerFrame = (cpuSeconds(after) - cpuSeconds(before)) / std::max(1, packets.load());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    double sum = 0;
    for (double l : latencies) sum += l;
    r.latencyMean = sum / double(latencies.size());
    // 300 samples give index 285 of the sorted list, and a single sample gives index 0.
    r.latencyP95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  return r;
}

// Returns CPU seconds per frame, or -1 when ffmpeg cannot be started or fails.
double runFFmpeg() {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
  std::string frames = std::to_string(kFrames);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-f", "x11grab", "-video_size", "1920x1080", "-framerate",
           "30", "-i", display.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
           "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-b:v", "6M", "-g", "60", "-frames:v", frames.c_str(),
           "-f", "null", "-", static_cast<char*>(nullptr));
    // Reached only if execlp fails; the non-zero status makes the parent return -1.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Reports the usage of this one child, so the animation process does not enter the figure.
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
  // Gives the child time to connect and draw the pattern before the first capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Result ours;
  double ffmpeg = 0;
  for (auto _ : state) {
    ours = runOurs();
    ffmpeg = runFFmpeg();
  }
  // The child's drawing loop has no end of its own, so it is killed and then reaped.
  kill(animation, SIGKILL);
  waitpid(animation, nullptr, 0);
  // Catches the -1 and also keeps the ratio below from dividing by zero.
  if (ffmpeg <= 0) {
    state.SkipWithError("ffmpeg x11grab run failed");
    return;
  }
  state.counters["ours_cpu_ms_per_frame"] = ours.cpuPerFrame * 1e3;
  state.counters["ffmpeg_cpu_ms_per_frame"] = ffmpeg * 1e3;
  state.counters["cpu_ratio_ours_to_ffmpeg"] = ours.cpuPerFrame / ffmpeg;
  state.counters["latency_mean_ms"] = ours.latencyMean;
  state.counters["latency_p95_ms"] = ours.latencyP95;
  // One frame interval is 33.3 ms, so a mean latency of 20 ms gives 0.6.
  state.counters["latency_ratio_to_frame_interval"] = ours.latencyMean / (1000.0 / 30);
}
// One iteration is enough, as it already averages over hundreds of frames from each grabber.
BENCHMARK(BM_CaptureEncode1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Screen-like content: noise over the top third, flat blocks below.
std::vector<std::uint8_t> screenImage(int width, int height) {
  // The fixed seed gives the same image on every run.
  std::mt19937 random(1);
  std::vector<std::uint8_t> bgrx(std::size_t(width) * height * 4);
  // Below the noise, each run of 4096 bytes (1024 pixels) has one value in all channels, hence a
  // flat grey.
  for (std::size_t i = 0; i < bgrx.size(); ++i)
    bgrx[i] = i < bgrx.size() / 3 ? std::uint8_t(random()) : std::uint8_t((i / 4096) * 37);
  return bgrx;
}

// One-thread libswscale BGRX to NV12 at the same size, as the capture converted before.
double swscaleSeconds(const std::vector<std::uint8_t>& bgrx, int width, int height, int rounds) {
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12,
                                       SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  // Full-range RGB in, video-range BT.709 out; 1 << 16 is 1.0 in 16.16 fixed point, which leaves
  // contrast and saturation unchanged.
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  auto frame = PixelBuffer::makeNV12(width, height);
  const std::uint8_t* source[4] = {bgrx.data(), nullptr, nullptr, nullptr};
  int sourceStride[4] = {width * 4, 0, 0, 0};
  // NV12 has two planes, luma and interleaved chroma, so the other two entries stay null.
  std::uint8_t* destination[4] = {frame->luma(), frame->chroma(), nullptr, nullptr};
  int destinationStride[4] = {frame->lumaStride(), frame->chromaStride(), 0, 0};
  // Started after the context and frame exist, so only conversion is timed.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sws_scale(context, source, sourceStride, 0, height, destination, destinationStride);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / rounds;
  sws_freeContext(context);
  return seconds;
}

void BM_ConvertWholeFrame1080p(benchmark::State& state) {
  auto bgrx = screenImage(1920, 1080);
  auto converter = NV12Converter::make(1920, 1080, 1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(converter->convert(bgrx.data(), 1920 * 4));
  // Runs after the timed loop, so the reference does not add to the benchmark's own time.
  state.counters["swscale_ms"] = swscaleSeconds(bgrx, 1920, 1080, 10) * 1e3;
}
BENCHMARK(BM_ConvertWholeFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertTwoChangedBlocks1080p(benchmark::State& state) {
  auto bgrx = screenImage(1920, 1080);
  auto converter = NV12Converter::make(1920, 1080, 1920, 1080);
  // Done outside the loop to keep the first whole-frame conversion out of the timing.
  converter->convert(bgrx.data(), 1920 * 4);
  // Corners rather than sizes: 200 - 40 and 1720 - 1560 both give 160.
  const ImageRect changed[] = {{40, 40, 200, 200}, {1560, 40, 1720, 200}};
  std::vector<PixelBufferRef> held;  // an encoder queue's worth of frames in flight
  for (auto _ : state) {
    held.push_back(converter->convertChanged(bgrx.data(), 1920 * 4, changed));
    // From the fourth pass on the oldest reference is dropped, so three earlier frames are still
    // held during each later conversion.
    if (held.size() > 3) held.erase(held.begin());
  }
  state.counters["swscale_ms"] = swscaleSeconds(bgrx, 1920, 1080, 10) * 1e3;
}
BENCHMARK(BM_ConvertTwoChangedBlocks1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scale1440pTo1080p(benchmark::State& state) {
  auto bgrx = screenImage(2560, 1440);
  auto converter = NV12Converter::make(2560, 1440, 1920, 1080);
  // The stride follows the source width, 2560 * 4 = 10240 bytes, not the 1920 of the output.
  for (auto _ : state) benchmark::DoNotOptimize(converter->convert(bgrx.data(), 2560 * 4));
}
BENCHMARK(BM_Scale1440pTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
