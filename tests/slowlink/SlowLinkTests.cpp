// The real tessary-host process streaming to the phone-side client over a slow link (a
// paced, delayed relay of our own) while something on the display changes all the time.
// Video must stay fresh, replies must not wait behind it, and after a long stall the
// stream must go on from the present. Runs inside the test network namespace (port 49220).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/ScreenAnimation.hpp"
#include "tests/support/SlowLinkRelay.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::PhoneClient;
using test::SlowLinkRelay;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 49220;

// The host stamps video with its capture time on the monotonic clock; the phone runs on
// the same machine and reads the same clock.
double monotonicMilliseconds() {
  return std::chrono::duration<double, std::milli>(SteadyClock::now().time_since_epoch()).count();
}

struct VideoArrival {
  double at;   // ms, monotonic
  double age;  // ms since capture
  std::size_t bytes;
  bool keyFrame;
};

struct LinkRun {
  std::vector<VideoArrival> video;
  std::vector<double> pongRoundTrips;  // ms
};

double median(std::vector<double> values) {
  if (values.empty()) return 1e12;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class SlowLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_NETNS_ACTIVE") == "1", "the test network namespace");
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    configHome = std::filesystem::temp_directory_path() / ("tessary-slowlink-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(configHome);
    // A file keychain of the run's own: the test is about the link, not the Secret Service.
    host = std::make_unique<HostProcess>(
        server->display(), configHome.string(),
        HostProcess::Environment{{"TESSARY_KEYCHAIN", "file:" + (configHome / "keychain").string()}});
    ASSERT_TRUE(host->waitListening(kPort)) << host->output();
    payload = test::scanPairingCode(server->display(), (configHome / "screen.png").string());
    screen = std::make_unique<test::XTestClient>(server->display());
    ASSERT_TRUE(screen->ok());
    screen->drawPattern();
    screen->sync();
  }
  void TearDown() override {
    animation.reset();
    screen.reset();
    if (host) {
      // The host quits cleanly, with nothing a sanitizer or the runtime complained of.
      auto status = host->stop();
      EXPECT_EQ(status, std::optional<int>(0)) << host->output();
      const auto output = host->output();
      for (const char* fault : {"Sanitizer", "runtime error", "double free", "terminate called"})
        EXPECT_EQ(output.find(fault), std::string::npos) << output;
    }
    host.reset();
    std::filesystem::remove_all(configHome);
  }

  // Connects through `relay`, pairs and starts the stream.
  std::unique_ptr<PhoneClient> startPhone(SlowLinkRelay& relay) {
    auto phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", relay.port()});
    EXPECT_TRUE(phone->connect(10s));
    auto answer = phone->pair(payload.hostID, payload.hostPublicKey, payload.token, 10s);
    EXPECT_TRUE(answer && answer->asAccepted());
    phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    EXPECT_TRUE(phone->receiveKind(WireMessageKind::pong, 10s));
    phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    animation = std::make_unique<test::ScreenAnimation>(*screen);
    return phone;
  }

  // Receives for `duration`, pinging every second (while `ping`).
  LinkRun receive(PhoneClient& phone, std::chrono::milliseconds duration, bool ping = true) {
    LinkRun run;
    auto end = SteadyClock::now() + duration;
    double pingSentAt = -1;  // none outstanding
    auto nextPing = SteadyClock::now() + 1s;
    for (int i = 0; i < 1'000'000 && SteadyClock::now() < end; ++i) {
      if (ping && pingSentAt < 0 && SteadyClock::now() >= nextPing) {
        pingSentAt = monotonicMilliseconds();
        phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
        nextPing = SteadyClock::now() + 1s;
      }
      auto message = phone.receive(50ms);
      if (!message) continue;
      double now = monotonicMilliseconds();
      if (message->kind == WireMessageKind::video) {
        auto packet = message->decodePayload<VideoPacket>();
        run.video.push_back(
            {now, now - double(packet.presentationTimeMilliseconds), packet.accessUnit.size(), packet.isKeyFrame});
      } else if (message->kind == WireMessageKind::pong && pingSentAt >= 0) {
        run.pongRoundTrips.push_back(now - pingSentAt);
        pingSentAt = -1;
      }
    }
    return run;
  }

  // The steady state after 30 s on the link: the last 15 s.
  void expectFreshAndResponsive(const LinkRun& run, double startedAt, double medianAgeLimit, double linkRoundTrip,
                                const PhoneClient& phone) {
    std::vector<double> ages;
    std::size_t changes = 0;
    double largestGap = 0, previous = startedAt + 15'000;
    for (const auto& arrival : run.video) {
      if (arrival.at < startedAt + 15'000) continue;
      ages.push_back(arrival.age);
      ++changes;
      largestGap = std::max(largestGap, arrival.at - previous);
      previous = arrival.at;
    }
    double medianAge = median(ages);
    std::printf("video packets in the last 15 s: %zu, median age %.0f ms, largest gap %.0f ms\n", changes, medianAge,
                largestGap);
    EXPECT_LT(medianAge, medianAgeLimit);
    // The picture keeps changing: video keeps coming.
    EXPECT_GE(changes, 15u);
    EXPECT_LT(largestGap, 3000.0);
    // Replies never wait behind video (the first pings ran while the rate settled).
    ASSERT_GE(run.pongRoundTrips.size(), 20u);
    for (std::size_t i = 5; i < run.pongRoundTrips.size(); ++i)
      EXPECT_LT(run.pongRoundTrips[i], linkRoundTrip + 1000.0) << "pong " << i;
    std::printf("pong round trips: median %.0f ms\n", median(run.pongRoundTrips));
    EXPECT_EQ(phone.counterInversions(), 0u);
    // Dropped video never took a counter: sealed only as it went to the socket.
    EXPECT_EQ(phone.counterGaps(), 0u);
  }

  std::unique_ptr<test::PrivateXServer> server;
  std::filesystem::path configHome;
  std::unique_ptr<HostProcess> host;
  PairingPayload payload;
  std::unique_ptr<test::XTestClient> screen;
  std::unique_ptr<test::ScreenAnimation> animation;
};

TEST_F(SlowLinkTest, TwoMegabitsWith200MillisecondsEachWayThenAOneMinuteStall) {
  SlowLinkRelay relay(kPort, {2'000'000, 200ms});
  ASSERT_TRUE(relay.ok());
  auto phone = startPhone(relay);
  double startedAt = monotonicMilliseconds();
  auto run = receive(*phone, 30s);
  expectFreshAndResponsive(run, startedAt, 1000.0, 400.0, *phone);

  // The link stops for a minute. What the host still had on the wire (its socket and the
  // link itself) comes first; then the stream goes on from the present, not from a minute
  // of backlog.
  relay.setStalled(true);
  receive(*phone, 60s, false);
  double resumedAt = monotonicMilliseconds();
  relay.setStalled(false);
  auto after = receive(*phone, 6s, false);
  std::size_t staleBytes = 0;
  std::optional<double> firstFreshAt;
  for (const auto& arrival : after.video) {
    if (arrival.age < 1000.0) {
      if (!firstFreshAt) firstFreshAt = arrival.at;
    } else {
      EXPECT_FALSE(firstFreshAt) << "old video after fresh video";
      staleBytes += arrival.bytes;
    }
  }
  ASSERT_TRUE(firstFreshAt);
  std::printf("after the stall: %zu stale bytes, fresh video after %.0f ms\n", staleBytes, *firstFreshAt - resumedAt);
  // At most what was in flight when the link stopped (the host's socket and the link's queue).
  EXPECT_LT(staleBytes, 256u * 1024);
  EXPECT_LT(*firstFreshAt - resumedAt, 2000.0);
  EXPECT_EQ(phone->counterInversions(), 0u);
  EXPECT_EQ(phone->counterGaps(), 0u);
}

TEST_F(SlowLinkTest, TwoHundredFiftyKilobitsWith200MillisecondsEachWay) {
  SlowLinkRelay relay(kPort, {250'000, 200ms});
  ASSERT_TRUE(relay.ok());
  auto phone = startPhone(relay);
  double startedAt = monotonicMilliseconds();
  auto run = receive(*phone, 30s);
  expectFreshAndResponsive(run, startedAt, 2000.0, 400.0, *phone);
  // Nothing piles up at the host: the link carried about what it can.
  double seconds = (monotonicMilliseconds() - startedAt) / 1000.0;
  EXPECT_LT(double(relay.bytesFromTarget()) * 8.0 / seconds, 250'000 * 1.1);
}

}  // namespace
}  // namespace tessary
