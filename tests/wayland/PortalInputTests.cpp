// The input controller on the portal road, into a real Wayland client (GTK 4) on headless
// mutter, whose keymap has the euro sign on AltGr+E: what the client receives is what the
// phone sent, and what the keymap lacks is reported.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tessary/session/MacInputController.hpp"
#include "Tessary/session/PortalRoad.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "tests/wayland/WaylandTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using R = RemoteInputEvent;

// The GTK client of tests/support/wayland/input_client.py and what it reported.
class InputClient {
 public:
  InputClient(std::string path, const char* mode) : path_(std::move(path)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string script = std::string(TESSARY_SOURCE_DIR) + "/tests/support/wayland/input_client.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), path_.c_str(), mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~InputClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded()) out.push_back(value);
    }
    return out;
  }
  std::vector<nlohmann::json> eventsOf(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.value("event", "") == kind) out.push_back(e);
    return out;
  }
  std::string text() const {
    auto texts = eventsOf("text");
    return texts.empty() ? std::string() : texts.back().value("text", "");
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

class PortalInputTest : public ::testing::Test {
 protected:
  void SetUp() override { open("text"); }
  void open(const char* mode) {
    client.reset();
    input.reset();
    session.reset();
    TESSARY_REQUIRE_SERVICE(test::waylandDesktopRunning(), "the Wayland desktop (scripts/wayland-session)");
    folder = std::filesystem::temp_directory_path() / ("tessary-portal-input-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    session = PortalRemoteDesktopSession::make({});
    session->request();
    ASSERT_TRUE(test::desktop("consent allow"));
    auto status = session->waitSettled(30s);
    ASSERT_EQ(status.state, PortalRemoteDesktopSession::State::active) << status.reason;
    // The client comes up after the dialog, so the keyboard focus is its own.
    client = std::make_unique<InputClient>((folder / (std::string(mode) + ".jsonl")).string(), mode);
    ASSERT_TRUE(test::waitUntil([&] { return !client->eventsOf("ready").empty(); }, 20s));
    std::this_thread::sleep_for(1s);  // mapped and focused
    input = PortalRoad::inputController(session);
    input->onUntypedText = [this](const std::string& untyped) {
      std::lock_guard lock(mutex);
      this->untyped.push_back(untyped);
    };
  }
  void TearDown() override {
    input.reset();
    client.reset();
    session.reset();
    std::filesystem::remove_all(folder);
  }

  std::optional<RemotePointerPosition> handle(R::Value value) {
    return input->handle(R{std::move(value)});
  }

  std::filesystem::path folder;
  std::shared_ptr<PortalRemoteDesktopSession> session;
  std::unique_ptr<InputClient> client;
  std::unique_ptr<MacInputController> input;
  std::mutex mutex;
  std::vector<std::string> untyped;
};

TEST_F(PortalInputTest, TextFromTheFirstKeyOnIncludingTheEuroSignReachesTheClientAndTheRestIsReported) {
  ASSERT_TRUE(input->isTrusted());
  // The very first key of the session: the compositor's new keyboard must not swallow it.
  handle(R::Text{"Preis: 5 € (Tasse)"});
  EXPECT_TRUE(test::waitUntil([&] { return client->text() == "Preis: 5 € (Tasse)"; }, 10s)) << client->text();

  // A key by its Mac code (Return), then a text with a character no key of the layout has.
  handle(R::Key{0x24, KeyModifiers{}, true});
  handle(R::Key{0x24, KeyModifiers{}, false});
  handle(R::Text{"ok ✓ grün"});
  EXPECT_TRUE(test::waitUntil([&] { return client->text() == "Preis: 5 € (Tasse)\nok  grn"; }, 10s))
      << client->text();
  std::lock_guard lock(mutex);
  ASSERT_EQ(untyped.size(), 1u);
  EXPECT_EQ(untyped[0], "✓ü");
}

TEST_F(PortalInputTest, PointerMovesOnStreamPixelsClicksAndScrollsSmoothly) {
  open("pointer");
  if (HasFatalFailure()) return;
  auto position = handle(R::PointerAbsolute{0.25, 0.5});
  ASSERT_TRUE(position);
  EXPECT_DOUBLE_EQ(position->x, 0.25);
  EXPECT_DOUBLE_EQ(position->y, 0.5);
  auto at = [&](double x, double y) {
    for (auto& e : client->eventsOf("motion"))
      if (std::abs(e.value("x", -1.0) - x) < 1.0 && std::abs(e.value("y", -1.0) - y) < 1.0) return true;
    return false;
  };
  EXPECT_TRUE(test::waitUntil([&] { return at(480, 540); }, 10s));

  // Fractional stream coordinates and the far corner, which stays on the last pixel.
  handle(R::PointerAbsolute{0.50031, 0.25});
  EXPECT_TRUE(test::waitUntil([&] { return at(960.5952, 270); }, 10s));
  position = handle(R::PointerAbsolute{1, 1});
  ASSERT_TRUE(position);
  EXPECT_DOUBLE_EQ(position->x, 1);
  EXPECT_TRUE(test::waitUntil([&] { return at(1919, 1079); }, 10s));

  handle(R::PointerAbsolute{0.25, 0.5});
  EXPECT_TRUE(test::waitUntil([&] { return at(480, 540); }, 10s));
  handle(R::Button{PointerButton::left, ButtonPhase::down, 1});
  handle(R::Button{PointerButton::left, ButtonPhase::up, 1});
  EXPECT_TRUE(test::waitUntil([&] { return client->eventsOf("release").size() >= 1; }, 10s));
  handle(R::Button{PointerButton::right, ButtonPhase::down, 1});
  handle(R::Button{PointerButton::right, ButtonPhase::up, 1});
  EXPECT_TRUE(test::waitUntil([&] { return client->eventsOf("release").size() >= 2; }, 10s));
  auto presses = client->eventsOf("press");
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].value("button", 0), 1);
  EXPECT_EQ(presses[1].value("button", 0), 3);
  EXPECT_NEAR(presses[0].value("x", 0.0), 480, 1);
  EXPECT_NEAR(presses[0].value("y", 0.0), 540, 1);

  // Pixels, not wheel clicks: 30 down and 12 left arrive as 30 and -12 surface pixels.
  handle(R::Scroll{0, 30});
  handle(R::Scroll{-12, 0});
  auto sum = [&](const char* axis) {
    double total = 0;
    for (auto& e : client->eventsOf("scroll")) total += e.value(axis, 0.0);
    return total;
  };
  EXPECT_TRUE(test::waitUntil([&] { return std::abs(sum("dy") - 30) < 0.5 && std::abs(sum("dx") + 12) < 0.5; }, 10s))
      << "dx " << sum("dx") << " dy " << sum("dy");
  for (auto& e : client->eventsOf("scroll")) EXPECT_EQ(e.value("unit", ""), "surface");
}

}  // namespace
}  // namespace tessary
