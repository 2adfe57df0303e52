/*
 * Stores a record's named fields and notes which keys were set, so that a save can be limited to
 * those. Plain and encrypted values share one map, and each getter returns a field only when it is
 * of its own kind. Both setters go through set(), while restored() fills the members directly and
 * so leaves no key marked as changed.
 */
#include "TessaryCore/icloud/CloudRecord.hpp"

namespace tessary {

CloudRecord::CloudRecord(std::string recordType, CloudRecordID recordID)
    : recordType_(std::move(recordType)), recordID_(std::move(recordID)) {}

CloudRecord CloudRecord::restored(std::string recordType, CloudRecordID recordID, std::string changeTag,
                                  std::map<std::string, Field> fields, Date creationDate, Date modificationDate) {
  CloudRecord r(std::move(recordType), std::move(recordID));
  r.changeTag_ = std::move(changeTag);
  r.fields_ = std::move(fields);
  r.creationDate_ = creationDate;
  r.modificationDate_ = modificationDate;
  return r;
}

std::optional<CloudValue> CloudRecord::value(const std::string& key) const {
  auto it = fields_.find(key);
  if (it == fields_.end() || it->second.encrypted) return std::nullopt;
  return it->second.value;
}

std::optional<CloudValue> CloudRecord::encryptedValue(const std::string& key) const {
  auto it = fields_.find(key);
  if (it == fields_.end() || !it->second.encrypted) return std::nullopt;
  return it->second.value;
}

void CloudRecord::setValue(const std::string& key, std::optional<CloudValue> value) { set(key, std::move(value), false); }

void CloudRecord::setEncryptedValue(const std::string& key, std::optional<CloudValue> value) {
  set(key, std::move(value), true);
}

// A new value replaces the old one together with its kind, so a plain field can become encrypted.
void CloudRecord::set(const std::string& key, std::optional<CloudValue> value, bool encrypted) {
  if (value)
    fields_[key] = Field{std::move(*value), encrypted};
  else
    fields_.erase(key);
  // Removed keys are noted too, or a changed-keys save would miss the removal.
  changedKeys_.insert(key);
}

}  // namespace tessary
