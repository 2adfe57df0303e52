#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TessaryCore/icloud/CloudAccountStatus.hpp"
#include "TessaryCore/icloud/CloudDatabaseError.hpp"
#include "TessaryCore/icloud/CloudRecord.hpp"

namespace tessary {

// How a save treats the server's copy of a record.
enum class CloudSavePolicy {
  ifServerRecordUnchanged,  // refused with serverRecordChanged unless the change tag still matches
  changedKeys,              // writes only the keys changed on this copy, whatever the server holds
  allKeys,                  // replaces every field, whatever the server holds
};

using CloudRecordResult = std::variant<CloudRecord, CloudDatabaseError>;

struct CloudModifyResult {
  std::map<CloudRecordID, CloudRecordResult> saveResults;
  std::map<CloudRecordID, std::optional<CloudDatabaseError>> deleteResults;  // no value: deleted
};

// "%K == %@": one plain field equal to a value.
struct CloudQueryFilter {
  std::string fieldName;
  CloudValue equals;
  bool operator==(const CloudQueryFilter&) const = default;
};

struct CloudQuery {
  std::string recordType;
  std::optional<CloudQueryFilter> filter;  // none: every record of the type
};

struct CloudQueryResult {
  std::vector<std::pair<CloudRecordID, CloudRecordResult>> matchResults;
  bool moreComing = false;  // more records matched than the limit let through
};

struct CloudNotificationInfo {
  std::optional<std::string> title;
  std::optional<std::string> alertBody;
  std::optional<std::string> category;
  std::optional<std::string> soundName;
  bool shouldSendContentAvailable = false;
  bool operator==(const CloudNotificationInfo&) const = default;
};

struct CloudQuerySubscription {
  std::string subscriptionID;
  std::string recordType;
  std::optional<CloudQueryFilter> filter;
  bool firesOnRecordCreation = false;
  bool firesOnRecordUpdate = false;
  bool firesOnRecordDeletion = false;
  CloudNotificationInfo notificationInfo;
  bool operator==(const CloudQuerySubscription&) const = default;
};

// One database of a container (the private or the public one). Every operation blocks
// until the service answers and throws CloudDatabaseError; callers run it off the main
// thread.
class CloudDatabase {
 public:
  virtual ~CloudDatabase() = default;

  // Throws unknownItem when no such record exists.
  virtual CloudRecord fetchRecord(const CloudRecordID& id) = 0;
  // Saves and deletes with one result per record; throws only when the request as a
  // whole fails. With `atomically`, one failure fails them all.
  virtual CloudModifyResult modifyRecords(const std::vector<CloudRecord>& saving, const std::vector<CloudRecordID>& deleting,
                                          CloudSavePolicy policy, bool atomically) = 0;
  // One record under ifServerRecordUnchanged; returns the record as saved.
  virtual CloudRecord save(const CloudRecord& record) = 0;
  // At most `resultsLimit` matches, oldest record first.
  virtual CloudQueryResult query(const CloudQuery& query, std::size_t resultsLimit) = 0;
  // Throws unknownItem when no such record exists.
  virtual void deleteRecord(const CloudRecordID& id) = 0;
  // Throws unknownItem when no such subscription exists.
  virtual CloudQuerySubscription fetchSubscription(const std::string& subscriptionID) = 0;
  virtual CloudQuerySubscription saveSubscription(const CloudQuerySubscription& subscription) = 0;
};

class CloudContainer {
 public:
  virtual ~CloudContainer() = default;
  virtual std::string containerIdentifier() const = 0;
  // Throws CloudDatabaseError when the status cannot be asked.
  virtual CloudAccountStatus accountStatus() = 0;
  virtual std::shared_ptr<CloudDatabase> privateCloudDatabase() = 0;
  virtual std::shared_ptr<CloudDatabase> publicCloudDatabase() = 0;
};

// Opens the container of an identifier; no value when there is none.
using CloudContainerFactory = std::function<std::shared_ptr<CloudContainer>(const std::string& containerIdentifier)>;

}  // namespace tessary
