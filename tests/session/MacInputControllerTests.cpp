#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Tessary/session/MacInputController.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using R = RemoteInputEvent;
using namespace std::chrono_literals;

// Mac virtual key codes used below.
constexpr std::uint16_t kVirtualA = 0x00, kVirtualC = 0x08, kVirtualShift = 0x38;

class MacInputControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    client = std::make_unique<test::XTestClient>(server->display());
    ASSERT_TRUE(client->ok());
    input = std::make_unique<MacInputController>(server->display());
  }

  // Waits until the recording window has seen `count` key presses.
  bool waitForPresses(std::size_t count) {
    // Counts all presses since the records were last cleared, modifier keys included.
    return test::waitUntil(
        [&] {
          auto keys = client->keys();
          return std::size_t(std::count_if(keys.begin(), keys.end(), [](auto& k) { return k.press; })) >= count;
        },
        5s);
  }

  // The order of these three matters: members are destroyed in reverse, so the controller and the
  // client go before the server they are connected to.
  std::unique_ptr<test::PrivateXServer> server;
  std::unique_ptr<test::XTestClient> client;
  std::unique_ptr<MacInputController> input;
};

TEST_F(MacInputControllerTest, AbsoluteAndRelativeMovesLandOnTheTarget) {
  ASSERT_TRUE(input->isTrusted());
  struct Case {
    const char* name;
    R event;
    double x, y;                    // expected pixel (the server clamps to the last column and row)
    RemotePointerPosition answer;
  };
  // The cases build on each other and must stay in this order: 960 + 10.5 gives 970.5, and the
  // next 0.5 makes 971, which shows that fractions are kept between moves. An absolute move to the
  // corner answers with 1, but a relative one stops at the last pixel and answers 1919/1920.
  const Case cases[] = {
      {"origin", R::pointerAbsolute(0, 0), 0, 0, {0, 0}},
      {"centre", R::pointerAbsolute(0.5, 0.5), 960, 540, {0.5, 0.5}},
      {"quarter", R::pointerAbsolute(0.25, 0.75), 480, 810, {0.25, 0.75}},
      {"far corner", R::pointerAbsolute(1, 1), 1919, 1079, {1, 1}},
      {"back to centre", R::pointerAbsolute(0.5, 0.5), 960, 540, {0.5, 0.5}},
      {"fractional delta", R::pointerDelta(10.5, -20), 970.5, 520, {970.5 / 1920, 520.0 / 1080}},
      {"fractions add up", R::pointerDelta(0.5, 0), 971, 520, {971.0 / 1920, 520.0 / 1080}},
      {"past the left edge", R::pointerDelta(-5000, 0), 0, 520, {0, 520.0 / 1080}},
      {"past the bottom right", R::pointerDelta(99999, 99999), 1919, 1079, {1919.0 / 1920, 1079.0 / 1080}},
  };
  for (const auto& c : cases) {
    auto answer = input->handle(c.event);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_NEAR(answer->x, c.answer.x, 1e-9) << c.name;
    EXPECT_NEAR(answer->y, c.answer.y, 1e-9) << c.name;
    auto [px, py] = client->pointer();
    // The answer is exact but the server's pointer sits on whole pixels, so a target such as 970.5
    // can only be met to within one.
    EXPECT_LE(std::fabs(px - c.x), 1.0) << c.name << " x=" << px;
    EXPECT_LE(std::fabs(py - c.y), 1.0) << c.name << " y=" << py;
  }
}

