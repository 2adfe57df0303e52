/*
 * Finds, watches, signals and launches desktop applications through the session bus and GIO. A
 * running application is known by the bus name it owns: listing and observing both turn the
 * owner's unique name into credentials, then a pidfd, then a RunningApplication. The pidfd is
 * handed along that path, and a step that gives up has to close it. Observing does this with
 * asynchronous calls that hold the shared observer state weakly, so dropping the observation ends
 * delivery. Bus failures show as an empty list or a handler that is not called, not as errors.
 */
#include "platform/workspace/DBusWorkspace.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <functional>
#include <utility>

#include "platform/common/PrivateBusConnection.hpp"

namespace tessary {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
// Tried in this order by launchSystemSettings(); the first that launches wins.
constexpr const char* kSystemSettingsApplications[] = {"org.gnome.Settings.desktop", "gnome-control-center.desktop"};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; call the kernel directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
// With null signal info the kernel fills it in as for kill(). Returns 0 on success and -1 on
// failure.
int sendPidfdSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u)); }

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A reply from the bus daemon and the descriptors that came with it.
struct BusReply {
  GVariant* value = nullptr;
  GUnixFDList* fds = nullptr;

  BusReply() = default;
  BusReply(GVariant* v, GUnixFDList* f) : value(v), fds(f) {}
  // Empties the source, so each reference is released once. Declaring the move also rules out
  // copies.
  BusReply(BusReply&& other) noexcept : value(std::exchange(other.value, nullptr)), fds(std::exchange(other.fds, nullptr)) {}
  BusReply& operator=(BusReply&&) = delete;
  ~BusReply() {
    if (value) g_variant_unref(value);
    if (fds) g_object_unref(fds);
  }
  explicit operator bool() const { return value != nullptr; }
};

// Blocks the caller for up to timeoutMs. The call takes over floating parameters, and a reply that
// is not of replyType counts as a failure, which gives an empty BusReply.
BusReply callBus(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
                 int timeoutMs) {
  GUnixFDList* fds = nullptr;
  GError* raw = nullptr;
  GVariant* value = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, kBusName, kBusPath, kBusInterface, method, parameters, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &fds, nullptr, &raw);
  GErrorPtr ignored(raw);  // every failure here means "not running"
  return BusReply(value, fds);
}

using BusReplyHandler = std::function<void(BusReply)>;

// The same call without blocking. The handler runs in the main context that was the calling
// thread's default, so that context must be iterated for it to fire.
void callBusAsync(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
                  int timeoutMs, BusReplyHandler handler) {
  auto* pending = new BusReplyHandler(std::move(handler));
  g_dbus_connection_call_with_unix_fd_list(
      connection, kBusName, kBusPath, kBusInterface, method, parameters, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the handler allocated above, so it is freed after its one run. A failed call
        // runs it too, with an empty reply.
        std::unique_ptr<BusReplyHandler> handler(static_cast<BusReplyHandler*>(data));
        GUnixFDList* fds = nullptr;
        GError* raw = nullptr;
        GVariant* value =
            g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &raw);
        GErrorPtr ignored(raw);
        (*handler)(BusReply(value, fds));
      },
      pending);
}

// The process behind one bus connection, held by a pidfd we own.
struct ConnectionProcess {
  pid_t pid = 0;
  uid_t uid = 0;
  int pidfd = -1;
  // False when the bus handed us the pidfd itself; true when we opened it from the pid
  // and must confirm the connection outlived the opening.
  bool needsRecheck = false;
};

// Reads GetConnectionCredentials' reply and opens the process's pidfd, preferring the
// one the bus passes (ProcessFD), which cannot refer to a reused pid.
std::optional<ConnectionProcess> openConnectionProcess(const BusReply& reply) {
  if (!reply) return std::nullopt;
  // The reply is a tuple, "(a{sv})", so the dictionary is its first child.
  GVariant* dict = g_variant_get_child_value(reply.value, 0);
  guint32 pid = 0, uid = 0;
  gint32 fdIndex = -1;
  const bool hasPID = g_variant_lookup(dict, "ProcessID", "u", &pid);
  const bool hasUID = g_variant_lookup(dict, "UnixUserID", "u", &uid);
  const bool hasFD = g_variant_lookup(dict, "ProcessFD", "h", &fdIndex);
  g_variant_unref(dict);
  // Both ids are needed: the pid to hold and report the process, the uid for the permission test
  // in sendSignal().
  if (!hasPID || !hasUID || pid == 0) return std::nullopt;

  ConnectionProcess process;
  process.pid = static_cast<pid_t>(pid);
  process.uid = static_cast<uid_t>(uid);
  // The "h" value is an index into the descriptor list that came with the reply, not a descriptor,
  // so it is checked against the list's length first.
  if (hasFD && reply.fds && fdIndex >= 0 && fdIndex < g_unix_fd_list_get_length(reply.fds)) {
    process.pidfd = g_unix_fd_list_get(reply.fds, fdIndex, nullptr);  // a duplicate we own
  }
  // Reached when the bus sent no descriptor, and also when duplicating it failed.
  if (process.pidfd < 0) {
    process.pidfd = openPidfd(process.pid);
    process.needsRecheck = true;
  }
  if (process.pidfd < 0) return std::nullopt;  // already gone
  return process;
}

