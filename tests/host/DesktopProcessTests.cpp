// The real tessary-host as a desktop program: what it says while phones cannot reach it,
// one instance per user, its command line, and what it needs from the session. The
// window is read through the host's own snapshot of its widgets and, for the QR code,
// from the screen as a phone's camera would.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
namespace fs = std::filesystem;

// Fixed rather than chosen per run, because the tests act on it from both sides: they occupy it
// before the host starts and probe it to see whether the host listens. This relies on the test
// network namespace that SetUp asks for.
constexpr std::uint16_t kPort = 49220;

// A file that is missing or cannot be opened gives an empty string, not an error. The callers
// count on that: window() treats it as no snapshot yet, and processesMarkedWith() passes over a
// process that has just ended.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// One named widget as the host's snapshot shows it.
struct Shown {
  // These defaults also stand for a name the snapshot does not list, since the tests look widgets
  // up with operator[], which inserts a default entry: hidden, with empty texts.
  bool visible = false;
  std::string text;
  std::string informativeText;
};

// Gives each test a private X server, a scratch config folder and a keychain service without old
// entries. launch() passes the host the snapshot path, window() parses what the host wrote there,
// and waitForWindow() repeats that until a condition holds.
class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_NETNS_ACTIVE") == "1", "the test network namespace");
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_TEST_SECRET_SERVICE") == "1", "the Secret Service");
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    // The process id keeps test binaries that run side by side apart. Tests within one process get
    // the same path, so TearDown has to remove the folder.
    configHome = fs::temp_directory_path() / ("tessary-desktop-test-" + std::to_string(::getpid()));
    fs::create_directories(configHome);
    snapshot = configHome / "window.json";
    // Deletes stored entries from whatever Secret Service the session offers, which is why the
    // environment checks come first. Without it, a host identity from an earlier test would carry
    // over.
    test::runCommand("secret-tool clear service tessary.host.direct");
  }
  void TearDown() override {
    // The host goes before the entries and the folder it uses, so that it cannot write to them
    // again after they are cleared.
    host.reset();
    test::runCommand("secret-tool clear service tessary.host.direct");
    fs::remove_all(configHome);
  }

  // Takes the map by value, so the caller's copy keeps its contents; an entry that already has the
  // snapshot's name is overwritten.
  HostProcess::Environment windowEnvironment(HostProcess::Environment more = {}) {
    more["TESSARY_TEST_WINDOW_STATE"] = snapshot.string();
    return more;
  }

  // Returns without waiting for the host to listen or draw. Callers follow it with waitListening()
  // or, where the port is held and listening cannot succeed, with waitForWindow().
  std::unique_ptr<HostProcess> launch(HostProcess::Environment environment = {}) {
    return std::make_unique<HostProcess>(server->display(), configHome.string(), windowEnvironment(environment));
  }

  // The widgets of the latest snapshot, by object name; empty before the first one.
  std::map<std::string, Shown> window() const {
    std::map<std::string, Shown> widgets;
    // With exceptions turned off, text that is empty or only half written parses to a discarded
    // value, which is not an object. The caller then gets an empty map and can simply look again.
    auto parsed = nlohmann::json::parse(readFile(snapshot), nullptr, false);
    if (!parsed.is_object()) return widgets;
    for (auto& [name, entry] : parsed.items()) {
      Shown shown;
      shown.visible = entry.value("visible", false);
      shown.text = entry.value("text", "");
      shown.informativeText = entry.value("informativeText", "");
      widgets[name] = shown;
    }
    return widgets;
  }

  bool waitForWindow(const std::function<bool(std::map<std::string, Shown>&)>& condition,
                     std::chrono::milliseconds timeout = 30s) {
    return test::waitUntil(
        [&] {
          auto widgets = window();
          // An empty map never satisfies the wait, so a condition made only of "not visible"
          // checks cannot pass before the first snapshot. The map is passed as mutable because
          // operator[] may insert into it.
          return !widgets.empty() && condition(widgets);
        },
        timeout);
  }

  // One look at the screen: a pairing link if a QR code can be read off it.
  std::string pairingLinkOnScreen() {
    const std::string shot = (configHome / "screen.png").string();
    // The "&&" matters because every call writes the same file: if the capture fails, zbarimg must
    // not run and decode the picture of an earlier call.
    auto result = test::runCommand("import -display " + server->display() + " -window root " + shot +
                                   " 2>/dev/null && zbarimg --raw -q " + shot + " 2>/dev/null");
    // rfind with position 0 tests the prefix only. No code, a code with other contents and a
    // failed command all give the empty string.
    return result.status == 0 && result.output.rfind("tessary://pair?payload=", 0) == 0 ? result.output : "";
  }

  // Declared before the host and so destroyed after it: the display outlives the process that
  // draws on it, even if TearDown did not reset the host.
  std::unique_ptr<test::PrivateXServer> server;
  fs::path configHome;
  fs::path snapshot;
  std::unique_ptr<HostProcess> host;
};