TEST_F(MacInputControllerTest, KeysArriveWithTheirModifiers) {
  input->handle(R::key(kVirtualA, KeyModifiers::shift, true));
  input->handle(R::key(kVirtualA, KeyModifiers::shift, false));
  input->handle(R::key(kVirtualC, KeyModifiers::command, true));
  input->handle(R::key(kVirtualC, KeyModifiers::command, false));
  input->handle(R::key(kVirtualA, KeyModifiers(), true));
  input->handle(R::key(kVirtualA, KeyModifiers(), false));
  ASSERT_TRUE(waitForPresses(5));  // Shift, A, Control, C, a

  std::vector<test::XTestClient::KeyRecord> presses;
  // Presses of Shift and Control carry no character and drop out here, so the five presses leave
  // three.
  for (auto& k : client->keys())
    if (k.press && k.character) presses.push_back(k);
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_EQ(presses[0].character, U'A');
  EXPECT_TRUE(presses[0].state & 0x1);  // Shift
  EXPECT_EQ(presses[1].keycode, 46 + 8);  // evdev KEY_C
  // The low eight bits of an X11 state are the modifiers: Shift is 0x1 and Control 0x4. The mask
  // leaves out the mouse buttons, which sit above them.
  EXPECT_EQ(presses[1].state & 0xFF, 0x4) << "Command arrives as Control and nothing else";
  EXPECT_EQ(presses[2].character, U'a');
  EXPECT_EQ(presses[2].state & 0xFF, 0) << "modifiers are released after their key";
  EXPECT_TRUE(client->keysDown().empty());
}

TEST_F(MacInputControllerTest, TextArrivesWhole) {
  // The first text has one character of each UTF-8 length, from one to four bytes, and the last of
  // them lies outside the 16-bit range.
  const std::string texts[] = {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "Hello, World! 123"};
  for (const auto& text : texts) {
    client->clearRecords();
    EXPECT_TRUE(input->handle(R::text(text)));
    EXPECT_TRUE(test::waitUntil([&] { return client->typedText() == text; }, 5s)) << client->typedText();
  }
  // More distinct characters than spare keycodes: borrowed keys are remapped in turns.
  std::string many;
  // 300 characters are more than X11 has keycodes, which run from 8 to 255, so some keys must be
  // remapped while the text is being typed. A remap that comes too early would change characters
  // the client has not read yet.
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    many += static_cast<char>(0xE0 | (c >> 12));
    many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (c & 0x3F));
  }
  client->clearRecords();
  EXPECT_TRUE(input->handle(R::text(many)));
  EXPECT_TRUE(test::waitUntil([&] { return client->typedText() == many; }, 10s)) << client->typedText().size();
}

TEST_F(MacInputControllerTest, InvalidEventsPostNothing) {
  client->clearRecords();
  auto before = client->pointer();
  // One form of refusal for three kinds of fault: a text that is too long, a position outside 0 to
  // 1, and a click count of 4. The two calls after them return a position because their events are
  // valid, even though nothing is posted.
  EXPECT_FALSE(input->handle(R::text(std::string(16385, 'x'))));
  EXPECT_FALSE(input->handle(R::pointerAbsolute(1.5, 0)));
  EXPECT_FALSE(input->handle(R::button(PointerButton::left, ButtonPhase::down, 4)));
  EXPECT_TRUE(input->handle(R::text("")));  // empty text is valid and types nothing
  EXPECT_TRUE(input->handle(R::key(0x7F, KeyModifiers::shift, true)));  // no counterpart: nothing posted
  // The checks below expect nothing, so they cannot poll for it; the sync comes first so that they
  // are not made too early.
  client->sync();
  EXPECT_TRUE(client->keys().empty());
  EXPECT_TRUE(client->buttons().empty());
  EXPECT_EQ(client->pointer(), before);
}

