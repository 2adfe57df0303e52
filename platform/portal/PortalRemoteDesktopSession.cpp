/*
 * Runs a remote desktop session with a screen cast through the desktop portal, on a thread with
 * its own GLib main loop. request() posts beginRequest(), which leads through CreateSession,
 * SelectDevices, SelectSources and Start, each step begun by the answer to the one before; a
 * failed step ends in finish(). Input events and openPipeWireRemote() instead call the bus on the
 * caller's thread, so mutex_ guards the status, session handle and connection they share with the
 * portal thread. generation_ rises when a round begins or is abandoned, which makes late answers
 * to an older round harmless.
 */
#include "platform/portal/PortalRemoteDesktopSession.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>

#include <algorithm>
#include <set>

#include "platform/common/PrivateBusConnection.hpp"

namespace tessary {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// The device, source and cursor values are bit flags: asking for keyboard and pointer sends 1 | 2
// = 3, and a portal offering sources 3 passes the monitor test because 3 & 1 is not 0.
constexpr std::uint32_t kDeviceKeyboard = 1;
constexpr std::uint32_t kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr int kCallTimeoutMs = 30'000;  // the portal may first have to be started by the bus
// Input events wait for their reply on the caller's thread, hence a much shorter limit than for
// the setup calls.
constexpr int kNotifyTimeoutMs = 2'000;

// The result is a floating reference, which the g_variant_new() call it is passed to takes over.
GVariant* emptyOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// Returns 0 when the call fails or the value has another type, so callers read 0 as "not offered".
// It blocks for up to kCallTimeoutMs, which is acceptable on the portal thread during setup.
std::uint32_t readUint32Property(GDBusConnection* connection, const char* interface, const char* property) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", interface, property),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &error);
  if (!reply) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::uint32_t result = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

}  // namespace

// One portal request waiting for its Response signal.
struct PortalRemoteDesktopSession::Call {
  // A plain pointer: the owner's destructor deletes the calls still listed in calls_, so a call
  // does not outlive its session.
  PortalRemoteDesktopSession* owner = nullptr;
  std::uint32_t subscription = 0;
  // The owner's generation when the request was made. A request from generation 3 that is answered
  // after close() has raised the count to 4 is cleaned up, but its done is not run.
  std::uint32_t generation = 0;
  // Receives the response code (0 success, 1 cancelled by the user, anything else a failure) and
  // the results. These may be null and are released once it returns, so whatever is needed later
  // must be copied.
  std::function<void(std::uint32_t, GVariant*)> done;
  bool answered = false;
  int references = 2;  // the Response subscription and the method's reply

  // The first of the Response signal and a failed method call answers the request.
  void answer(GDBusConnection* connection, std::uint32_t code, GVariant* results) {
    if (answered) return;
    answered = true;
    // Unsubscribing drops no reference by itself; whoever calls answer() must still call release()
    // for the subscription.
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    if (generation == owner->generation_) done(code, results);
  }
  void release() {
    // Usually the method's reply comes first (2 to 1) and the Response second (1 to 0). The other
    // order works as well, since whichever comes last deletes the call.
    if (--references > 0) return;
    owner->calls_.erase(this);
    delete this;
  }
};

std::shared_ptr<PortalRemoteDesktopSession> PortalRemoteDesktopSession::make(Options options) {
  std::shared_ptr<PortalRemoteDesktopSession> session(new PortalRemoteDesktopSession(std::move(options)));
  return session;
}

PortalRemoteDesktopSession::PortalRemoteDesktopSession(Options options) : options_(std::move(options)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Started last, because run() uses context_ and loop_ at once.
  thread_ = std::thread([this] { run(); });
}