// The port as another program holds it: bound on every address and listening.
std::unique_ptr<boost::asio::ip::tcp::acceptor> holdPort(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  tcp::endpoint endpoint(tcp::v6(), kPort);
  acceptor->open(endpoint.protocol());
  // Not inherited by the host, which would otherwise hold the port itself.
  ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor->set_option(boost::asio::ip::v6_only(false));
  acceptor->bind(endpoint);
  acceptor->listen();
  // The caller owns the port through this pointer: destroying it closes the socket. It must go
  // before the io_context it was made with, so declare it after that.
  return acceptor;
}

TEST_F(DesktopProcessTest, APortHeldAtStartShowsNoCodeUntilTheHostListensByItself) {
  boost::asio::io_context io;
  auto holder = holdPort(io);
  host = launch();

  // The header, the QR card and the tray's menu all say that phones cannot connect.
  ASSERT_TRUE(waitForWindow([](auto& w) {
    return w["statusBadge"].text == "Not listening" && w["listenerNotice"].visible && w["errorAlert"].visible;
  })) << readFile(snapshot) << host->output();
  auto shown = window();
  EXPECT_NE(shown["listenerNotice"].text.find("49220"), std::string::npos) << shown["listenerNotice"].text;
  EXPECT_NE(shown["errorAlert"].text.find("LAN host could not start: "), std::string::npos);
  EXPECT_TRUE(shown["notListening"].visible);
  EXPECT_FALSE(shown["qrCard"].visible);
  EXPECT_FALSE(shown["copyPairingCode"].visible);
  EXPECT_TRUE(shown["qrPreparing"].visible);

  // Through several retries nothing on screen is a code that no one would answer.
  for (int round = 0; round < 6; ++round) {
    // Reads the actual pixels as well as the snapshot, since the snapshot only tells what the
    // widgets report. Six rounds with a 500 ms pause watch the screen for at least 3 seconds.
    EXPECT_EQ(pairingLinkOnScreen(), "") << "round " << round;
    shown = window();
    EXPECT_EQ(shown["statusBadge"].text, "Not listening") << "round " << round;
    EXPECT_FALSE(shown["qrCard"].visible) << "round " << round;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(host->running());

  // Closes the listening socket and frees the port. Nothing tells the host about it, so the wait
  // below succeeds only if the host tries again by itself.
  holder.reset();
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::waitUntil([] { return test::portAccepts(kPort); }, 10s)) << host->output();
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 10s);

  // Then the code shows, the stale alert is gone, and a phone pairs with what it scans.
  ASSERT_TRUE(waitForWindow([](auto& w) {
    // All five are checked in one snapshot, so a mix of older and newer states cannot pass as the
    // recovered window.
    return w["statusBadge"].text == "Ready" && w["qrCard"].visible && !w["listenerNotice"].visible &&
           !w["errorAlert"].visible && !w["notListening"].visible;
  })) << readFile(snapshot) << "\nsnapshot written "
      << std::chrono::duration_cast<std::chrono::milliseconds>(fs::file_time_type::clock::now() -
                                                                fs::last_write_time(snapshot))
             .count()
      << " ms ago; host running: " << host->running() << "\n" << test::runCommand("ss -ltnpa 2>&1").output << "\n"
      << host->output();
  auto payload = test::scanPairingCode(server->display(), (configHome / "screen.png").string());
  test::PhoneClient phone(LANEndpoint{"127.0.0.1", kPort}, UUID::random());
  ASSERT_TRUE(phone.connect());
  auto answer = phone.pair(payload.hostID, payload.hostPublicKey, payload.token);
  EXPECT_TRUE(answer && answer->asAccepted());
}