TEST_F(MacInputControllerTest, ScrollsBecomeWheelClicks) {
  struct Case {
    R event;
    std::vector<std::uint8_t> wheel;  // buttons pressed
  };
  // 40 units make one click, and buttons 4 to 7 are the wheel's up, down, left and right. One
  // controller runs all the cases, so the order matters: 20 gives nothing yet, and 20 + 20.4
  // passes 40 and gives one click.
  const Case cases[] = {
      {R::scroll(0, -40), {4}},         // content up
      {R::scroll(0, 80), {5, 5}},
      {R::scroll(40, 0), {7}},
      {R::scroll(-40.4, 0), {6}},
      {R::scroll(0, 20), {}},           // collected …
      {R::scroll(0, 20.4), {5}},        // … into one click
      {R::scroll(0, 1e300), {}},        // clamped, at most one burst, never wrapped
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    client->clearRecords();
    input->handle(cases[i].event);
    client->sync();
    std::vector<std::uint8_t> pressed;
    // The result is not checked because the comparison below reports more. The list is rebuilt on
    // each poll so that no press is counted twice. Where no click is expected the first poll
    // already succeeds, which leaves the sync above as the only wait.
    test::waitUntil(
        [&] {
          pressed.clear();
          for (auto& b : client->buttons())
            if (b.press) pressed.push_back(b.button);
          return pressed.size() >= cases[i].wheel.size();
        },
        2s);
    if (i + 1 == std::size(cases)) {
      EXPECT_LE(pressed.size(), 100u);
      EXPECT_TRUE(std::all_of(pressed.begin(), pressed.end(), [](auto b) { return b == 5; }));
    } else {
      EXPECT_EQ(pressed, cases[i].wheel) << "case " << i;
    }
  }
  // Wheel clicks are button presses too, so each needs its release; one left out would show in the
  // mask.
  EXPECT_EQ(client->buttonMask(), 0);
}

TEST_F(MacInputControllerTest, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  input->handle(R::pointerAbsolute(0.5, 0.5));
  input->handle(R::key(kVirtualShift, KeyModifiers(), true));
  input->handle(R::key(kVirtualA, KeyModifiers::shift, true));
  input->handle(R::button(PointerButton::left, ButtonPhase::down, 1));
  input->handle(R::button(PointerButton::right, ButtonPhase::down, 1));
  client->sync();
  // Two keys, not three: the A asks for Shift, but Shift is already held and is not pressed a
  // second time.
  ASSERT_TRUE(test::waitUntil([&] { return client->keysDown().size() == 2; }, 2s));
  EXPECT_NE(client->buttonMask(), 0);
  // The held Shift stays down around the next key: it was the phone's, not ours.
  auto keys = client->keysDown();
  EXPECT_NE(std::find(keys.begin(), keys.end(), 42 + 8), keys.end());

  // Nothing was released by the phone, so the controller itself has to know which keys and buttons
  // it is holding down.
  input->releaseAll();
  client->sync();
  EXPECT_TRUE(test::waitUntil([&] { return client->keysDown().empty() && client->buttonMask() == 0; }, 2s));
}

TEST(MacInputController, KeyMapCoversTheMacLayout) {
  struct Case {
    std::uint16_t mac;
    std::uint8_t x11;
  };
  // 0 means that the key has no counterpart, which includes codes far outside the table such as
  // 0xFFFF. Command (0x37) and Control (0x3B) both give 37, the left Control key, so the two
  // cannot be told apart once they are posted.
  const Case cases[] = {
      {0x00, 38}, {0x08, 54}, {0x24, 36}, {0x31, 65}, {0x33, 22}, {0x35, 9},   {0x37, 37},  {0x36, 105},
      {0x3A, 64}, {0x3B, 37}, {0x38, 50}, {0x7B, 113}, {0x7E, 111}, {0x7A, 67}, {0x75, 119}, {0x3F, 0},
      {0x7F, 0},  {0xFFFF, 0},
  };
  for (auto c : cases) EXPECT_EQ(MacInputController::x11Keycode(c.mac), c.x11) << std::hex << c.mac;
}