// Filters names before they are looked up or watched: "org.example.App" passes, ":1.42" and the
// bus's own name do not.
bool isBundleName(const std::string& name) {
  // Unique connection names and the bus itself are never applications.
  return g_dbus_is_name(name.c_str()) && !g_dbus_is_unique_name(name.c_str()) && name != kBusName;
}

// Takes over the pidfd and closes it at the end, so a ConnectionProcess may be turned into one
// application at most. Copies are ruled out because a second close could hit a descriptor number
// that is in use again.
class DBusRunningApplication final : public RunningApplication {
 public:
  DBusRunningApplication(std::string bundleIdentifier, const ConnectionProcess& process, uid_t allowedUser)
      : bundleIdentifier_(std::move(bundleIdentifier)),
        pid_(process.pid),
        uid_(process.uid),
        pidfd_(process.pidfd),
        allowedUser_(allowedUser) {}
  ~DBusRunningApplication() override { ::close(pidfd_); }
  DBusRunningApplication(const DBusRunningApplication&) = delete;
  DBusRunningApplication& operator=(const DBusRunningApplication&) = delete;

  std::optional<std::string> bundleIdentifier() const override { return bundleIdentifier_; }
  int processIdentifier() const override { return pid_; }

  bool isTerminated() const override {
    // A pidfd becomes readable when its process exits.
    pollfd entry{pidfd_, POLLIN, 0};
    // A timeout of 0 makes this a plain look at the state, without waiting. If poll itself fails,
    // the process counts as still running.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // True means that the signal was sent, not that the process has gone; isTerminated() tells that.
  bool terminate() override { return sendSignal(SIGTERM); }
  bool forceTerminate() override { return sendSignal(SIGKILL); }

 private:
  bool sendSignal(int signal) {
    // Processes of other users are listed and observed like the rest, but they are not signalled.
    if (uid_ != allowedUser_) return false;
    // A process that has exited but has not been reaped can still accept a signal, which would be
    // reported as success.
    if (isTerminated()) return false;
    return sendPidfdSignal(pidfd_, signal) == 0;
  }

  std::string bundleIdentifier_;
  pid_t pid_;
  uid_t uid_;
  int pidfd_;
  uid_t allowedUser_;
};

std::shared_ptr<RunningApplication> makeApplication(const std::string& bundleIdentifier, const ConnectionProcess& process,
                                                    uid_t allowedUser) {
  return std::make_shared<DBusRunningApplication>(bundleIdentifier, process, allowedUser);
}

// Held by the observation and by the bus subscription. It has its own reference to the connection,
// so an observation can still unsubscribe after the DBusWorkspace is gone.
struct LaunchObserverState {
  std::shared_ptr<GDBusConnection> connection;
  std::string bundleIdentifier;
  Workspace::LaunchHandler handler;
  uid_t userID = 0;
  pid_t processID = 0;
  int timeoutMs = 0;
  // Needed besides the weak pointers: the subscription's reference can outlive the observation for
  // a while, because GIO may free its user data later.
  bool active = true;
  guint subscription = 0;
};

// Takes over the pidfd: it goes to the new application, or is closed here when the observation has
// ended.
void deliverIfActive(const std::weak_ptr<LaunchObserverState>& weak, const ConnectionProcess& process) {
  auto state = weak.lock();
  if (!state || !state->active) {
    ::close(process.pidfd);
    return;
  }
  auto application = makeApplication(state->bundleIdentifier, process, state->userID);
  if (state->handler) state->handler(std::move(application));
}

void resolveLaunchedOwner(const std::shared_ptr<LaunchObserverState>& state, const std::string& owner) {
  // The callbacks capture this and copies of the values they need, so a pending call does not keep
  // the state alive.
  std::weak_ptr<LaunchObserverState> weak = state;
  std::shared_ptr<GDBusConnection> connection = state->connection;
  const int timeoutMs = state->timeoutMs;
  const pid_t ownProcess = state->processID;
  callBusAsync(
      connection.get(), "GetConnectionCredentials", g_variant_new("(s)", owner.c_str()), "(a{sv})", timeoutMs,
      [weak, connection, owner, timeoutMs, ownProcess](BusReply reply) {
        auto process = openConnectionProcess(reply);
        if (!process) return;
        // The host's own process is not reported as a launch, and its pidfd is closed.
        if (process->pid == ownProcess) {
          ::close(process->pidfd);
          return;
        }
        if (!process->needsRecheck) {
          deliverIfActive(weak, *process);
          return;
        }
        // The pid could have been reused before the pidfd was opened: the connection
        // must still be there after it.
        ConnectionProcess opened = *process;
        callBusAsync(connection.get(), "NameHasOwner", g_variant_new("(s)", owner.c_str()), "(b)", timeoutMs,
                     [weak, opened](BusReply recheck) {
                       // Stays FALSE when the recheck fails, so an unanswered question counts as a
                       // connection that is gone.
                       gboolean alive = FALSE;
                       if (recheck) g_variant_get(recheck.value, "(b)", &alive);
                       if (alive)
                         deliverIfActive(weak, opened);
                       else
                         ::close(opened.pidfd);
                     });
      });
}

class DBusLaunchObservation final : public WorkspaceObservation {
 public:
  explicit DBusLaunchObservation(std::shared_ptr<LaunchObserverState> state) : state_(std::move(state)) {}
  ~DBusLaunchObservation() override {
    // A null state makes an observation that does nothing, as observeLaunches() returns for a name
    // it cannot watch.
    if (!state_) return;
    // Cleared before unsubscribing, so that a signal or reply still on its way finds the
    // observation ended.
    state_->active = false;
    if (state_->subscription) g_dbus_connection_signal_unsubscribe(state_->connection.get(), state_->subscription);
  }
  DBusLaunchObservation(const DBusLaunchObservation&) = delete;
  DBusLaunchObservation& operator=(const DBusLaunchObservation&) = delete;