// Must run on a thread other than the portal's, since it joins that one.
PortalRemoteDesktopSession::~PortalRemoteDesktopSession() {
  // The session ends with the process's interest in it: close it on the portal thread.
  post([this] {
    std::string handle;
    {
      std::lock_guard lock(mutex_);
      handle = sessionHandle_;
      sessionHandle_.clear();
    }
    if (connection_ && !handle.empty()) {
      // Unlike close(), this waits for the reply, for at most 2 seconds, because the loop and the
      // connection are torn down right afterwards.
      g_dbus_connection_call_sync(connection_, kPortalName, handle.c_str(), kSession, "Close", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    }
    // Quitting from a posted task also covers a thread that has not reached g_main_loop_run() yet;
    // a quit before that point would be lost.
    g_main_loop_quit(loop_);
  });
  thread_.join();
  // Requests still waiting for an answer are dropped here without running their done. The
  // subscription goes first, as it holds a pointer to the call.
  for (auto* call : calls_) {
    if (connection_) g_dbus_connection_signal_unsubscribe(connection_, call->subscription);
    delete call;
  }
  calls_.clear();
  if (connection_) {
    if (closedSubscription_) g_dbus_connection_signal_unsubscribe(connection_, closedSubscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// GDBus delivers signals and asynchronous replies to the context that was the thread default when
// they were subscribed or started. Pushing context_ is therefore what brings the callbacks of this
// class onto this thread.
void PortalRemoteDesktopSession::run() {
  pthread_setname_np(pthread_self(), "tessary.portal");
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  // Let what the loop still holds (cancelled calls, closures) go.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

// Runs `task` on the portal thread: at once when called from there, otherwise queued behind the
// tasks posted earlier. The heap copy belongs to the GLib source, whose destroy function deletes
// it whether or not the task ran.
void PortalRemoteDesktopSession::post(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

PortalRemoteDesktopSession::Status PortalRemoteDesktopSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Returns at once unless a request is under way, even if none was ever made. After a timeout the
// returned status still says requesting. Calling it on the portal thread would hold up the very
// work it waits for.
PortalRemoteDesktopSession::Status PortalRemoteDesktopSession::waitSettled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, timeout, [&] { return status_.state != State::requesting; });
  return status_;
}

void PortalRemoteDesktopSession::setStatus(Status status) {
  {
    std::lock_guard lock(mutex_);
    // An unchanged status wakes nobody and does not reach the observer.
    if (status_ == status) return;
    status_ = std::move(status);
  }
  settled_.notify_all();
  // mutex_ is already released here, so the observer may call status(). observerMutex_ stays held
  // during the callback, so when another thread's setObserver() returns, the previous callback is
  // no longer running.
  std::lock_guard observer(observerMutex_);
  if (onChange_) onChange_();
}

void PortalRemoteDesktopSession::setObserver(std::function<void()> onChange,
                                             std::function<void(const std::string&)> onRestoreToken) {
  std::lock_guard observer(observerMutex_);
  onChange_ = std::move(onChange);
  onRestoreToken_ = std::move(onRestoreToken);
}

void PortalRemoteDesktopSession::request() {
  {
    // Requesting from here on, so a caller that waits for the answer never sees the old state.
    std::lock_guard lock(mutex_);
    // Repeated calls are harmless: a request under way or an active session is left alone.
    if (status_.state == State::active || status_.state == State::requesting) return;
    auto version = status_.remoteDesktopVersion;
    // Grants, size and reason of an earlier session are wiped, while the portal version is carried
    // over. The observer is not called from here but from beginRequest(), so it hears of the
    // change on the portal thread.
    status_ = Status{};
    status_.state = State::requesting;
    status_.remoteDesktopVersion = version;
  }
  // Tasks capture the session itself: the destructor runs the queue dry before it ends.
  post([this] { beginRequest(); });
}

void PortalRemoteDesktopSession::close() {
  post([this] {
    // Answers still outstanding now belong to an old generation, so a dialog confirmed after this
    // cannot carry the setup on.
    ++generation_;
    std::string handle;
    {
      std::lock_guard lock(mutex_);
      handle = std::move(sessionHandle_);
      // A moved-from string has an unspecified value, so it is cleared explicitly; an empty handle
      // is how the other methods recognize that there is no session.
      sessionHandle_.clear();
    }
    // Unsubscribed before the session is closed, so that this closing is not reported through
    // sessionClosed() as one that came from outside.
    if (closedSubscription_) {
      g_dbus_connection_signal_unsubscribe(connection_, closedSubscription_);
      closedSubscription_ = 0;
    }
    if (connection_ && !handle.empty())
      g_dbus_connection_call(connection_, kPortalName, handle.c_str(), kSession, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    Status idle;
    idle.remoteDesktopVersion = status().remoteDesktopVersion;
    setStatus(idle);
  });
}

// Reuses the connection while it is open and replaces it once it has closed. Called on the portal
// thread, the one place where connection_ is reassigned while that thread runs; it may therefore
// read connection_ without the lock, but must hold mutex_ to change it.
bool PortalRemoteDesktopSession::connect() {
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return true;
  if (connection_) {
    std::lock_guard lock(mutex_);
    // Other threads take a reference of their own under mutex_ before they call the bus, so
    // dropping this one does not pull the connection from under a call in progress.
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* connection = openPrivateBusConnection(options_.busAddress, G_BUS_TYPE_SESSION, &error);
  if (!connection) {
    g_clear_error(&error);
    return false;
  }
  // The portal builds request paths from the caller's unique name without the colon and with dots
  // replaced: ":1.42" becomes "1_42". portalRequest() relies on this to know the path beforehand.
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  std::lock_guard lock(mutex_);
  connection_ = connection;
  senderPath_ = name;
  return true;
}

// The counter is not reset between rounds, so a new request cannot share its object path with an
// old one of this session.
std::string PortalRemoteDesktopSession::nextToken() { return "tessary" + std::to_string(++tokenCounter_); }

void PortalRemoteDesktopSession::beginRequest() {
  // Raised before anything else, so answers to an earlier round are ignored from here on.
  ++generation_;
  {
    std::lock_guard observer(observerMutex_);
    if (onChange_) onChange_();
  }
  if (!connect()) return finish(State::unavailable, noPortalReason);
  std::uint32_t version = readUint32Property(connection_, kRemoteDesktop, "version");
  screenCastVersion_ = readUint32Property(connection_, kScreenCast, "version");
  std::uint32_t devices = readUint32Property(connection_, kRemoteDesktop, "AvailableDeviceTypes");
  std::uint32_t sources = readUint32Property(connection_, kScreenCast, "AvailableSourceTypes");
  // The property exists from ScreenCast version 2. With 0, selectSources() leaves the cursor
  // option out.
  cursorModes_ = screenCastVersion_ >= 2 ? readUint32Property(connection_, kScreenCast, "AvailableCursorModes") : 0;
  // A pointer and a monitor source are required, but a keyboard is not: device types 2 pass, while
  // 1 (keyboard alone) ends as unavailable. A version of 0 means that the interface could not be
  // read.
  if (version == 0 || screenCastVersion_ == 0 || !(devices & kDevicePointer) || !(sources & kSourceMonitor))
    return finish(State::unavailable, noPortalReason);
  {
    std::lock_guard lock(mutex_);
    // Stored before createSession(), because selectDevices() reads it to decide whether it may ask
    // for persistence.
    status_.remoteDesktopVersion = version;
  }
  createSession();
}

// Sends one portal request and runs `done` on the portal thread with its outcome. `token` must be
// the handle_token inside `parameters`, as it forms the last part of the path on which the
// Response arrives. `parameters` may be floating; the bus call takes it over.
void PortalRemoteDesktopSession::portalRequest(const char* interface, const char* method, GVariant* parameters,
                                               const std::string& token,
                                               std::function<void(std::uint32_t, GVariant*)> done) {
  // With sender "1_42" and token "tessary3" this gives
  // /org/freedesktop/portal/desktop/request/1_42/tessary3.
  std::string path = std::string("/org/freedesktop/portal/desktop/request/") + senderPath_ + "/" + token;
  auto* call = new Call{this, 0, generation_, std::move(done)};
  calls_.insert(call);
  // Subscribed before the call, so a quick answer is never missed.
  call->subscription = g_dbus_connection_signal_subscribe(
      connection_, kPortalName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* call = static_cast<Call*>(data);
        if (call->answered) return;
        // 2 stands for a failure other than a refusal, and remains in place when the signal has an
        // unexpected signature.
        std::uint32_t code = 2;
        GVariant* results = nullptr;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
        // `done` usually starts the next request from within this call. The subscription's
        // reference is still held meanwhile, so `call` stays valid until release().
        call->answer(connection, code, results);
        if (results) g_variant_unref(results);
        call->release();
      },
      call, nullptr);
  // The timeout covers the method's immediate reply, which only names the request object. The
  // Response has no limit, so the user may take any time over a dialog.
  g_dbus_connection_call(
      connection_, kPortalName, kPortalPath, interface, method, parameters, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
        } else {
          g_clear_error(&error);
          // No request was made, so no Response comes: answer as the portal does for a failure.
          if (!call->answered) {
            call->answer(G_DBUS_CONNECTION(source), 2, nullptr);
            // This is the reference of the subscription, which will not fire any more; the release
            // below is that of the reply. Together they bring the count from 2 to 0.
            call->release();
          }
        }
        call->release();
      },
      call);
}

// Two tokens are taken: the first names the request and the second the session object.
void PortalRemoteDesktopSession::createSession() {
  auto token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(nextToken().c_str()));
  portalRequest(kRemoteDesktop, "CreateSession", g_variant_new("(a{sv})", &options), token,
                [this](std::uint32_t code, GVariant* results) {
                  const char* handle = nullptr;
                  // Code 0 without a session handle is also a failure and ends as unavailable;
                  // just code 1 counts as the user's refusal.
                  if (code != 0 || !results || !g_variant_lookup(results, "session_handle", "&s", &handle))
                    return finish(code == 1 ? State::refused : State::unavailable,
                                  code == 1 ? refusedReason : failedReason);
                  {
                    std::lock_guard lock(mutex_);
                    // `handle` points into `results`, which is released after this callback, hence
                    // the copy.
                    sessionHandle_ = handle;
                  }
                  // Subscribed as soon as the session exists, so that a session closed during the
                  // remaining steps is noticed too. The path limits the signal to this session.
                  closedSubscription_ = g_dbus_connection_signal_subscribe(
                      connection_, kPortalName, kSession, "Closed", handle, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer data) { static_cast<PortalRemoteDesktopSession*>(data)->sessionClosed(); },
                      this, nullptr);
                  selectDevices();
                });
}

void PortalRemoteDesktopSession::selectDevices() {
  auto token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kDeviceKeyboard | kDevicePointer));
  if (status().remoteDesktopVersion >= 2) {
    // Later launches start without asking, until the user revokes it.
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    // Holds the token of the latest start once sessionStarted() has received one, so a later
    // request() in the same process sends that rather than the one given at construction.
    if (!options_.restoreToken.empty())
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(options_.restoreToken.c_str()));
  }
  std::string handle;
  {
    // Copied under the lock, then used without it, so that no bus call is made while other threads
    // wait for mutex_.
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  portalRequest(kRemoteDesktop, "SelectDevices", g_variant_new("(oa{sv})", handle.c_str(), &options), token,
                [this](std::uint32_t code, GVariant*) {
                  if (code != 0) return finish(code == 1 ? State::refused : State::unavailable,
                                               code == 1 ? refusedReason : failedReason);
                  selectSources();
                });
}

