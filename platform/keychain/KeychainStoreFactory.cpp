/*
 * Turns a backend choice into a keychain store and finds out why a chosen backend fails. An
 * explicit choice wins over the environment, and both makeKeychainStore() and diagnoseKeychain()
 * resolve it through chosen(), so the diagnosis follows the same rule as the construction. The
 * Secret Service is looked for over a private session bus connection that lives for one diagnosis.
 */
#include "platform/keychain/KeychainStoreFactory.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/common/PrivateBusConnection.hpp"
#include "platform/keychain/FileKeychainStore.hpp"
#include "platform/keychain/SecretServiceKeychainStore.hpp"

namespace tessary {

namespace {

// An empty variable counts as unset. A choice that is already present passes through unchanged, so
// resolving it twice, as keychainChoiceProblem() does, gives the same result.
std::optional<std::string> chosen(std::optional<std::string> choice) {
  if (!choice) {
    if (const char* env = std::getenv("TESSARY_KEYCHAIN"); env && *env) choice = env;
  }
  return choice;
}

// Whether `name` has an owner on the bus, or the bus can start one.
bool nameServed(GDBusConnection* bus, const char* name) {
  auto ask = [bus](const char* method, GVariant* arguments) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  bool served = false;
  // A call that fails or takes longer than 2 seconds yields null, which counts as a no.
  if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", name))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    served = owned;
    g_variant_unref(reply);
  }
  if (served) return true;
  if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
    GVariantIter* names = nullptr;
    const gchar* each = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_next(names, "&s", &each))
      if (std::string_view(each) == name) served = true;
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  return served;
}

}  // namespace

// Builds a store just to see whether that throws, then drops it, so both functions accept the same
// choices.
std::optional<std::string> keychainChoiceProblem(std::optional<std::string> choice) {
  try {
    makeKeychainStore("tessary.host.direct", chosen(std::move(choice)));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return std::nullopt;
}

std::optional<KeychainFault> diagnoseKeychain(std::optional<std::int64_t> status, std::optional<std::string> choice) {
  choice = chosen(std::move(choice));
  if (choice && choice->starts_with("file:")) return KeychainFault::fileStore;
  // The status alone settles this, so the bus is not asked.
  if (status == KeychainStatus::interactionNotAllowed) return KeychainFault::locked;
  GError* error = nullptr;
  GDBusConnection* bus = openPrivateBusConnection(std::nullopt, G_BUS_TYPE_SESSION, &error);
  if (!bus) {
    g_clear_error(&error);
    return KeychainFault::noSessionBus;
  }
  const bool served = nameServed(bus, "org.freedesktop.secrets");
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // Tested before the status, because a missing service is the more precise cause of notAvailable.
  if (!served) return KeychainFault::noSecretService;
  if (status == KeychainStatus::notAvailable) return KeychainFault::unavailable;
  // The service answers and nothing is locked: the data itself was unusable.
  return std::nullopt;
}

std::shared_ptr<KeychainStore> makeKeychainStore(const std::string& service, std::optional<std::string> choice) {
  choice = chosen(std::move(choice));
  if (!choice || *choice == "secret-service") return std::make_shared<SecretServiceKeychainStore>(service);
  if (choice->starts_with("file:")) {
    // "file:/srv/a/../keys" becomes "/srv/a/../keys" and is stored as "/srv/keys"; normalizing
    // works on the text and resolves no symlinks.
    std::filesystem::path folder = choice->substr(5);
    if (!folder.is_absolute()) throw std::invalid_argument("The keychain folder must be an absolute path.");
    return std::make_shared<FileKeychainStore>(service, folder.lexically_normal());
  }
  throw std::invalid_argument("Unknown keychain backend; use \"secret-service\" or \"file:/absolute/folder\".");
}

}  // namespace tessary
