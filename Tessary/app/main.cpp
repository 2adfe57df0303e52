/*
 * Starts the host process and runs it until it quits. Arguments that only print something are
 * answered first. Then the process-wide state is settled (bus address, signal mask), the display
 * and the keychain choice are checked, and the single-instance name is claimed; only after that
 * are Qt, the model and the window created. A failed check ends the process with status 1 before
 * Qt exists, while a start handed over to a running instance ends with 0. Quit signals reach the
 * Qt event loop through a descriptor, so they leave exec() by the same path as an ordinary quit.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>

#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/app/WindowTextSnapshot.hpp"
#include "Tessary/views/AppResources.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/RootViewContent.hpp"
#include "TessaryCore/foundation/Crypto.hpp"
#include "platform/common/SessionBusInstance.hpp"
#include "platform/keychain/KeychainStoreFactory.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"

namespace {

using namespace tessary;

constexpr const char* kUsage =
    "Usage: tessary-host [OPTION...]\n"
    "Lets a paired phone see this computer's screen and use its pointer and keyboard,\n"
    "over the local network or the Internet. One instance runs per user: starting it\n"
    "again brings the running instance's window forward.\n"
    "\n"
    "Options:\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n"
    "      --design-preview show the window with sample content; nothing listens\n"
    "      --developer-tools  show the developer endpoint in Connection Diagnostics\n"
    "\n"
    "Environment:\n"
    "  TESSARY_KEYCHAIN=secret-service        keep the host's keys in the Secret Service\n"
    "                                         (the default)\n"
    "  TESSARY_KEYCHAIN=file:<absolute folder>  keep them in files in that folder instead\n"
    "  TESSARY_RELAY_BASE_URL=https://<host>  the relay service of the Internet road\n"
    "\n"
    "Needs an X11 session (DISPLAY), a running avahi-daemon for discovery, TCP port 49220\n"
    "and a Secret Service such as gnome-keyring or KWallet.\n";

// Compares whole arguments, so "--version=1" does not match "--version". Index 0 is skipped
// because it holds the program name.
bool hasArgument(const std::vector<std::string>& arguments, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 1; i < arguments.size(); ++i)
    for (std::string_view name : names)
      if (arguments[i] == name) return true;
  return false;
}

// Without a session bus in the environment, GIO and libdbus start one of their own
// through dbus-launch, and that bus outlives the host. The bus at the runtime folder's
// usual place is used when there is one; otherwise none at all.
void preventBusAutolaunch() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address that is already set wins, whether or not it works; an empty one counts as not set.
  if (address && *address) return;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // The path must be a socket owned by this user. A plain file or another user's socket falls
    // through to "disabled:". With XDG_RUNTIME_DIR=/run/user/1000 the address becomes
    // unix:path=/run/user/1000/bus.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
      return;
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// Qt aborts when it cannot reach the display: say so plainly instead.
std::optional<std::string> displayProblem() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Looks at the first three letters, so "xcb" and "xcb:" with options go on to the X check, while
  // "offscreen" or "wayland" returns here and Qt opens that platform itself.
  if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    // A Wayland display stands in for the absent DISPLAY only if QT_QPA_PLATFORM does not force a
    // platform: with "xcb" forced, Qt could not start without X.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland && !platform) return std::nullopt;
    return std::string(
        "no display: neither DISPLAY nor WAYLAND_DISPLAY is set; Tessary needs a graphical session (X11, or "
        "Wayland with the desktop portal)");
  }
  // xcb_connect returns a connection object even when it fails, so the error is read from the
  // object and the object is released in both cases. This connection is only a probe.
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error) return "cannot open display " + std::string(display) + "; Tessary needs a graphical X11 session";
  return std::nullopt;
}

// One instance per settings folder; the usual folder has the plain name, so every start
// of the user's own program finds the same one.
std::string instanceBusName() {
  // Both sides are normalized as text, so "a/./b" equals "a/b". Symbolic links are not resolved:
  // the same folder reached through a link gets a different name.
  const std::string folder = JsonFileSettingsStore::defaultPath().parent_path().lexically_normal().string();
  const char* home = std::getenv("HOME");
  if (home && folder == (std::filesystem::path(home) / ".config" / "tessary").lexically_normal().string())
    return "tessary.host";
  const Bytes digest = crypto::sha256(bytesFromString(folder));
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix;
  // Six digest bytes give twelve hex digits. A byte of 0xa7 adds "a" from its high four bits, then
  // "7" from its low four.
  for (std::size_t i = 0; i < 6; ++i) {
    suffix += hex[digest[i] >> 4];
    suffix += hex[digest[i] & 15];
  }
  // The letters before the digits are needed: an element of a D-Bus name must not begin with a
  // digit, and a digest may.
  return "tessary.host.folder_" + suffix;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
  std::vector<std::string> arguments(argv, argv + argc);
  if (hasArgument(arguments, {"--help", "-h"})) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (hasArgument(arguments, {"--version"})) {
    std::printf("tessary-host %s\n", TESSARY_VERSION);
    return 0;
  }
  // setenv changes the whole process and must not run beside threads that read the environment, so
  // this comes before the instance claim and Qt.
  preventBusAutolaunch();
  // A phone that goes away mid-send must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM (logout, a service manager), SIGINT and SIGHUP quit like Quit does, so the agent
  // is stopped and the phone and relay are told. Blocked before any thread starts (the
  // instance's bus connection starts one), so every thread inherits the mask and the
  // signals arrive only through the descriptor.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quitSignals, s);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  // Non-blocking, so the drain loop in the notifier ends once the descriptor is empty;
  // close-on-exec, so programs started by the host do not inherit it.
  int quitFd = signalfd(-1, &quitSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (quitFd < 0) pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);  // then they end the host as before
  if (auto problem = displayProblem()) {
    std::fprintf(stderr, "tessary-host: %s\n", problem->c_str());
    return 1;
  }

  auto settings = std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::defaultPath());
  const std::optional<std::string> backend = settings->stringValue("keychain-backend");
  // Checked before the instance claim, so a start with a bad choice reports it and fails instead
  // of bringing a running window forward.
  if (auto problem = keychainChoiceProblem(backend)) {
    std::fprintf(stderr, "tessary-host: bad keychain choice (%s \"%s\"): %s\n",
                 backend ? "setting \"keychain-backend\"" : "TESSARY_KEYCHAIN",
                 backend ? backend->c_str() : std::getenv("TESSARY_KEYCHAIN"), problem->c_str());
    return 1;
  }

  const bool designPreview = hasArgument(arguments, {"--design-preview"});
  std::unique_ptr<SessionBusInstance> instance;
  // A design preview claims nothing, so it can open beside a running host and does not answer
  // other starts.
  if (!designPreview) {
    const char* startupID = std::getenv("DESKTOP_STARTUP_ID");
    instance = SessionBusInstance::claim(instanceBusName(), "/tessary/host", startupID ? startupID : "");
    if (instance->role() == SessionBusInstance::Role::handedOver) {
      std::fprintf(stderr, "tessary-host: Tessary is already running; its window was brought forward.\n");
      return 0;
    }
    if (instance->role() == SessionBusInstance::Role::unenforced)
      std::fprintf(stderr, "tessary-host: a second instance cannot be prevented (%s)\n", instance->problem().c_str());
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Tessary");
  QApplication::setApplicationVersion(TESSARY_VERSION);
  QGuiApplication::setDesktopFileName(QStringLiteral("tessary.host"));
  initializeAppResources();

  // The order of declaration sets the order of destruction: host goes first, then the model it was
  // built from, and the QApplication after both.
  MacHostModel model(MacHostModel::Dependencies::system(arguments, settings));
  if (auto problem = model.keychainProblem())
    std::fprintf(stderr, "tessary-host: %s\n",
                 RootViewContent::keychainNotice(AppLanguage::english, MacHostModel::keychainProblemText(*problem))
                     .c_str());

  MacHostRootView::Options options;
  options.arguments = arguments;
  TessaryHostApp host(model, std::move(options));
  if (instance) {
    instance->onActivate = [&host] {
      std::fprintf(stderr, "tessary-host: another start asked for the window; bringing it forward\n");
      host.openMainWindow();
    };
  }
  WindowTextSnapshot::installFromEnvironment(&app);
  std::unique_ptr<QSocketNotifier> quitNotifier;
  if (quitFd >= 0) {
    quitNotifier = std::make_unique<QSocketNotifier>(quitFd, QSocketNotifier::Read);
    QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, [quitFd] {
      signalfd_siginfo info;
      // Each read returns one fixed-size record per signal. Draining them all keeps the notifier
      // from firing again for the same signals; which signal came makes no difference.
      while (::read(quitFd, &info, sizeof info) == sizeof info) {
      }
      QApplication::quit();
    });
  }
  int status = app.exec();
  // The notifier goes before the descriptor is closed, so Qt does not watch a closed number that
  // another open could reuse.
  quitNotifier.reset();
  // instance was declared before host and outlives it, and the callback holds host by reference,
  // so it must be cleared before host is destroyed.
  if (instance) instance->onActivate = nullptr;
  if (quitFd >= 0) ::close(quitFd);
  return status;
}