// The viewable top-level windows of `display`, bottom first, each marked when it belongs
// to the process `hostPid` (by _NET_WM_PID).
struct TopWindow {
  xcb_window_t id = 0;
  bool host = false;
  bool hasIcon = false;  // _NET_WM_ICON is set
};
// Opens its own connection for each call and returns an empty list if that fails. The order comes
// from the query-tree reply, which lists the root's children from bottom to top;
// stackingPositions() and topWindowNotOf() depend on it.
std::vector<TopWindow> viewableTopWindows(const std::string& display, pid_t hostPid) {
  std::vector<TopWindow> windows;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    // xcb_connect returns an object even when connecting failed, and that object still has to be
    // released.
    xcb_disconnect(connection);
    return windows;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  // The 1 asks for the atom only if it already exists, and 11 is the length of the name without
  // its terminator. If no client has created it the result is NONE, and no window is then marked
  // as the host's.
  auto* atomReply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, 11, "_NET_WM_PID"), nullptr);
  const xcb_atom_t pidAtom = atomReply ? atomReply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(atomReply);
  auto* iconReply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, 12, "_NET_WM_ICON"), nullptr);
  const xcb_atom_t iconAtom = iconReply ? iconReply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(iconReply);
  if (auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr)) {
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* attributes =
          xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
      // A window can vanish between the tree query and this one; its reply is then null and the
      // window counts as not viewable.
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attributes);
      if (!viewable) continue;
      auto* property = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
      // The length is in bytes, so 4 means exactly one 32-bit value. Checking it first keeps the
      // read below within the reply when the property is unset or empty.
      const bool host = property && xcb_get_property_value_length(property) == 4 &&
                        *static_cast<std::uint32_t*>(xcb_get_property_value(property)) ==
                            static_cast<std::uint32_t>(hostPid);
      free(property);
      // Asks for at most four 32-bit units, 16 bytes: enough to tell that an icon is set without
      // fetching its pixels.
      auto* icon = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, children[i], iconAtom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
      const bool hasIcon = icon && xcb_get_property_value_length(icon) > 0;
      free(icon);
      windows.push_back({children[i], host, hasIcon});
    }
    free(tree);
  }
  xcb_disconnect(connection);
  return windows;
}

// Where the host's highest viewable window and `other` stand, bottom first (-1: absent).
std::pair<int, int> stackingPositions(const std::string& display, pid_t hostPid, xcb_window_t other) {
  std::pair<int, int> positions{-1, -1};
  // Both positions come from one listing, so they can be compared. With the host below the cover
  // the result is {0, 1}; once the host is raised it is {1, 0}. Of several host windows the last
  // one found, the highest, counts.
  auto windows = viewableTopWindows(display, hostPid);
  for (int i = 0; i < static_cast<int>(windows.size()); ++i) {
    if (windows[i].host) positions.first = i;
    if (windows[i].id == other) positions.second = i;
  }
  return positions;
}

// The highest viewable window that is not the host's.
xcb_window_t topWindowNotOf(const std::string& display, pid_t hostPid) {
  // 0 is never a window's id in X, so it stands for "none found".
  xcb_window_t found = 0;
  for (const auto& window : viewableTopWindows(display, hostPid))
    if (!window.host) found = window.id;
  return found;
}

