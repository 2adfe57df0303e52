// Stands in for a desktop application in workspace tests: owns a well-known name on a
// session bus and runs until signalled (or until its lifetime ends, so a copy left
// behind by a failed test never lingers).
//   fake-companion --address BUS [--name NAME] [--ignore-term] [--lifetime-ms N]
// Prints "ready" once it owns the name; exits 3 when the name is taken.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gio/gio.h>

int main(int argc, char** argv) {
  std::string address;
  std::string name = "tessary.client";
  bool ignoreTerm = false;
  guint lifetimeMs = 30000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--ignore-term") {
      ignoreTerm = true;
    } else if (arg == "--lifetime-ms" && i + 1 < argc) {
      lifetimeMs = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "fake-companion: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);

  GError* error = nullptr;
  GDBusConnection* connection =
      address.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "fake-companion: %s\n", error ? error->message : "no bus");
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) return 3;  // not the primary owner
  std::printf("ready\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(lifetimeMs, [](gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(connection);
  return 0;
}