 private:
  std::shared_ptr<LaunchObserverState> state_;
};

std::shared_ptr<GDBusConnection> connect(const std::optional<std::string>& address) {
  GError* raw = nullptr;
  // A private connection, so the host's own use of the session bus stays apart.
  GDBusConnection* connection = openPrivateBusConnection(address, G_BUS_TYPE_SESSION, &raw);
  GErrorPtr ignored(raw);
  if (!connection) return nullptr;
  // Runs when the last holder lets go, which may be the workspace, an observation or a pending
  // call. The close is started but not waited for.
  return std::shared_ptr<GDBusConnection>(connection, [](GDBusConnection* c) {
    g_dbus_connection_close(c, nullptr, nullptr, nullptr);
    g_object_unref(c);
  });
}

}  // namespace

// The address is read from options_, as the parameter has been moved from by then. A failed
// connection leaves a null pointer, which the bus methods test for.
DBusWorkspace::DBusWorkspace(Options options) : options_(std::move(options)), connection_(connect(options_.busAddress)) {}

DBusWorkspace::~DBusWorkspace() = default;

// Blocks: one call for the list and up to two for each owner, so three owners can take seven
// calls, each with its own timeout.
std::vector<std::shared_ptr<RunningApplication>> DBusWorkspace::runningApplications(const std::string& bundleIdentifier) {
  std::vector<std::shared_ptr<RunningApplication>> applications;
  if (!connection_ || !isBundleName(bundleIdentifier)) return applications;
  const int timeoutMs = static_cast<int>(options_.callTimeout.count());
  GDBusConnection* connection = connection_.get();

  // The primary owner and every connection queued for the name: each is a running copy.
  BusReply owners = callBus(connection, "ListQueuedOwners", g_variant_new("(s)", bundleIdentifier.c_str()), "(as)",
                            timeoutMs);
  if (!owners) return applications;  // no owner
  GVariantIter* iter = nullptr;
  const gchar* owner = nullptr;
  g_variant_get(owners.value, "(as)", &iter);
  // "&s" borrows each string from the reply, so owners must live until the loop is done.
  while (g_variant_iter_next(iter, "&s", &owner)) {
    if (!g_dbus_is_unique_name(owner)) continue;
    auto process = openConnectionProcess(
        callBus(connection, "GetConnectionCredentials", g_variant_new("(s)", owner), "(a{sv})", timeoutMs));
    if (!process) continue;
    if (process->pid == options_.processID) {
      ::close(process->pidfd);
      continue;
    }
    if (process->needsRecheck) {
      // The pid could have been reused before the pidfd was opened: the connection must
      // still be there after it.
      BusReply recheck = callBus(connection, "NameHasOwner", g_variant_new("(s)", owner), "(b)", timeoutMs);
      gboolean alive = FALSE;
      if (recheck) g_variant_get(recheck.value, "(b)", &alive);
      if (!alive) {
        ::close(process->pidfd);
        continue;
      }
    }
    // From here on the application owns the pidfd.
    applications.push_back(makeApplication(bundleIdentifier, *process, options_.userID));
  }
  g_variant_iter_free(iter);
  return applications;
}