TEST_F(DesktopProcessTest, ASecondStartBringsTheFirstWindowForwardAndEnds) {
  host = launch();
  // The first host must be up before a second one starts, or it would be open which of the two is
  // the running instance.
  ASSERT_TRUE(host->waitListening(kPort)) << host->output();
  ASSERT_TRUE(waitForWindow([](auto& w) { return w["statusBadge"].visible; })) << host->output();

  // Another window covers the host's, as when the user works in something else.
  test::XTestClient cover(server->display());
  ASSERT_TRUE(cover.ok());
  cover.sync();
  const xcb_window_t coverWindow = topWindowNotOf(server->display(), host->pid());
  ASSERT_NE(coverWindow, 0u);
  auto before = stackingPositions(server->display(), host->pid(), coverWindow);
  // Checked before the comparison below, because an absent window's -1 would also be less than the
  // cover's position.
  ASSERT_GE(before.first, 0) << "the host's window is not mapped";
  // The window carries the application's icon, not the toolkit's placeholder.
  for (const auto& window : viewableTopWindows(server->display(), host->pid()))
    if (window.host) {
      EXPECT_TRUE(window.hasIcon) << window.id;
    }
  ASSERT_LT(before.first, before.second) << "the cover is not above the host's window";

  for (int round = 0; round < 3; ++round) {
    // Same display, config folder and environment as the first host, so it meets the running
    // instance.
    HostProcess second(server->display(), configHome.string(), windowEnvironment());
    EXPECT_EQ(second.waitExit(15s), 0) << "round " << round << ": " << second.output();
    // The first one came forward, and it still serves phones.
    EXPECT_TRUE(test::waitUntil(
        [&] {
          // Polled, since the window may rise only after the second process has ended.
          auto now = stackingPositions(server->display(), host->pid(), coverWindow);
          return now.first > now.second;
        },
        5s))
        << "round " << round;
    EXPECT_TRUE(host->running());
    EXPECT_TRUE(test::portAccepts(kPort));
    // Cover it again for the next round.
    xcb_connection_t* connection = xcb_connect(server->display().c_str(), nullptr);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, coverWindow, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Configuring a window has no reply, and xcb may still hold the request in its buffer. Waiting
    // for the answer to a later request shows that the server has handled it; otherwise the next
    // listing, over another connection, could still show the old order.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    auto covered = stackingPositions(server->display(), host->pid(), coverWindow);
    ASSERT_LT(covered.first, covered.second) << "round " << round;
  }
  // This is the first host's output, not the second's: the running instance is the one expected to
  // report the other start.
  const std::string output = host->output();
  EXPECT_NE(output.find("already running"), std::string::npos) << output;
  EXPECT_NE(output.find("bringing it forward"), std::string::npos) << output;
}

// The processes that carry `marker` in their environment: the host and whatever it started.
std::vector<std::string> processesMarkedWith(const std::string& marker) {
  // A child process inherits the environment it is started with, so the marker is also found in
  // helpers whose parent has already ended.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = readFile(entry.path() / "environ");
    if (environment.find(marker) == std::string::npos) continue;
    found.push_back(name + " " + readFile(entry.path() / "comm"));
  }
  return found;
}

TEST_F(DesktopProcessTest, WithoutASecretServiceTheWindowNamesTheRemedyAndNoBusIsLeftBehind) {
  // A session bus of the test's own that can start no service, so no Secret Service is on it.
  const fs::path busSocket = configHome / "bare-bus";
  const std::string busAddress = "unix:path=" + busSocket.string();
  const fs::path busConfig = configHome / "bare-bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before dbus-daemon reads it.
  std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>"
                           << busAddress
                           << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>\n";
  pid_t bus = ::fork();
  if (bus == 0) {
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + busConfig.string()).c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The socket file appears once the daemon has bound its address; a host started earlier would
  // find no bus at all and show the wrong problem.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(busSocket); }, 10s));

  struct Case {
    const char* name;
    HostProcess::Environment environment;
    const char* problem;
  };
  // Unsetting the address is not enough, because D-Bus clients fall back to a socket named "bus"
  // in XDG_RUNTIME_DIR. An empty folder has none.
  const fs::path emptyRuntime = configHome / "runtime";
  fs::create_directories(emptyRuntime);
  fs::permissions(emptyRuntime, fs::perms::owner_all);
  const std::vector<Case> cases = {
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", emptyRuntime.string()}},
       "No D-Bus session bus is running"},
      {"a bus without a Secret Service", {{"DBUS_SESSION_BUS_ADDRESS", busAddress}}, "No Secret Service"},
  };
  for (const auto& c : cases) {
    const std::string marker = "TESSARY_TEST_MARKER=" + UUID::random().uuidString();
    auto environment = c.environment;
    // The marker is kept whole, as "NAME=value", the form /proc shows it in; the environment map
    // needs only the part after the "=". A new random value per case keeps the cases apart.
    environment["TESSARY_TEST_MARKER"] = marker.substr(marker.find('=') + 1);
    // Otherwise the wait below could be met by the previous case's window, which shows the same
    // alert and notice.
    fs::remove(snapshot);
    host = launch(environment);
    ASSERT_TRUE(host->waitListening(kPort)) << c.name << ": " << host->output();
    ASSERT_TRUE(waitForWindow([](auto& w) { return w["errorAlert"].visible && w["keychainNotice"].visible; }))
        << c.name << ": " << readFile(snapshot);
    auto shown = window();
    EXPECT_EQ(shown["errorAlert"].text, "The device identity could not be loaded from Keychain.") << c.name;
    for (const std::string& expected : {std::string(c.problem), std::string("gnome-keyring"), std::string("KWallet"),
                                        std::string("TESSARY_KEYCHAIN=file:"), std::string("will not survive a restart")}) {
      EXPECT_NE(shown["errorAlert"].informativeText.find(expected), std::string::npos) << c.name << ": " << expected;
      EXPECT_NE(shown["keychainNotice"].text.find(expected), std::string::npos) << c.name << ": " << expected;
    }
    EXPECT_NE(host->output().find(c.problem), std::string::npos) << c.name << ": " << host->output();
    EXPECT_EQ(host->stop(), 0) << c.name;
    host.reset();
    // Nothing the host started outlives it: no bus of its own, no launcher.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(processesMarkedWith(marker), std::vector<std::string>{}) << c.name;
  }
  ::kill(bus, SIGTERM);
  ::waitpid(bus, nullptr, 0);
}

