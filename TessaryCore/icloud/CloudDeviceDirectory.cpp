/*
 * Keeps the account's host list in one cloud record that every host rewrites as a whole. publish
 * checks the account and the entry, then lets attemptPublish read the record, merge the entry in
 * and save it, starting over from the read when the save hits a retryable error. fetchHosts reads
 * the same record without writing. Both drop entries that are no longer valid, so stale hosts
 * disappear without a separate clean-up.
 */
#include "TessaryCore/icloud/CloudDeviceDirectory.hpp"

#include <algorithm>
#include <thread>

namespace tessary {

namespace {

[[noreturn]] void fail(CloudDeviceDirectoryError e) { throw Error<CloudDeviceDirectoryError>(e); }

bool newerFirst(const CloudHostRegistration& a, const CloudHostRegistration& b) { return a.updatedAt > b.updatedAt; }

}  // namespace

CloudDeviceDirectory::CloudDeviceDirectory(std::string containerIdentifier, CloudContainerFactory factory,
                                           const Clock& clock, Sleep sleep)
    : clock_(clock), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // The identifier is checked first, so the factory is never called for a container this
  // installation has not configured.
  if (!factory || !CloudKitRuntimeAvailability::isConfigured(containerIdentifier)) return;
  container_ = factory(containerIdentifier);
  if (container_) database_ = container_->privateCloudDatabase();
  // Container and database are either both set or both null from here on, which lets
  // isAccountAvailable test the container alone.
  if (!database_) container_.reset();
}

CloudRecordID CloudDeviceDirectory::directoryRecordID() const { return CloudRecordID{std::string(recordName)}; }

void CloudDeviceDirectory::ensureAccountAvailable() {
  if (!container_ || !database_) fail(CloudDeviceDirectoryError::iCloudUnavailable);
  if (container_->accountStatus() != CloudAccountStatus::available) fail(CloudDeviceDirectoryError::iCloudUnavailable);
}

CloudRecord CloudDeviceDirectory::loadOrCreateRecord() {
  if (!database_) fail(CloudDeviceDirectoryError::iCloudUnavailable);
  try {
    return database_->fetchRecord(directoryRecordID());
  } catch (const CloudDatabaseError& e) {
    // Only a missing record leads to a new one. Any other error must pass through, or a failed
    // read would look like an empty directory.
    if (e.value() != CloudErrorCode::unknownItem) throw;
  }
  // Nothing is written yet; the new record reaches the database only through the save in
  // attemptPublish.
  return CloudRecord(std::string(recordType), directoryRecordID());
}

std::vector<CloudHostRegistration> CloudDeviceDirectory::decodeHosts(const CloudRecord& record) {
  const auto value = record.encryptedValue("hosts");
  if (!value) return {};
  const Bytes* bytes = std::get_if<Bytes>(&*value);
  if (!bytes) return {};
  Json list;
  try {
    list = parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    // An unreadable list counts as empty, so the next publish replaces it with one holding just
    // the new entry.
    return {};
  }
  if (!list.is_array()) return {};
  // One malformed entry is skipped; the other hosts keep theirs.
  std::vector<CloudHostRegistration> hosts;
  for (const Json& entry : list) {
    try {
      hosts.push_back(ProtocolCoding::fromJSON<CloudHostRegistration>(entry));
    } catch (const std::exception&) {
    }
  }
  return hosts;
}

void CloudDeviceDirectory::publish(const CloudHostRegistration& registration) {
  ensureAccountAvailable();
  if (!database_) fail(CloudDeviceDirectoryError::iCloudUnavailable);
  // Checked once before the loop, so an invalid entry fails without any record being read or
  // written.
  registration.validated(clock_.now());
  for (int attempt = 0;; ++attempt) {
    try {
      attemptPublish(registration);
      return;
    } catch (const CloudDatabaseError& e) {
      // With three attempts, a retryable error waits 150 ms after the first and 300 ms after the
      // second, and the third is thrown to the caller. Error<CloudDeviceDirectoryError> is not
      // caught here and ends publish at once.
      if (!e.isRetryableWriteFailure() || attempt + 1 >= maximumAttempts) throw;
      sleep_(retryStep * (attempt + 1));
    }
  }
}

void CloudDeviceDirectory::attemptPublish(const CloudHostRegistration& registration) {
  CloudRecord record = loadOrCreateRecord();
  const Date now = clock_.now();
  std::vector<CloudHostRegistration> hosts;
  for (auto& stored : decodeHosts(record)) {
    // The host's earlier entry is left out, so the list holds one entry for this host after the
    // new one is added.
    if (stored.id() == registration.id()) continue;
    try {
      stored.validated(now);
    } catch (const std::exception&) {
      continue;
    }
    hosts.push_back(std::move(stored));
  }
  hosts.push_back(registration);
  std::stable_sort(hosts.begin(), hosts.end(), newerFirst);
  // Sorting comes first so that the cut removes the oldest entries: of 21, the one with the
  // earliest updatedAt goes.
  if (hosts.size() > maximumEntries) hosts.resize(maximumEntries);

  record.setEncryptedValue("hosts", ProtocolCoding::encode(hosts));
  record.setValue("updatedAt", now);
  const auto id = record.recordID();
  // Saved only over the copy read above: a host that wrote meanwhile makes this attempt fail
  // with serverRecordChanged, and the retry merges into its list instead of overwriting it.
  auto result = database_->modifyRecords({record}, {}, CloudSavePolicy::ifServerRecordUnchanged, true);
  auto it = result.saveResults.find(id);
  if (it == result.saveResults.end()) fail(CloudDeviceDirectoryError::malformedDirectory);
  // modifyRecords reports a refused record in its result instead of throwing, so the error is
  // thrown here for publish's retry loop to see.
  if (auto* error = std::get_if<CloudDatabaseError>(&it->second)) throw *error;
}

std::vector<CloudHostRegistration> CloudDeviceDirectory::fetchHosts(Date now) {
  ensureAccountAvailable();
  if (!database_) fail(CloudDeviceDirectoryError::iCloudUnavailable);
  std::optional<CloudRecord> record;
  try {
    record = database_->fetchRecord(directoryRecordID());
  } catch (const CloudDatabaseError& e) {
    // No record means that no host has published yet, which is an empty list and not a failure.
    if (e.value() == CloudErrorCode::unknownItem) return {};
    throw;
  }
  if (record->recordType() != recordType) fail(CloudDeviceDirectoryError::malformedDirectory);
  std::vector<CloudHostRegistration> hosts;
  for (auto& entry : decodeHosts(*record)) {
    try {
      entry.validated(now);
    } catch (const std::exception&) {
      continue;
    }
    hosts.push_back(std::move(entry));
  }
  std::stable_sort(hosts.begin(), hosts.end(), newerFirst);
  return hosts;
}

bool CloudDeviceDirectory::isAccountAvailable() {
  if (!container_) return false;
  return container_->accountStatus() == CloudAccountStatus::available;
}

}  // namespace tessary
