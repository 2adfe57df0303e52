#pragma once

#include <optional>
#include <string>

#include <gio/gio.h>

namespace tessary {

// A private connection to a message bus (the given address, else the bus of `type`),
// apart from the process's shared one, so closing it drops only what it holds. Exit on
// close is off. Null with `error` set when the bus cannot be reached.
GDBusConnection* openPrivateBusConnection(const std::optional<std::string>& address, GBusType type, GError** error);

}  // namespace tessary
