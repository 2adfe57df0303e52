/*
 * Settles which role this start plays, over a private session-bus connection. claim() connects,
 * registers the object and then asks for the name; when another program owns it, claim() calls
 * Activate there instead. An incoming Activate passes through handleMethodCall() to the instance's
 * callback. When no role can be settled, the role stays unenforced with the reason in problem_.
 * The destructor takes the object, the name and the connection down again.
 */
#include "platform/common/SessionBusInstance.hpp"

#include <gio/gio.h>

#include <string_view>

#include "platform/common/PrivateBusConnection.hpp"

namespace tessary {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr int kCallTimeoutMs = 5000;
// RequestName's flag and answers.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
// The same number as kDoNotQueue, but this is a reply code and that is a request flag.
constexpr guint32 kAlreadyOwner = 4;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// Copies the text before the error is freed. Clearing also sets the caller's pointer to null,
// which GLib needs because claim() passes the same variable to its next call.
std::string takeMessage(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// `data` is the bare instance pointer given at registration, so the registration must end before
// the instance does.
void handleMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
  if (std::string_view(method) != "Activate") {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method");
    return;
  }
  // Answered before the callback runs: the later start blocks on this reply for at most
  // kCallTimeoutMs, and slow work in the callback must not use that time up.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  static_cast<SessionBusInstance*>(data)->activate();
}

}  // namespace

std::unique_ptr<SessionBusInstance> SessionBusInstance::claim(const std::string& busName,
                                                              const std::string& objectPath,
                                                              const std::string& startupID) {
  std::unique_ptr<SessionBusInstance> instance(new SessionBusInstance);
  instance->busName_ = busName;
  GError* error = nullptr;
  instance->bus_ = openPrivateBusConnection(std::nullopt, G_BUS_TYPE_SESSION, &error);
  if (!instance->bus_) {
    instance->problem_ = "no session bus: " + takeMessage(error);
    return instance;
  }

  // The object answers before the name is taken, so a later start never reaches an owner
  // without it.
  static const GDBusInterfaceVTable vtable = {&handleMethodCall, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  instance->registration_ = g_dbus_connection_register_object(instance->bus_, objectPath.c_str(), node->interfaces[0],
                                                              &vtable, instance.get(), nullptr, &error);
  // The registration keeps its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(node);
  if (!instance->registration_) {
    instance->problem_ = "the instance object could not be registered: " + takeMessage(error);
    return instance;
  }

  // Two tries: the owner may end between our request and our call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    GVariant* reply = g_dbus_connection_call_sync(
        instance->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", busName.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      instance->problem_ = "the name " + busName + " could not be requested: " + takeMessage(error);
      return instance;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Any other answer means that another connection owns the name. kDoNotQueue keeps this one
    // from waiting in line for it.
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      instance->role_ = Role::primary;
      return instance;
    }
    GVariantBuilder platformData;
    g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
    if (!startupID.empty())
      g_variant_builder_add(&platformData, "{sv}", "desktop-startup-id", g_variant_new_string(startupID.c_str()));
    // Without NO_AUTO_START the bus could launch a new program for a name whose owner has just
    // ended. In that case the call fails instead and the loop asks for the name again: try 0 finds
    // it taken, the owner exits, Activate fails, and try 1 is answered kPrimaryOwner.
    reply = g_dbus_connection_call_sync(instance->bus_, busName.c_str(), objectPath.c_str(), kInterface, "Activate",
                                        g_variant_new("(a{sv})", &platformData), nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      instance->role_ = Role::handedOver;
      return instance;
    }
    instance->problem_ = "the running instance did not answer: " + takeMessage(error);
  }
  return instance;
}

SessionBusInstance::~SessionBusInstance() {
  if (!bus_) return;
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  // Only a primary holds the name. The call waits for the bus, but for 1000 ms at most so a stuck
  // bus cannot hold up the exit, and its result is ignored.
  if (role_ == Role::primary) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", busName_.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

}  // namespace tessary
