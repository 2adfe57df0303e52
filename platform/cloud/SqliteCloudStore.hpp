#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/icloud/CloudDatabase.hpp"

struct sqlite3;

namespace tessary {

// A cloud container kept in one SQLite file (mode 0600): its private and public
// databases, records with plain and encrypted fields, change tags, the three save
// policies, queries and subscriptions. For tests and local use it also injects
// faults: coded errors with retry-after intervals, failed or missing per-record
// results, and any account status. Thread-safe.
class SqliteCloudStore final : public CloudContainer, public std::enable_shared_from_this<SqliteCloudStore> {
 public:
  enum class Operation {
    accountStatus,
    fetchRecord,
    modifyRecords,  // also save()
    query,
    deleteRecord,
    fetchSubscription,
    saveSubscription,
  };
  static constexpr std::size_t operationCount = 7;

  struct Fault {
    enum class Delivery {
      thrown,               // the call throws
      recordResult,         // modifyRecords: each saved record's result is the error, nothing is written
      missingRecordResult,  // modifyRecords: the results hold no entry for the saved records, nothing is written
    };
    Fault(CloudErrorCode code, std::optional<double> retryAfterSeconds = std::nullopt,
          Delivery delivery = Delivery::thrown, std::optional<std::string> recordName = std::nullopt)
        : code(code), retryAfterSeconds(retryAfterSeconds), delivery(delivery), recordName(std::move(recordName)) {}

    CloudErrorCode code;
    std::optional<double> retryAfterSeconds;
    Delivery delivery;
    // Only for calls on the record of this name (fetchRecord, modifyRecords, deleteRecord);
    // calls on other records pass it by. None: the next call of the operation.
    std::optional<std::string> recordName;
  };

  // Opens or creates the store at `path` (":memory:" for one that lives with the
  // object). Throws CloudDatabaseError(internalError) when the file cannot be opened.
  static std::shared_ptr<SqliteCloudStore> open(const std::string& path, std::string containerIdentifier,
                                                const Clock& clock = Clock::system());
  // Opens "<identifier>.sqlite" in `folder` for each container asked for. Identifiers
  // come from configuration, so one that is not a plain file name (letters, digits,
  // ".", "-", "_", not starting with ".") opens nothing.
  static CloudContainerFactory localFactory(std::string folder, const Clock& clock = Clock::system());
  ~SqliteCloudStore() override;
  SqliteCloudStore(const SqliteCloudStore&) = delete;
  SqliteCloudStore& operator=(const SqliteCloudStore&) = delete;

  std::string containerIdentifier() const override { return containerIdentifier_; }
  CloudAccountStatus accountStatus() override;
  std::shared_ptr<CloudDatabase> privateCloudDatabase() override;
  std::shared_ptr<CloudDatabase> publicCloudDatabase() override;

  // Fault injection. Faults of one operation are used up in the order given, one per call.
  void setAccountStatus(CloudAccountStatus status);
  void injectFault(Operation operation, Fault fault);
  void clearFaults();
  // Calls made of an operation, whether they failed or not.
  std::size_t callCount(Operation operation) const;
  // When each of the last 1024 calls of an operation began, on the store clock's
  // monotonic time.
  std::vector<std::chrono::nanoseconds> callTimes(Operation operation) const;

 private:
  class Database;
  enum class Scope { privateScope = 0, publicScope = 1 };

  SqliteCloudStore(sqlite3* db, std::string containerIdentifier, const Clock& clock);

  // Counts the call and returns the next injected fault that applies to it, if any.
  // Caller holds mutex_.
  std::optional<Fault> beginCall(Operation operation, const std::vector<std::string>& recordNames = {});

  CloudRecord fetchLocked(Scope scope, const CloudRecordID& id);
  CloudRecord saveOneLocked(Scope scope, const CloudRecord& record, CloudSavePolicy policy);
  void deleteOneLocked(Scope scope, const CloudRecordID& id);
  void exec(const char* sql);

  sqlite3* db_;
  std::string containerIdentifier_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  CloudAccountStatus accountStatus_ = CloudAccountStatus::available;
  std::array<std::deque<Fault>, operationCount> faults_;
  std::array<std::size_t, operationCount> calls_{};
  std::array<std::vector<std::chrono::nanoseconds>, operationCount> callTimes_;
};

}  // namespace tessary
