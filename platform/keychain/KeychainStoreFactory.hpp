#pragma once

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

}  // namespace tessary
