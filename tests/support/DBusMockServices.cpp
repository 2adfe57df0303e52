/*
 * Starts a private D-Bus daemon and python-dbusmock services as child processes, so that tests can
 * talk to a mock bus. Each object holds its child's pid and ends the child on destruction. The bus
 * has to be up first, because a mock service joins it through the address passed in its
 * environment. Failures do not throw: they show as an empty address, a service that is not ready
 * or a text beginning with "error: ".
 */
#include "tests/support/DBusMockServices.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gio/gio.h>

#include "tests/support/TestEnvironment.hpp"

extern char** environ;

namespace tessary::test {

namespace {

// Returns the child's pid, or -1 when it could not be started. The child gets this process's
// environment, with the entries of extraEnv replacing those of the same name.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extraEnv,
            bool quiet = false) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name is compared together with its "=", so replacing FOO leaves FOOBAR alone.
    bool replaced = false;
    for (const auto& [k, v] : extraEnv)
      if (entry.rfind(k + "=", 0) == 0) replaced = true;
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : extraEnv) envStrings.push_back(k + "=" + v);
  // These arrays only point into argv and envStrings. They are filled once envStrings is complete,
  // since a later push_back could move its strings.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Sets the caller's pid to -1, so a second call, such as the destructor's after stop(), does
// nothing.
void terminate(pid_t& pid) {
  // kill() with 0 or -1 would signal a whole group of processes, not one child.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {  // at most 2 s, then SIGKILL
    // waitpid also collects the exit status, so no zombie process stays behind.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Returns null on failure; otherwise the caller owns the reference. The message bus flag makes
// GDBus send the Hello call that a bus expects before anything else.
GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path socket = folder / (name + "-bus");
  // With --nofork the daemon stays the process whose pid is held here; a daemon that forked away
  // could not be ended through it.
  pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
               {}, /*quiet=*/true);
  if (pid_ <= 0) return;
  // The daemon needs time to create its socket. If none appears within 5 seconds, address_ stays
  // empty.
  if (waitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5)))
    address_ = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() { terminate(pid_); }

DBusMockService::DBusMockService(const std::string& busAddress, bool systemBus, const std::string& templateName,
                                 const std::string& busName) {
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
  if (systemBus) argv.push_back("--system");
  argv.insert(argv.end(), {"--template", templateName});
  pid_ = spawn(argv, {{systemBus ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", busAddress},
                      {"PYTHONDONTWRITEBYTECODE", "1"}});
  if (pid_ <= 0) return;
  GDBusConnection* connection = connectTo(busAddress);
  if (!connection) return;
  // A running process is not yet a usable service, so the bus is asked until the expected name has
  // an owner. One call may take up to a second, the whole wait about 15.
  ready_ = waitUntil(
      [&] {
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        gboolean owned = FALSE;
        // A failed call returns null and counts as "not owned yet", so the polling goes on.
        if (reply) {
          g_variant_get(reply, "(b)", &owned);
          g_variant_unref(reply);
        }
        return owned == TRUE;
      },
      std::chrono::seconds(15));
  g_object_unref(connection);
}

DBusMockService::~DBusMockService() { stop(); }

void DBusMockService::stop() {
  terminate(pid_);
  ready_ = false;
}

bool dbusMockAvailable() {
  // Both parts are needed: the daemon must be executable, and Python must be able to import the
  // mock module.
  return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         runCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null").status == 0;
}

// Calls a method without arguments and returns the reply in GVariant text form. A reply is a
// tuple, so a single string x comes back as ('x',).
std::string callMethod(const std::string& busAddress, const std::string& name, const std::string& path,
                       const std::string& interface, const std::string& method) {
  GDBusConnection* connection = connectTo(busAddress);
  if (!connection) return "error: no connection";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  std::string out;
  if (reply) {
    gchar* text = g_variant_print(reply, FALSE);
    out = text;
    g_free(text);
    g_variant_unref(reply);
  } else {
    out = std::string("error: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  // Closed explicitly before the reference is dropped, so each call leaves the bus at once.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return out;
}

}  // namespace tessary::test