void PortalRemoteDesktopSession::selectSources() {
  auto token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  // One monitor gives one stream, which matches sessionStarted() reading just the first.
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  // The phone draws no pointer of the host's: the cast carries none, as on X11.
  if (cursorModes_ & kCursorHidden)
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  portalRequest(kScreenCast, "SelectSources", g_variant_new("(oa{sv})", handle.c_str(), &options), token,
                [this](std::uint32_t code, GVariant*) {
                  if (code != 0) return finish(code == 1 ? State::refused : State::unavailable,
                                               code == 1 ? refusedReason : failedReason);
                  startSession();
                });
}

void PortalRemoteDesktopSession::startSession() {
  auto token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  portalRequest(kRemoteDesktop, "Start", g_variant_new("(osa{sv})", handle.c_str(), "", &options), token,
                [this](std::uint32_t code, GVariant* results) {
                  if (code != 0 || !results)
                    return finish(code == 1 ? State::refused : State::unavailable,
                                  code == 1 ? refusedReason : failedReason);
                  sessionStarted(results);
                });
}

// Records what was granted, which may be less than was asked for: the state becomes active even
// when a device or the stream is missing, so users of the status must check the individual flags.
void PortalRemoteDesktopSession::sessionStarted(GVariant* results) {
  Status started;
  started.state = State::active;
  started.remoteDesktopVersion = status().remoteDesktopVersion;
  // Stays 0 when the lookup finds nothing, which leaves both devices ungranted.
  std::uint32_t devices = 0;
  g_variant_lookup(results, "devices", "u", &devices);
  started.keyboardGranted = devices & kDeviceKeyboard;
  started.pointerGranted = devices & kDevicePointer;
  if (GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"))) {
    if (g_variant_n_children(streams) > 0) {
      GVariant* properties = nullptr;
      std::uint32_t node = 0;
      g_variant_get_child(streams, 0, "(u@a{sv})", &node, &properties);
      started.screenGranted = true;
      started.nodeId = node;
      gint32 width = 0, height = 0;
      // The size is optional in the stream's properties. Without it the stream can still be opened
      // by its node, but PortalInputInjector::mainDisplay() needs a positive size.
      if (g_variant_lookup(properties, "size", "(ii)", &width, &height)) {
        started.width = width;
        started.height = height;
      }
      g_variant_unref(properties);
    }
    g_variant_unref(streams);
  }
  const char* restoreToken = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &restoreToken) && restoreToken && *restoreToken) {
    // Handed over before the status turns active, so whoever waits in waitSettled() finds the
    // token already delivered.
    options_.restoreToken = restoreToken;
    std::lock_guard observer(observerMutex_);
    if (onRestoreToken_) onRestoreToken_(options_.restoreToken);
  }
  // Has to come before the events below: the keyboard method checks the granted flag in status_,
  // and notify() sends nothing unless the state is active.
  setStatus(started);
  // The compositor makes each virtual device on its first event, and that event is lost
  // to the client: a lone Shift press and release and a pointer motion by nothing settle
  // this before the phone's first key or move.
  if (started.keyboardGranted) {
    constexpr int kLeftShift = 42;
    keyboardKeycode(kLeftShift, true);
    keyboardKeycode(kLeftShift, false);
  }
  if (started.pointerGranted) {
    std::string handle;
    {
      std::lock_guard lock(mutex_);
      handle = sessionHandle_;
    }
    notify("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", handle.c_str(), emptyOptions(), 0.0, 0.0));
  }
}

