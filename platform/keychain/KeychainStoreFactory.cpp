/*
 * Turns a backend choice into a store, with an explicit argument winning over the environment and
 * a bad value throwing before any store is built.
 */
#include "platform/keychain/KeychainStoreFactory.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/keychain/FileKeychainStore.hpp"
#include "platform/keychain/SecretServiceKeychainStore.hpp"

namespace tessary {

std::shared_ptr<KeychainStore> makeKeychainStore(const std::string& service, std::optional<std::string> choice) {
  if (!choice) {
    // A variable set to the empty string counts as unset.
    if (const char* env = std::getenv("TESSARY_KEYCHAIN"); env && *env) choice = env;
  }
  if (!choice || *choice == "secret-service") return std::make_shared<SecretServiceKeychainStore>(service);
  if (choice->starts_with("file:")) {
    // "file:" is five characters, so "file:/a/b/../c" yields "/a/b/../c", normalised textually to
    // "/a/c" without touching the disk.
    std::filesystem::path folder = choice->substr(5);
    if (!folder.is_absolute()) throw std::invalid_argument("The keychain folder must be an absolute path.");
    return std::make_shared<FileKeychainStore>(service, folder.lexically_normal());
  }
  throw std::invalid_argument("Unknown keychain backend; use \"secret-service\" or \"file:/absolute/folder\".");
}

}  // namespace tessary
