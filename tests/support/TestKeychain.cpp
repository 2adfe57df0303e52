/*
 * Creates a keychain store only when TESSARY_TEST_SECRET_SERVICE is exactly "1"; the random UUID
 * separates even two stores made with the same `name`.
 */
#include "tests/support/TestKeychain.hpp"

#include "TessaryCore/foundation/UUID.hpp"
#include "platform/keychain/SecretServiceKeychainStore.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

std::shared_ptr<KeychainStore> makeTestKeychain(const std::string& name) {
  if (environment("TESSARY_TEST_SECRET_SERVICE") != "1") return nullptr;
  return std::make_shared<SecretServiceKeychainStore>("tessary.test." + name + "." + UUID::random().lowercasedString());
}

}  // namespace tessary::test