// Runs when the portal ends the session, for example because the user stopped sharing.
void PortalRemoteDesktopSession::sessionClosed() {
  if (closedSubscription_) {
    g_dbus_connection_signal_unsubscribe(connection_, closedSubscription_);
    closedSubscription_ = 0;
  }
  {
    std::lock_guard lock(mutex_);
    // Emptied before finish() so that no Close is sent to a session that no longer exists.
    sessionHandle_.clear();
  }
  ++generation_;
  finish(State::closed, closedReason);
}

// Ends a round: closes a session that was only partly set up, then publishes a fresh status
// holding the state, the reason and the portal version. The grants are gone with the old status,
// so input methods return early from then on.
void PortalRemoteDesktopSession::finish(State state, std::string_view reason) {
  if (state != State::active) {
    std::string handle;
    {
      std::lock_guard lock(mutex_);
      handle = std::move(sessionHandle_);
      sessionHandle_.clear();
    }
    if (!handle.empty() && connection_)
      g_dbus_connection_call(connection_, kPortalName, handle.c_str(), kSession, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (closedSubscription_ && connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, closedSubscription_);
      closedSubscription_ = 0;
    }
  }
  Status ended;
  ended.state = state;
  ended.reason = std::string(reason);
  ended.remoteDesktopVersion = status().remoteDesktopVersion;
  setStatus(ended);
}

