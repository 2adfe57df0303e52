/*
 * Keeps the machine from sleeping and the screen from locking for as long as a returned object
 * lives. beginActivity asks logind for an inhibitor descriptor, then the screen saver for a
 * cookie, and tolerates the failure of either. What was obtained moves into a DBusActivity, whose
 * destructor gives it back. The two parts are held differently: the descriptor outlives its bus
 * connection, whereas the cookie needs the session connection kept open.
 */
#include "platform/power/DBusProcessActivityProvider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>

#include "platform/common/PrivateBusConnection.hpp"

namespace tessary {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A remote error "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: No such name" becomes
// "org.freedesktop.DBus.Error.ServiceUnknown: No such name". Errors raised locally keep their
// message unchanged.
std::string describe(const GError* error) {
  if (!error) return "unknown error";
  // Strip GDBus's "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " prefix for
  // readability, keeping the remote error's name when there is one.
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string text = error->message ? error->message : "";
  if (remote) {
    // Stripping edits the message in place, and the caller's error is const, hence the copy.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    text = std::string(remote) + ": " + (copy->message ? copy->message : "");
    g_error_free(copy);
    g_free(remote);
  }
  return text;
}

// Returns null on failure and then fills `failure`; on success `failure` is left alone.
Connection connect(const std::optional<std::string>& address, GBusType type, std::string& failure) {
  GError* raw = nullptr;
  // A private connection, so that closing it drops whatever this activity holds.
  GDBusConnection* connection = openPrivateBusConnection(address, type, &raw);
  GErrorPtr error(raw);
  if (!connection) failure = describe(error.get());
  return Connection(connection);
}

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
// Tried in this order. The path that answers is remembered, because the cookie must be handed back
// to the same object.
constexpr const char* kScreenSaverPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};

class DBusActivity final : public ProcessActivity {
 public:
  // Takes over the descriptor and the connection. A negative descriptor or a null session marks a
  // part that is not held; without a session the cookie and path are not used.
  DBusActivity(int inhibitorFD, Connection session, std::string screenSaverPath, guint32 cookie, int timeoutMs)
      : inhibitorFD_(inhibitorFD),
        session_(std::move(session)),
        screenSaverPath_(std::move(screenSaverPath)),
        cookie_(cookie),
        timeoutMs_(timeoutMs) {}

  // Runs synchronously, so destroying the activity can block for up to timeoutMs_ while UnInhibit
  // waits for its reply.
  ~DBusActivity() override {
    if (inhibitorFD_ >= 0) ::close(inhibitorFD_);  // logind drops the inhibitor with its last fd
    if (session_) {
      GError* raw = nullptr;
      // NO_AUTO_START keeps a release from launching a screen saver service that has since gone
      // away.
      GVariant* reply = g_dbus_connection_call_sync(session_.get(), kScreenSaverName, screenSaverPath_.c_str(),
                                                    kScreenSaverName, "UnInhibit", g_variant_new("(u)", cookie_),
                                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs_, nullptr, &raw);
      if (reply) g_variant_unref(reply);
      GErrorPtr ignored(raw);  // closing the connection below releases it as well
      g_dbus_connection_close_sync(session_.get(), nullptr, nullptr);
    }
  }

 private:
  int inhibitorFD_;
  Connection session_;
  std::string screenSaverPath_;
  guint32 cookie_;
  int timeoutMs_;
};

}  // namespace

ProcessActivityGrant DBusProcessActivityProvider::beginActivity(const std::string& reason) {
  // Applies to each method call separately, so with the default 3000 ms a silent logind and a
  // silent screen saver together take about 6 seconds.
  const int timeoutMs = static_cast<int>(options_.callTimeout.count());
  // Holds one error at most: if both parts fail, logind's is kept and the screen saver's is
  // dropped.
  std::optional<Error<ProcessActivityError>> firstError;

  int inhibitorFD = -1;
  {
    std::string failure;
    Connection system = connect(options_.systemBusAddress, G_BUS_TYPE_SYSTEM, failure);
    if (system) {
      GError* raw = nullptr;
      GUnixFDList* fds = nullptr;
      // The expected reply type makes GDBus turn a reply of any other shape into an error, so the
      // unpacking below can rely on "(h)".
      GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
          system.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
          "Inhibit",
          g_variant_new("(ssss)", "idle:sleep", options_.applicationName.c_str(), reason.c_str(), "block"),
          G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &fds, nullptr, &raw);
      GErrorPtr error(raw);
      if (reply) {
        // An "h" value is a position in the accompanying descriptor list, not a descriptor. With
        // one descriptor attached, only index 0 passes the check below.
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
          GError* fdRaw = nullptr;
          inhibitorFD = g_unix_fd_list_get(fds, index, &fdRaw);  // a dup we own
          GErrorPtr fdError(fdRaw);
          if (inhibitorFD < 0) failure = describe(fdError.get());
        } else {
          failure = "logind returned no inhibitor descriptor";
        }
      } else {
        failure = describe(error.get());
      }
      // Closes the list's own descriptors; the duplicate in inhibitorFD stays open.
      if (fds) g_object_unref(fds);
      // The inhibitor lives as long as its descriptor, not the connection.
      g_dbus_connection_close_sync(system.get(), nullptr, nullptr);
    }
    if (inhibitorFD >= 0) {
      // A child process (the agent) must not keep the inhibitor alive after we release it.
      ::fcntl(inhibitorFD, F_SETFD, FD_CLOEXEC);
    } else {
      firstError = Error<ProcessActivityError>(ProcessActivityError::idleSleep, "logind: " + failure);
    }
  }

  Connection session;
  std::string screenSaverPath;
  guint32 cookie = 0;
  {
    std::string failure;
    session = connect(options_.sessionBusAddress, G_BUS_TYPE_SESSION, failure);
    bool held = false;
    if (session) {
      for (const char* path : kScreenSaverPaths) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            session.get(), kScreenSaverName, path, kScreenSaverName, "Inhibit",
            g_variant_new("(ss)", options_.applicationName.c_str(), reason.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &raw);
        GErrorPtr error(raw);
        if (reply) {
          g_variant_get(reply, "(u)", &cookie);
          g_variant_unref(reply);
          screenSaverPath = path;
          held = true;
          break;
        }
        failure = describe(error.get());
        // Only a missing object or method is worth trying the other path for.
        if (!g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
            !g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
          break;
      }
      // From here on a non-null session means that a cookie is held, which both the test below and
      // DBusActivity's destructor depend on.
      if (!held) {
        g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
        session.reset();
      }
    }
    if (!held && !firstError)
      firstError = Error<ProcessActivityError>(ProcessActivityError::idleLock, "screen saver: " + failure);
  }

  ProcessActivityGrant grant;
  grant.error = std::move(firstError);
  // One part is enough for an activity, so a grant can carry an activity and an error together.
  // With neither part held, activity is not set.
  if (inhibitorFD >= 0 || session)
    grant.activity = std::make_unique<DBusActivity>(inhibitorFD, std::move(session), screenSaverPath, cookie, timeoutMs);
  return grant;
}

}  // namespace tessary
