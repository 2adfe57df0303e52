// The Internet road's media over a real bottleneck: headless Chromium as the phone in a
// namespace of its own, joined to the host's through the link-shaper (rate, delay, loss,
// outages). Runs under scripts/webrtc-netns-exec --phone-link (ctest does).
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "platform/webrtc/GstPeerConnection.hpp"
#include "tests/support/LinkShaperControl.hpp"
#include "tests/webrtc/WebRTCSessionSupport.hpp"

namespace tessary::testing {
namespace {

// Components are plain ints, so near() can subtract two of them and go negative without wrapping,
// and readPicture() can store JSON numbers directly. solid() narrows them to bytes when it draws.
struct Colour {
  int y, u, v;
};
// Any two entries differ by more than 32 in at least one component, twice the tolerance of near(),
// so one reading can never match two colours. Keep that distance when adding a colour. Several
// loops below index with a round number modulo the size of this table.
constexpr Colour kPalette[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}, {235, 128, 128},
                               {40, 128, 128}};

// A message without a type yields the empty default, so it is passed over instead of throwing
// inside a waitFor predicate.
bool isType(const Json& m, const char* type) { return m.value("type", "") == type; }

// The name comes from the environment. When the variable is unset the result is an empty string,
// because building a std::string from a null pointer would be undefined.
std::string phoneNetns() {
  const char* n = std::getenv("TESSARY_WEBRTC_PHONE_NETNS");
  return n ? n : "";
}

// Pictures made ahead of time, so drawing costs the feeder nothing.
PixelBufferRef solid(int width, int height, Colour c, int checkerOffset = -1) {
  // NV12 has a full-size luma plane followed by one half-size plane of interleaved U and V. Rows
  // are addressed through the stride, which may be wider than the picture.
  auto frame = PixelBuffer::makeNV12(width, height);
  for (int y = 0; y < height; ++y) {
    auto* row = frame->luma() + static_cast<std::size_t>(y) * frame->lumaStride();
    std::memset(row, c.y, static_cast<std::size_t>(width));
    // A moving checkerboard on the left keeps the stream busy; the centre stays plain.
    if (checkerOffset >= 0)
      for (int x = 0; x < width / 4; ++x) row[x] = ((x + checkerOffset) / 32 + y / 32) % 2 ? 220 : 30;
  }
  // One U,V pair covers a 2x2 block of pixels, so both loops run to half the size and each pair
  // takes two bytes.
  for (int y = 0; y < height / 2; ++y) {
    auto* row = frame->chroma() + static_cast<std::size_t>(y) * frame->chromaStride();
    for (int x = 0; x < width / 2; ++x) {
      row[2 * x] = static_cast<std::uint8_t>(c.u);
      row[2 * x + 1] = static_cast<std::uint8_t>(c.v);
    }
    // Makes the checkerboard grey. width / 4 bytes are width / 8 pairs, which cover width / 4
    // pixels: at 1280 wide, 320 bytes hold 160 pairs for the 320 leftmost pixels, the same strip
    // as in luma.
    if (checkerOffset >= 0) std::memset(row, 128, static_cast<std::size_t>(width / 4));
  }
  return frame;
}

// A moving pattern with a band of noise: simple enough to stay decodable at 2 Mbit/s,
// rich enough to use far more than 3 Mbit/s when the path allows.
std::vector<PixelBufferRef> busyFrames(int width, int height) {
  // The pattern moves 8 pixels a picture and repeats every 128, so 16 pictures make a seamless
  // loop: picture 16 would look like picture 0 outside the noise.
  std::vector<PixelBufferRef> out;
  // The seed is fixed, so every run draws the same pictures, and it carries on from one picture to
  // the next, so the noise differs between them and cannot be predicted from the previous frame.
  std::uint32_t seed = 7;
  for (int n = 0; n < 16; ++n) {
    auto frame = PixelBuffer::makeNV12(width, height);
    for (int y = 0; y < height; ++y) {
      auto* row = frame->luma() + static_cast<std::size_t>(y) * frame->lumaStride();
      // The band is one sixteenth of the height, starting at the middle: rows 540 to 606 at 1080.
      // Its height is what sets how many bits the stream needs, so changing it shifts both bitrate
      // expectations of the first test.
      const bool noisy = y >= height / 2 && y < height / 2 + height / 16;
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
    out.push_back(frame);
  }
  return out;
}

// Pushes what `next(n)` returns at 30 frames a second; none: the screen is still.
class ScreenFeeder {
 public:
  // The thread starts inside the constructor and calls `next` from there, so whatever `next`
  // captures by reference must be declared before the feeder, and values the test changes
  // meanwhile must be atomic.
  ScreenFeeder(std::shared_ptr<WebRTCPeerTransport> transport, std::function<PixelBufferRef(long)> next)
      : thread_([this, transport = std::move(transport), next = std::move(next)] {
          const auto start = std::chrono::steady_clock::now();
          // The cap of 18000 ticks ends the thread after about ten minutes even if nobody stops
          // it. A tick with no frame still counts, so n follows time and not pictures sent.
          for (long n = 0; !stop_ && n < 30L * 600; ++n) {
            if (auto frame = next(n))
              transport->pushVideoFrame(frame, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
            // Each deadline is computed from the start, not from the previous wake-up, so one slow
            // push does not delay all later frames. A late tick returns at once and the feeder
            // catches up.
            std::this_thread::sleep_until(start + std::chrono::microseconds(33'333) * (n + 1));
          }
        }) {}
  // Joining waits for at most the current tick. Tests declare the feeder after the session, so
  // pushing has ended before the session is torn down.
  ~ScreenFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialised in order, and the thread reads this
  // flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The counters are running totals since the stream began, so rates come from the difference of two
// readings divided by the difference of `at`. readInbound() fills the fields by position, so their
// order must match its list.
struct Inbound {
  double at = 0;  // ms
  double framesDecoded = 0, bytesReceived = 0, jitterBufferDelay = 0, jitterBufferEmitted = 0;
  double nackCount = 0, retransmitted = 0, pliCount = 0, packetsLost = 0, keyFramesDecoded = 0;
};

// Asks the page for its statistics and waits up to 5 s for the reply. Empty means no reply or no
// inbound video report yet. A counter that is missing or not a number reads as 0.
std::optional<Inbound> readInbound(WebRTCTestPeer& phone) {
  phone.send({{"type", "stats"}});
  auto s = phone.waitFor([](const Json& m) { return isType(m, "stats"); }, 5s);
  if (!s || !s->at("inbound").is_object()) return std::nullopt;
  const auto& i = s->at("inbound");
  auto num = [&](const char* k) { return i.contains(k) && i[k].is_number() ? i[k].get<double>() : 0.0; };
  return Inbound{num("timestamp"),        num("framesDecoded"), num("bytesReceived"),
                 num("jitterBufferDelay"), num("jitterBufferEmittedCount"), num("nackCount"),
                 num("retransmittedPacketsReceived"), num("pliCount"), num("packetsLost"),
                 num("keyFramesDecoded")};
}

// Returns the colour the phone shows now, or nothing when no reply comes within 5 s or the reply
// carries no numeric y.
std::optional<Colour> readPicture(WebRTCTestPeer& phone) {
  phone.send({{"type", "picture"}});
  auto p = phone.waitFor([](const Json& m) { return isType(m, "picture"); }, 5s);
  if (!p || !(*p)["y"].is_number()) return std::nullopt;
  return Colour{(*p)["y"].get<int>(), (*p)["u"].get<int>(), (*p)["v"].get<int>()};
}

// Lossy coding and colour conversion shift values a little, so each component may be off by up to
// 16: 81/90/240 matches 90/100/230 but not 98/90/240, whose y is 17 away.
bool near(const Colour& a, const Colour& b) {
  return std::abs(a.y - b.y) <= 16 && std::abs(a.u - b.u) <= 16 && std::abs(a.v - b.v) <= 16;
}

std::string show(const std::optional<Colour>& c) {
  if (!c) return "none";
  return std::to_string(c->y) + "/" + std::to_string(c->u) + "/" + std::to_string(c->v);
}

// One host answering Chromium in the phone's namespace, through the shaped link.
struct LinkedSession {
  LinkShaperControl link;
  std::shared_ptr<GstWebRTCStack> stack = GstWebRTCStack::make();
  std::unique_ptr<WebRTCTestPeer> phone;
  std::unique_ptr<HostSession> host;
  std::shared_ptr<GstPeerConnection> pc;

  // Shapes the link first, then connects; false (with a failure recorded) when it did not.
  bool connect(const std::string& shape) {
    // Each step that fails records its own reason and returns, so callers only need ASSERT_TRUE
    // around connect(). The destructor copes with a session that got only part of the way.
    if (!link.available()) {
      ADD_FAILURE() << "no link shaper: run under scripts/webrtc-netns-exec --phone-link (ctest does)";
      return false;
    }
    if (link.command("set " + shape) != "ok") {
      ADD_FAILURE() << "the link shaper refused: " << shape;
      return false;
    }
    std::string why;
    if (!WebRTCTestPeer::chromiumAvailable(why)) {
      ADD_FAILURE() << why;
      return false;
    }
    phone = WebRTCTestPeer::chromium({{"iceServers", Json::array()}}, phoneNetns());
    // An error message ends the wait as well, so a page that failed is reported with its own text
    // and not as a timeout.
    auto offer = phone->waitFor([](const Json& m) { return isType(m, "offer") || isType(m, "error"); });
    if (!offer || !isType(*offer, "offer")) {
      ADD_FAILURE() << (offer ? offer->dump() : "no offer") << "\n" << phone->log();
      return false;
    }
    host = std::make_unique<HostSession>(stack, *phone);
    host->answer(*offer);
    // Taken only after answer(), so that the stack's last peer connection is the one of this
    // session.
    pc = stack->lastPeerConnection();
    if (!host->waitFor([&] { return host->connectedAt.has_value(); }, 30s)) {
      ADD_FAILURE() << host->report() << phone->log();
      return false;
    }
    return true;
  }
  // The link outlives the session, so its shaping is undone here, also after a failed test, and
  // the next one does not inherit it. The host was built on *phone and therefore goes before it.
  ~LinkedSession() {
    if (link.available()) {
      if (auto stats = link.command("stats")) std::cout << "link: " << *stats << "\n";
      link.command("set rate=0 delay=0 loss=0 queue=262144");
    }
    host.reset();
    pc.reset();
    phone.reset();
  }
};

// Measures a settled stream on a narrow link first, then lifts the limit and watches the received
// rate grow. The queue is in bytes: 50000 bytes are 400000 bits, which take 200 ms at 2 Mbit/s.
TEST(WebRTCLink, AtTwoMegabitsThePhoneKeepsDecodingAndTheRateClimbsWhenTheLimitLifts) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  LinkedSession s;
  // 2 Mbit/s each way, 100 ms delay, a queue of 200 ms at that rate.
  ASSERT_TRUE(s.connect("rate=2000000 delay=100 queue=50000 loss=0"));
  const auto pictures = busyFrames(1920, 1080);
  ScreenFeeder feeder(s.host->transport, [&](long n) { return pictures[static_cast<std::size_t>(n) % pictures.size()]; });

  // Gives the rate control time to settle, so that the five seconds measured next do not include
  // the start-up.
  std::this_thread::sleep_for(15s);
  auto first = readInbound(*s.phone);
  std::this_thread::sleep_for(5s);
  auto second = readInbound(*s.phone);
  ASSERT_TRUE(first && second) << s.phone->log();
  const double seconds = (second->at - first->at) / 1000;
  const double fps = (second->framesDecoded - first->framesDecoded) / seconds;
  const double emitted = second->jitterBufferEmitted - first->jitterBufferEmitted;
  // The delay is a total in seconds over all emitted frames, so its growth divided by the frames
  // emitted is the mean wait: 15 s over 150 frames is 100 ms. With no frame emitted the huge value
  // makes the check below fail.
  const double jitterMs = emitted > 0 ? 1000 * (second->jitterBufferDelay - first->jitterBufferDelay) / emitted : 1e9;
  const double bitrate = 8 * (second->bytesReceived - first->bytesReceived) / seconds;
  std::cout << "through 2 Mbit/s: " << fps << " frames/s, jitter buffer " << jitterMs << " ms, " << bitrate
            << " bit/s, encoder " << s.pc->encoderBitrateKbps() << " kbit/s\n";
  EXPECT_GE(fps, 10);
  EXPECT_LT(jitterMs, 500);
  EXPECT_LT(bitrate, 2'000'000);
  EXPECT_LT(s.pc->encoderBitrateKbps(), 2000u);

  // The limit lifts: within 20 s the phone receives more than 3 Mbit/s.
  ASSERT_EQ(s.link.command("set rate=0 queue=262144"), "ok");
  const auto lifted = std::chrono::steady_clock::now();
  std::optional<Inbound> previous = readInbound(*s.phone);
  double best = 0;
  // Keeps the best window of about 2 s and stops as soon as it passes the target: 800000 bytes in
  // 2 s are 3.2 Mbit/s. A failed reading is skipped, and so is the window after it, which would
  // lack a starting point.
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() < lifted + 20s && best <= 3'000'000; ++i) {
    std::this_thread::sleep_for(2s);
    auto now = readInbound(*s.phone);
    if (previous && now && now->at > previous->at)
      best = std::max(best, 8 * (now->bytesReceived - previous->bytesReceived) / ((now->at - previous->at) / 1000));
    previous = now;
  }
  std::cout << "after the limit lifted: " << best << " bit/s, encoder " << s.pc->encoderBitrateKbps() << " kbit/s\n";
  EXPECT_GT(best, 3'000'000);
}

TEST(WebRTCLink, OnePercentLossKeepsThePictureCorrect) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  LinkedSession s;
  ASSERT_TRUE(s.connect("rate=0 delay=50 loss=0.01"));
  std::vector<std::vector<PixelBufferRef>> pictures;
  for (const auto& c : kPalette) {
    pictures.emplace_back();
    // The checkerboard repeats every 64 pixels and moves 8 a picture, so 16 pictures span two
    // whole periods and loop without a jump.
    for (int n = 0; n < 16; ++n) pictures.back().push_back(solid(1280, 720, c, n * 8));
  }
  std::atomic<int> shown{0};
  ScreenFeeder feeder(s.host->transport, [&](long n) {
    return pictures[static_cast<std::size_t>(shown.load())][static_cast<std::size_t>(n) % 16];
  });
  std::this_thread::sleep_for(2s);
  int wrong = 0;
  for (int round = 0; round < 12; ++round) {
    const int index = round % static_cast<int>(std::size(kPalette));
    shown = index;
    // Each change reaches the phone within 1.5 s and stays right while the screen moves.
    std::optional<Colour> seen;
    const auto changed = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 && std::chrono::steady_clock::now() < changed + 1500ms; ++i) {
      seen = readPicture(*s.phone);
      if (seen && near(*seen, kPalette[index])) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen && near(*seen, kPalette[index])) << "round " << round << ": " << show(seen);
    std::this_thread::sleep_for(500ms);
    // A second look half a second later catches a picture that was right at first and was then
    // spoiled by a later loss.
    auto later = readPicture(*s.phone);
    if (!later || !near(*later, kPalette[index])) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  auto inbound = readInbound(*s.phone);
  ASSERT_TRUE(inbound);
  std::cout << "1 % loss: " << inbound->packetsLost << " lost, " << inbound->nackCount << " NACKs, "
            << inbound->retransmitted << " retransmitted, " << inbound->pliCount << " PLIs\n";
  // Lost packets were asked for again and came back.
  EXPECT_GT(inbound->nackCount, 0);
  EXPECT_GT(inbound->retransmitted, 0);
}

TEST(WebRTCLink, AChangeLostWholeReachesAStillScreenSoonAfterTheLossEnds) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  LinkedSession s;
  ASSERT_TRUE(s.connect("rate=0 delay=100 loss=0"));
  std::vector<PixelBufferRef> pictures;
  for (const auto& c : kPalette) pictures.push_back(solid(1280, 720, c));
  // The screen changes only when told: `frames` more frames of picture `shown`.
  std::atomic<int> shown{0}, frames{45};
  // Returning nothing leaves the screen still. After the counted frames the feeder pushes no more,
  // so a change lost in the outage can reach the phone only by something the host sends again.
  ScreenFeeder feeder(s.host->transport, [&](long) -> PixelBufferRef {
    if (frames.load() <= 0) return nullptr;
    --frames;
    return pictures[static_cast<std::size_t>(shown.load())];
  });
  // The first 45 frames last 1.5 s, so the screen has already been still for a while when the
  // rounds begin.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(readPicture(*s.phone).has_value()) << s.host->report();
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const int index = round % static_cast<int>(std::size(kPalette));
    // The phone has just had frames (so it waits for more without asking)...
    frames = 3;
    // Three frames take about 100 ms, so the counter is back at 0 before the outage starts and
    // before `shown` changes.
    std::this_thread::sleep_for(200ms);
    // ...then every packet of the change is lost: 400 ms of total loss from just before it.
    ASSERT_EQ(s.link.command("outage 400"), "ok");
    const auto lossEnds = std::chrono::steady_clock::now() + 400ms;
    // Set before `frames`: the feeder reads the counter first, so with the order reversed it could
    // spend a frame on the old picture. Rounds 1 to 6 use indices 1, 2, 3, 4, 5, 0, so each one is
    // a real change.
    shown = index;
    frames = 3;
    std::this_thread::sleep_until(lossEnds);
    std::optional<Colour> seen;
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived && std::chrono::steady_clock::now() < lossEnds + 2s; ++i) {
      seen = readPicture(*s.phone);
      arrived = seen && near(*seen, kPalette[index]);
      if (!arrived) std::this_thread::sleep_for(50ms);
    }
    if (!arrived) {
      auto inbound = readInbound(*s.phone);
      ADD_FAILURE() << "the phone shows " << show(seen) << " 2 s after the loss"
                    << (inbound ? " (" + std::to_string(inbound->nackCount) + " NACKs, " +
                                      std::to_string(inbound->retransmitted) + " retransmitted, " +
                                      std::to_string(inbound->pliCount) + " PLIs, " +
                                      std::to_string(inbound->framesDecoded) + " decoded)"
                                : std::string());
    }
    std::this_thread::sleep_for(1s);
  }

  // Long still (the repeats are over): a key frame request is answered at once with a key
  // frame of the newest picture.
  std::this_thread::sleep_for(GstScreenVideoSource::repeatFor + 500ms);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto before = readInbound(*s.phone);
    ASSERT_TRUE(before);
    s.host->transport->requestKeyFrame();
    std::optional<Inbound> after;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      after = readInbound(*s.phone);
      // The count is compared with the reading taken before the request, so earlier key frames do
      // not matter. Starting from 7, a result of 8 or 9 passes; 7 means no answer came, and 10
      // means one request caused too many.
      if (after && after->keyFramesDecoded > before->keyFramesDecoded) break;
    }
    ASSERT_TRUE(after);
    EXPECT_GE(after->keyFramesDecoded, before->keyFramesDecoded + 1);
    EXPECT_LE(after->keyFramesDecoded, before->keyFramesDecoded + 2);
    auto seen = readPicture(*s.phone);
    // The last round above left index 6 % 6 = 0 on screen, so the key frame must show the first
    // colour and not an older picture.
    EXPECT_TRUE(seen && near(*seen, kPalette[6 % std::size(kPalette)])) << show(seen);
  }
}

}  // namespace
}  // namespace tessary::testing