// Returns a descriptor for the PipeWire remote, which the caller owns and must close, or -1 if
// there is no active session with a screen or the call fails. Blocks the calling thread for up to
// kCallTimeoutMs.
int PortalRemoteDesktopSession::openPipeWireRemote() {
  GDBusConnection* connection = nullptr;
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (status_.state != State::active || !status_.screenGranted || !connection_) return -1;
    // An own reference keeps the connection alive after the lock is released, even if connect()
    // replaces it during the call.
    connection = G_DBUS_CONNECTION(g_object_ref(connection_));
    handle = sessionHandle_;
  }
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", handle.c_str(), emptyOptions()), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  g_object_unref(connection);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply carries an index into the list, not the descriptor itself. g_unix_fd_list_get()
    // duplicates the entry, so the result survives the release of the list below.
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (fds) g_object_unref(fds);
  return fd;
}

// Sends one input event and blocks until the reply or kNotifyTimeoutMs. It takes over the floating
// `parameters`: sinking them first means that they are freed even when no session is active and
// nothing is sent.
void PortalRemoteDesktopSession::notify(const char* method, GVariant* parameters) {
  // The portal handles each call on a thread of its own, so calls in flight together may
  // overtake each other: each waits for its reply, which keeps the phone's order.
  g_variant_ref_sink(parameters);
  GDBusConnection* connection = nullptr;
  {
    // Held only to take the reference; during the call itself the portal thread can still change
    // the status.
    std::lock_guard lock(mutex_);
    if (connection_ && status_.state == State::active) connection = G_DBUS_CONNECTION(g_object_ref(connection_));
  }
  if (connection) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, kRemoteDesktop, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs,
                                                  nullptr, &error);
    // A refused event (the session just ended) is dropped like any event that cannot be posted.
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(connection);
  }
  g_variant_unref(parameters);
}

