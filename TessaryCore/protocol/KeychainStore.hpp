#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class KeychainStoreError {
  unexpectedStatus,  // the status code travels in Error::status()
  invalidData,       // a successful read did not give a byte string
};
TESSARY_ERROR_DOMAIN(KeychainStoreError, "TessaryCore.KeychainStoreError");

// Status codes of the stores. They follow the system keychain's numbering where one
// fits, so a status reads the same whichever store produced it.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
// No secret store answered: no Secret Service on the bus, or it did not answer in time.
inline constexpr std::int32_t notAvailable = -25291;
// The item or its collection is locked; reading it would need an unlock prompt.
inline constexpr std::int32_t interactionNotAllowed = -25308;
// Any other failure of the service or of the file store.
inline constexpr std::int32_t ioError = -36;
}  // namespace KeychainStatus

// Saves, loads and deletes one secret item's bytes by account, within one service.
// Items are identified by (service, account); reads never ask the user anything.
// Implementations keep no state beyond the service and may be used from any thread.
class KeychainStore {
 public:
  explicit KeychainStore(std::string service) : service_(std::move(service)) {}
  virtual ~KeychainStore() = default;

  const std::string& service() const { return service_; }

  // Updates the item, or adds it when there is none. Throws Error<KeychainStoreError>.
  virtual void save(const Bytes& data, const std::string& account) const = 0;
  // No value when there is no such item. Throws Error<KeychainStoreError>.
  virtual std::optional<Bytes> load(const std::string& account) const = 0;
  // Deleting a missing item succeeds. Throws Error<KeychainStoreError>.
  virtual void deleteItem(const std::string& account) const = 0;

 protected:
  [[noreturn]] static void fail(std::int32_t status) {
    throw Error<KeychainStoreError>(KeychainStoreError::unexpectedStatus, std::nullopt, status);
  }

 private:
  std::string service_;
};

}  // namespace tessary