// Reports copies that start from now on; those already running come from runningApplications().
// The result is not null even when nothing can be watched, and the caller must keep it for as long
// as launches matter. The handler runs in the main context that is this thread's default.
std::unique_ptr<WorkspaceObservation> DBusWorkspace::observeLaunches(const std::string& bundleIdentifier,
                                                                     LaunchHandler handler) {
  auto state = std::make_shared<LaunchObserverState>();
  state->connection = connection_;
  state->bundleIdentifier = bundleIdentifier;
  state->handler = std::move(handler);
  state->userID = options_.userID;
  state->processID = options_.processID;
  state->timeoutMs = static_cast<int>(options_.callTimeout.count());
  if (!connection_ || !isBundleName(bundleIdentifier)) return std::make_unique<DBusLaunchObservation>(nullptr);

  // arg0 matches the name exactly, so the bus sends only this name's changes.
  state->subscription = g_dbus_connection_signal_subscribe(
      connection_.get(), kBusName, kBusInterface, "NameOwnerChanged", kBusPath, bundleIdentifier.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        // The user data is a shared_ptr on the heap, which the subscription owns and frees through
        // the destroy function given below.
        auto& state = *static_cast<std::shared_ptr<LaunchObserverState>*>(data);
        if (!state->active || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        const gchar* name = nullptr;
        const gchar* oldOwner = nullptr;
        const gchar* newOwner = nullptr;
        // Borrowed strings, valid while parameters lives. A name that was merely released has no
        // new owner and fails the unique-name test below.
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        // An owner appearing (also one replacing the previous owner) is a copy starting.
        if (state->bundleIdentifier != name || !g_dbus_is_unique_name(newOwner)) return;
        resolveLaunchedOwner(state, newOwner);
      },
      new std::shared_ptr<LaunchObserverState>(state),
      [](gpointer data) { delete static_cast<std::shared_ptr<LaunchObserverState>*>(data); });
  return std::make_unique<DBusLaunchObservation>(std::move(state));
}

// A text without a scheme, such as a bare path, is refused. True means that a handler was
// launched, not that it managed to open the URL.
bool DBusWorkspace::openURL(const std::string& url) {
  if (url.empty() || !g_uri_peek_scheme(url.c_str())) return false;
  GError* raw = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
  GErrorPtr ignored(raw);
  return opened;
}

bool DBusWorkspace::launchApplication(const std::string& identifier) {
  // A slash is refused because the identifier is looked up as a desktop ID, not used as a path.
  if (identifier.empty() || identifier.find('/') != std::string::npos) return false;
  const std::string suffix = ".desktop";
  // "org.gnome.Settings" gets the suffix added, while "org.gnome.Settings.desktop" stays as it is.
  // The size test keeps a bare ".desktop" from counting as a complete ID.
  const bool hasSuffix =
      identifier.size() > suffix.size() && identifier.compare(identifier.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string desktopID = hasSuffix ? identifier : identifier + suffix;
  GDesktopAppInfo* info = g_desktop_app_info_new(desktopID.c_str());
  // Null means that no usable desktop entry with this ID was found.
  if (!info) return false;
  GError* raw = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &raw);
  GErrorPtr ignored(raw);
  g_object_unref(info);
  return launched;
}

bool DBusWorkspace::launchSystemSettings() {
  for (const char* identifier : kSystemSettingsApplications)
    if (launchApplication(identifier)) return true;
  return false;
}

}  // namespace tessary
