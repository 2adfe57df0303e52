/*
 * Opens a separate GDBus connection to a chosen or looked-up bus address, blocking until
 * authentication ends, and returns it to a caller who must unref it.
 */
#include "platform/common/PrivateBusConnection.hpp"

namespace tessary {

GDBusConnection* openPrivateBusConnection(const std::optional<std::string>& address, GBusType type, GError** error) {
  // Either branch gives a string owned here, so one g_free covers both.
  gchar* busAddress = address ? g_strdup(address->c_str()) : g_dbus_address_get_for_bus_sync(type, nullptr, error);
  if (!busAddress) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      busAddress,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(busAddress);
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

}  // namespace tessary
