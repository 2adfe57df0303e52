// The local road's send path against link rate, through the real tessary-host process:
// the built executable runs on a private Xvfb (file keychain and settings in a folder of
// the run's own) while a block moves on the display; the phone-side client pairs over
// loopback through a paced relay with 200 ms each way (the tests' SlowLinkRelay) and
// streams for 20 s. Reported per link rate, over the last 10 s: the video's age at the
// phone (capture to arrival, median and 95th percentile), the media bitrate that arrived,
// what the link carried, the packets per second and the round trip of a ping.
// The host listens on its fixed port, so run inside the test namespace:
//   scripts/test-services scripts/netns-exec build-test/bench/bench-slow_link
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/protocol/PairingPayload.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/ScreenAnimation.hpp"
#include "tests/support/SlowLinkRelay.hpp"
#include "tests/support/XTestClient.hpp"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 49220;
constexpr auto kRun = 20s;
constexpr double kMeasuredFromMs = 10'000;  // the rate has settled by then

double monotonicMilliseconds() {
  return std::chrono::duration<double, std::milli>(SteadyClock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

void BM_SlowLink(benchmark::State& state) {
  std::int64_t rate = state.range(0);
  test::PrivateXServer server;
  if (!server.ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  auto folder = std::filesystem::temp_directory_path() / ("tessary-bench-slowlink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  auto host = std::make_unique<test::HostProcess>(
      server.display(), folder.string(),
      test::HostProcess::Environment{{"TESSARY_KEYCHAIN", "file:" + (folder / "keychain").string()}});
  if (!host->waitListening(kPort)) {
    state.SkipWithError("the host did not listen");
    return;
  }
  auto payload = test::scanPairingCode(server.display(), (folder / "screen.png").string());
  test::XTestClient screen(server.display());
  screen.drawPattern();
  screen.sync();

  for (auto _ : state) {
    test::SlowLinkRelay relay(kPort, {rate, 200ms});
    test::PhoneClient phone(LANEndpoint{"127.0.0.1", relay.port()});
    if (!phone.connect(10s) || !phone.pair(payload.hostID, payload.hostPublicKey, payload.token, 10s)) {
      state.SkipWithError("pairing failed");
      break;
    }
    phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    phone.receiveKind(WireMessageKind::pong, 10s);
    phone.send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    test::ScreenAnimation animation(screen);

    std::vector<double> ages, roundTrips;
    double media = 0;
    std::uint64_t linkBytesAtStart = 0;
    bool measuring = false;
    double start = monotonicMilliseconds();
    double pingAt = -1;  // none outstanding
    double nextPing = start + 1000;
    auto end = SteadyClock::now() + kRun;
    for (int i = 0; i < 1'000'000 && SteadyClock::now() < end; ++i) {
      double now = monotonicMilliseconds();
      if (!measuring && now - start >= kMeasuredFromMs) {
        measuring = true;
        linkBytesAtStart = relay.bytesFromTarget();
      }
      if (pingAt < 0 && now >= nextPing) {
        pingAt = now;
        nextPing = now + 1000;
        phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
      }
      auto message = phone.receive(50ms);
      if (!message) continue;
      now = monotonicMilliseconds();
      if (message->kind == WireMessageKind::pong && pingAt >= 0) {
        if (measuring) roundTrips.push_back(now - pingAt);
        pingAt = -1;
      } else if (message->kind == WireMessageKind::video && measuring) {
        auto packet = message->decodePayload<VideoPacket>();
        ages.push_back(now - double(packet.presentationTimeMilliseconds));
        media += double(packet.accessUnit.size());
      }
    }
    double seconds = (monotonicMilliseconds() - start - kMeasuredFromMs) / 1000;
    state.SetIterationTime(seconds);
    state.counters["link_kbit_s"] = rate > 0 ? double(rate) / 1000 : 0;
    state.counters["age_median_ms"] = percentile(ages, 0.5);
    state.counters["age_p95_ms"] = percentile(ages, 0.95);
    state.counters["video_kbit_s"] = media * 8 / seconds / 1000;
    state.counters["wire_kbit_s"] = double(relay.bytesFromTarget() - linkBytesAtStart) * 8 / seconds / 1000;
    state.counters["packets_s"] = double(ages.size()) / seconds;
    state.counters["pong_median_ms"] = percentile(roundTrips, 0.5);
    state.counters["counter_inversions"] = double(phone.counterInversions());
  }
  host->stop();
}

// 0: an unpaced relay (only its 200 ms each way).
BENCHMARK(BM_SlowLink)
    ->Arg(2'000'000)
    ->Arg(6'000'000)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
