#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Date.hpp"

namespace tessary {

struct CloudRecordID {
  static constexpr const char* defaultZoneName = "_defaultZone";

  std::string recordName;
  std::string zoneName = defaultZoneName;

  auto operator<=>(const CloudRecordID&) const = default;
};

using CloudValue = std::variant<std::string, Bytes, Date, std::int64_t, double>;

// One record: a type, an id and named fields, each plain or among the encrypted values
// (one name space for both, as in CloudKit). Tracks the keys changed since it was made
// or fetched, for the changed-keys save policy.
class CloudRecord {
 public:
  struct Field {
    CloudValue value;
    bool encrypted = false;
    bool operator==(const Field&) const = default;
  };

  CloudRecord(std::string recordType, CloudRecordID recordID);

  // A record as a store returns it: nothing marked changed.
  static CloudRecord restored(std::string recordType, CloudRecordID recordID, std::string changeTag,
                              std::map<std::string, Field> fields, Date creationDate, Date modificationDate);

  const std::string& recordType() const { return recordType_; }
  const CloudRecordID& recordID() const { return recordID_; }
  // Absent until the record was saved.
  const std::optional<std::string>& recordChangeTag() const { return changeTag_; }
  std::optional<Date> creationDate() const { return creationDate_; }
  std::optional<Date> modificationDate() const { return modificationDate_; }

  // Plain fields; a key held among the encrypted values reads as absent here.
  std::optional<CloudValue> value(const std::string& key) const;
  void setValue(const std::string& key, std::optional<CloudValue> value);
  std::optional<CloudValue> encryptedValue(const std::string& key) const;
  void setEncryptedValue(const std::string& key, std::optional<CloudValue> value);

  const std::map<std::string, Field>& fields() const { return fields_; }
  const std::set<std::string>& changedKeys() const { return changedKeys_; }

 private:
  void set(const std::string& key, std::optional<CloudValue> value, bool encrypted);

  std::string recordType_;
  CloudRecordID recordID_;
  std::optional<std::string> changeTag_;
  std::optional<Date> creationDate_;
  std::optional<Date> modificationDate_;
  std::map<std::string, Field> fields_;
  std::set<std::string> changedKeys_;
};

}  // namespace tessary