TEST_F(DesktopProcessTest, WithoutTheDNSSDResponderTheWindowSaysPhonesCannotFindThisComputer) {
  // The path names a socket that does not exist, so only the system bus is out of reach. The
  // session bus, and the keychain on it, stay as they are.
  host = launch({{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (configHome / "no-system-bus").string()}});
  ASSERT_TRUE(host->waitListening(kPort)) << host->output();
  ASSERT_TRUE(waitForWindow([](auto& w) { return w["advertiserNotice"].visible; })) << readFile(snapshot);
  auto shown = window();
  EXPECT_NE(shown["advertiserNotice"].text.find("Phones cannot find this computer"), std::string::npos);
  EXPECT_NE(shown["advertiserNotice"].text.find("avahi-daemon"), std::string::npos);
  // Listening still works, and the window says so.
  EXPECT_EQ(shown["statusBadge"].text, "Ready");
  EXPECT_FALSE(shown["listenerNotice"].visible);
}

TEST_F(DesktopProcessTest, CommandLineAndBadConfigurationEndCleanly) {
  const std::string binary = TESSARY_HOST_BINARY;
  struct Case {
    const char* name;
    std::string command;
    int status;
    const char* output;  // expected in what it prints
  };
  // QT_QPA_PLATFORM is removed too, since a platform chosen there could let the toolkit start
  // without any display.
  const std::string noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
  const std::vector<Case> cases = {
      {"--help without a display", noDisplay + binary + " --help", 0, "Usage: tessary-host"},
      {"-h without a display", noDisplay + binary + " -h", 0, "TESSARY_KEYCHAIN=file:"},
      {"--version without a display", noDisplay + binary + " --version", 0, "tessary-host 0."},
      {"no display", noDisplay + binary + " 2>&1", 1, "no display"},
      {"an unreachable display", "env -u QT_QPA_PLATFORM DISPLAY=:65000 " + binary + " 2>&1", 1, "cannot open display"},
      {"a relative keychain folder",
       "env DISPLAY=" + server->display() + " TESSARY_KEYCHAIN=file:relative/folder " + binary + " 2>&1", 1,
       "absolute path"},
      {"an unknown keychain backend", "env DISPLAY=" + server->display() + " TESSARY_KEYCHAIN=bogus " + binary + " 2>&1",
       1, "Unknown keychain backend"},
  };
  for (const auto& c : cases) {
    // A host that keeps running instead of ending is stopped after 20 seconds, and timeout then
    // returns 124, which matches none of the expected statuses.
    auto result = test::runCommand("XDG_CONFIG_HOME=" + configHome.string() + " timeout 20 " + c.command);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find(c.output), std::string::npos) << c.name << ": " << result.output;
    // These words come from Qt's own message when no platform plugin can start; their absence
    // shows that the host ended before Qt got that far.
    EXPECT_EQ(result.output.find("Reinstalling the application"), std::string::npos) << c.name;
    if (c.status != 0) {
      // One clear line, not a page of toolkit messages.
      EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << c.name << ": " << result.output;
    }
  }
}

}  // namespace
}  // namespace tessary
