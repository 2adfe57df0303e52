#pragma once

#include <chrono>

#include "TessaryCore/protocol/KeychainStore.hpp"

namespace tessary {

// Keychain items as Secret Service items (libsecret) with the attributes "service" and
// "account". Searches never unlock, so nothing prompts: a locked item or a locked
// default collection is reported as KeychainStatus::interactionNotAllowed. Each
// operation is cancelled once `timeout` has passed (KeychainStatus::notAvailable).
class SecretServiceKeychainStore final : public KeychainStore {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{5000};
  static constexpr const char* schemaName = "tessary.KeychainItem";

  explicit SecretServiceKeychainStore(std::string service, std::chrono::milliseconds timeout = defaultTimeout)
      : KeychainStore(std::move(service)), timeout_(timeout) {}

  void save(const Bytes& data, const std::string& account) const override;
  std::optional<Bytes> load(const std::string& account) const override;
  void deleteItem(const std::string& account) const override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tessary