void PortalRemoteDesktopSession::pointerMotionAbsolute(double x, double y) {
  std::string handle;
  std::uint32_t node;
  {
    std::lock_guard lock(mutex_);
    // The position is relative to a stream, so a granted pointer is not enough: without a screen
    // there is no node to refer to.
    if (!status_.pointerGranted || !status_.screenGranted) return;
    handle = sessionHandle_;
    node = status_.nodeId;
  }
  notify("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", handle.c_str(), emptyOptions(), node, x, y));
}

// Takes an evdev code such as 0x110 for the left button. The state goes out as an unsigned 1 for
// pressed and 0 for released, as with keys.
void PortalRemoteDesktopSession::pointerButton(int evdevButton, bool pressed) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (!status_.pointerGranted) return;
    handle = sessionHandle_;
  }
  notify("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", handle.c_str(), emptyOptions(), evdevButton,
                                              static_cast<std::uint32_t>(pressed ? 1 : 0)));
}

void PortalRemoteDesktopSession::pointerAxis(double dx, double dy) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (!status_.pointerGranted) return;
    handle = sessionHandle_;
  }
  // Each step is a whole scroll: the client applies it at once instead of waiting for
  // more of a gesture.
  GVariantBuilder options;
  // The "a{sv}" in the format string below consumes the builder, so it needs no clearing; a fresh
  // one is set up for every call.
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "finish", g_variant_new_boolean(TRUE));
  notify("NotifyPointerAxis", g_variant_new("(oa{sv}dd)", handle.c_str(), &options, dx, dy));
}

// Expects evdev codes, so callers with X keycodes subtract 8 first.
void PortalRemoteDesktopSession::keyboardKeycode(int evdevKeycode, bool pressed) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (!status_.keyboardGranted) return;
    handle = sessionHandle_;
  }
  notify("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", handle.c_str(), emptyOptions(), evdevKeycode,
                                                static_cast<std::uint32_t>(pressed ? 1 : 0)));
}

// Leaves it to the compositor to find the key for the symbol. The signature wants a signed number,
// and a Unicode keysym such as 0x010020AC for the euro sign fits without changing its value.
void PortalRemoteDesktopSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (!status_.keyboardGranted) return;
    handle = sessionHandle_;
  }
  notify("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", handle.c_str(), emptyOptions(),
                                               static_cast<gint32>(keysym), static_cast<std::uint32_t>(pressed ? 1 : 0)));
}

}  // namespace tessary
