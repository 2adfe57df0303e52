#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/icloud/CloudDatabase.hpp"
#include "TessaryCore/icloud/CloudDeviceDirectoryError.hpp"
#include "TessaryCore/icloud/CloudHostRegistration.hpp"
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"

namespace tessary {

// The private device directory: one record, shared by all hosts of the account, whose
// encrypted "hosts" value lists each host's current entry, newest first, at most 20.
// Hosts publish; phones fetch. Operations block until the database answers (including
// the retry waits), so callers run them off the main thread. No lock is needed: the
// container and database never change after construction.
class CloudDeviceDirectory {
 public:
  static constexpr std::string_view recordType = "TrellinPrivateDeviceDirectory";
  static constexpr std::string_view recordName = "tessary-private-device-directory-v1";
  static constexpr std::size_t maximumEntries = 20;
  static constexpr int maximumAttempts = 3;
  static constexpr std::chrono::milliseconds retryStep{150};

  // Waits on a monotonic clock; injectable so tests need not wait.
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Opens the container through `factory` only when the identifier is configured;
  // otherwise (or without a factory) there is no container and every publish fails
  // with iCloudUnavailable. Never fails.
  explicit CloudDeviceDirectory(std::string containerIdentifier = std::string(CloudKitRuntimeAvailability::containerIdentifier),
                                CloudContainerFactory factory = {}, const Clock& clock = Clock::system(),
                                Sleep sleep = {});

  // Writes this host's entry: account check, validation, then read-merge-write with up
  // to three attempts on the retryable codes. Throws Error<CloudDeviceDirectoryError>,
  // Error<PairingError>, CloudDatabaseError or EncodingError.
  void publish(const CloudHostRegistration& registration);
  // The entries valid at `now`, newest first (phone side).
  std::vector<CloudHostRegistration> fetchHosts(Date now);
  // Whether the account can be used; false without a container (phone side).
  bool isAccountAvailable();

  const std::shared_ptr<CloudContainer>& container() const { return container_; }
  const std::shared_ptr<CloudDatabase>& database() const { return database_; }

 private:
  CloudRecordID directoryRecordID() const;
  void ensureAccountAvailable();
  CloudRecord loadOrCreateRecord();
  static std::vector<CloudHostRegistration> decodeHosts(const CloudRecord& record);
  void attemptPublish(const CloudHostRegistration& registration);

  std::shared_ptr<CloudContainer> container_;
  std::shared_ptr<CloudDatabase> database_;
  const Clock& clock_;
  Sleep sleep_;
};

}  // namespace tessary