TEST(MacInputController, NoDisplayMeansNoInjection) {
  MacInputController input(":9999");  // nothing listens there
  EXPECT_FALSE(input.isTrusted());
  // The event is valid, so the empty answer comes from the missing display. The position is empty
  // too instead of being reported as 0, 0.
  EXPECT_FALSE(input.handle(R::pointerAbsolute(0.5, 0.5)));
  EXPECT_FALSE(input.currentPointerPosition());
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Builds different characters of three UTF-8 bytes each, starting at U+4E00, which becomes E4 B8
// 80. As none repeats, a lost or swapped character can be found by its place in the text.
std::string cjkText(std::size_t characters) {
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + characters; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text;
}

// What the queue's callbacks reported, in order.
struct Completions {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<RemotePointerPosition>>> seen;
  // The name is copied into the callback but the object itself is only pointed to, so it has to
  // stay alive until the queue has run or dropped the callback.
  MacInputController::PositionCallback record(std::string name) {
    return [this, name](std::optional<RemotePointerPosition> p) {
      std::lock_guard g(mutex);
      seen.emplace_back(name, p);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard g(mutex);
    std::vector<std::string> out;
    for (auto& s : seen) out.push_back(s.first);
    return out;
  }
  bool has(const std::string& name) {
    auto n = names();
    return std::find(n.begin(), n.end(), name) != n.end();
  }
};

// The longest valid text (16,383 bytes of CJK) is typed on the input queue: the caller
// returns at once, a pointer move queued behind it is not held until it is done, and a
// key queued behind it waits for it.
TEST_F(MacInputControllerTest, ALongTextIsTypedOnTheInputQueueInSlices) {
  std::string text = cjkText(5461);
  ASSERT_EQ(text.size(), 16383u);
  // The recording window reads the keyboard mapping when it sees its first key.
  input->handle(R::text("x"));
  ASSERT_TRUE(test::waitUntil([&] { return client->typedText() == "x"; }, 5s));
  client->clearRecords();
  Completions done;
  // The move is queued second but finishes first, while the two key events keep their place behind
  // the text. Letting a key overtake would put its "a" in the middle of the typed characters.
  input->enqueue(R::text(text), done.record("text"));
  input->enqueue(R::pointerAbsolute(0.25, 0.5), done.record("move"));
  input->enqueue(R::key(kVirtualA, KeyModifiers(), true), done.record("key down"));
  input->enqueue(R::key(kVirtualA, KeyModifiers(), false), done.record("key up"));
  EXPECT_FALSE(done.has("text")) << "the caller does not wait for the typing";
  ASSERT_TRUE(test::waitUntil([&] { return done.has("move"); }, 10s));
  EXPECT_FALSE(done.has("text")) << "the move went between slices";
  auto [px, py] = client->pointer();
  // 0.25 of 1920 and 0.5 of 1080. The pointer is read while the text is still being typed, so the
  // move has really been carried out and not only reported.
  EXPECT_EQ(px, 480);
  EXPECT_EQ(py, 540);
  ASSERT_TRUE(test::waitUntil([&] { return done.has("key up"); }, 120s));
  EXPECT_EQ(done.names(), (std::vector<std::string>{"move", "text", "key down", "key up"}));
  // The message is built only on failure. It gives the first byte that differs, because printing
  // 16 KB of text would not help.
  EXPECT_TRUE(test::waitUntil([&] { return client->typedText() == text + "a"; }, 10s)) << [&] {
    auto typed = client->typedText();
    std::size_t i = 0;
    while (i < typed.size() && i < text.size() && typed[i] == text[i]) ++i;
    return "typed " + std::to_string(typed.size()) + " bytes, first difference at " + std::to_string(i);
  }();
  std::lock_guard g(done.mutex);
  ASSERT_TRUE(done.seen[0].second);
  EXPECT_NEAR(done.seen[0].second->x, 0.25, 1e-9);
}

// A phone that queued sixteen long texts and a held click and a key, then left: what it
// queued is dropped, the text being typed stops after its slice, and the key and button
// it held are let go at once. The other road's input is not touched.
TEST_F(MacInputControllerTest, InputOfAPhoneThatLeftIsDroppedAndWhatItHeldIsReleased) {
  ASSERT_TRUE(input->isTrusted());
  input->handle(R::text("x"));
  ASSERT_TRUE(test::waitUntil([&] { return client->typedText() == "x"; }, 5s));
  client->clearRecords();
  Completions done;
  input->enqueue(R::key(kVirtualShift, KeyModifiers(), true), done.record("shift down"));
  input->enqueue(R::button(PointerButton::left, ButtonPhase::down, 1), done.record("button down"));
  std::string text = cjkText(5461);
  for (int i = 0; i < 16; ++i) input->enqueue(R::text(text), done.record("text " + std::to_string(i)));
  input->enqueue(R::button(PointerButton::left, ButtonPhase::up, 1), done.record("click up"));
  ASSERT_TRUE(test::waitUntil([&] { return client->typedText().size() > 0; }, 10s));
  EXPECT_TRUE(done.has("button down"));
  EXPECT_NE(client->buttonMask() & 0x100, 0);  // Button1Mask: the phone holds the button
  // The other road queues behind it.
  Completions other;
  input->enqueuePointerPosition(other.record("internet position"), MacInputController::Source::internet);

  input->abandon(MacInputController::Source::local);
  ASSERT_TRUE(test::waitUntil([&] { return other.has("internet position"); }, 5s));
  ASSERT_TRUE(test::waitUntil([&] { return client->buttonMask() == 0 && client->keysDown().empty(); }, 5s));
  EXPECT_EQ(input->queuedCount(), 0u);
  // The recording window reads its events as they come: let it catch up.
  std::this_thread::sleep_for(500ms);
  std::size_t typed = client->typedText().size();
  // Well short of one text: at most the slice under way when it left, and nothing more.
  EXPECT_LT(typed, text.size());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(client->typedText().size(), typed);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(done.has("text " + std::to_string(i))) << i;
  EXPECT_FALSE(done.has("click up"));

  // Input queued afterwards is the next phone's, and is injected.
  input->enqueue(R::text("y"), done.record("next"));
  ASSERT_TRUE(test::waitUntil([&] { return done.has("next"); }, 5s));
  EXPECT_TRUE(test::waitUntil([&] { return client->typedText().size() == typed + 1; }, 5s));
}

TEST_F(MacInputControllerTest, TheInputQueueIsBounded) {
  Completions done;
  std::string text = cjkText(5461);
  // The first text keeps the queue busy while the rest piles up behind it.
  input->enqueue(R::text(text), done.record("typing"));
  // Once a character has appeared, the first text has left the queue and no longer counts towards
  // the bound.
  ASSERT_TRUE(test::waitUntil([&] { return client->typedText().size() > 0; }, 10s));
  // As many whole texts as the byte bound holds. Texts 0 to fits - 1 are taken, and the next two
  // are refused.
  std::size_t fits = MacInputController::maximumQueuedTextBytes / text.size();
  for (std::size_t i = 0; i < fits + 2; ++i) input->enqueue(R::text(text), done.record("text " + std::to_string(i)));
  // Past the bound a text is refused at once, without a position.
  {
    std::lock_guard g(done.mutex);
    // Only the refused ones have reported by now, since the first text is still being typed, so
    // the two entries are the last two texts.
    ASSERT_EQ(done.seen.size(), 2u);
    EXPECT_EQ(done.seen[0].first, "text " + std::to_string(fits));
    EXPECT_FALSE(done.seen[0].second);
  }
  std::size_t refusedKeys = 0;
  for (std::size_t i = 0; i < MacInputController::maximumQueuedEvents + 10; ++i)
    input->enqueue(R::scroll(0, 0), [&](std::optional<RemotePointerPosition> p) {
      if (!p) ++refusedKeys;
    });
  // The queue already holds the waiting texts, so that many more scrolls than the 10 extra ones
  // are refused. One fewer is accepted, which allows for an entry that leaves the queue meanwhile.
  EXPECT_GE(refusedKeys, 10u + fits - 1);
  // The callbacks point to locals of this test, so the controller is destroyed here, while they
  // still exist, and not later by the fixture.
  input.reset();  // drops the rest without typing it
}

}  // namespace
}  // namespace tessary
