#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessaryCore/protocol/KeychainStore.hpp"

namespace tessary {

// Picks the keychain backend. `choice` (from the setting "keychain-backend", else the
// environment variable TESSARY_KEYCHAIN) is "secret-service" or "file:" followed by an
// absolute folder path; absent means the Secret Service. There is no silent fallback:
// another backend means another host identity. Throws std::invalid_argument for any
// other value.
std::shared_ptr<KeychainStore> makeKeychainStore(const std::string& service,
                                                 std::optional<std::string> choice = std::nullopt);

// The backend `choice` names (as above), or the reason it names none, for checking the
// choice before anything depends on it.
std::optional<std::string> keychainChoiceProblem(std::optional<std::string> choice = std::nullopt);

// What keeps the chosen backend from working after an operation failed with `status`
// (a KeychainStatus): no session bus, no Secret Service on it, a locked keyring, a
// service that did not answer, or an unusable folder of the file store.
enum class KeychainFault { noSessionBus, noSecretService, locked, unavailable, fileStore };
std::optional<KeychainFault> diagnoseKeychain(std::optional<std::int64_t> status,
                                              std::optional<std::string> choice = std::nullopt);

}  // namespace tessary
