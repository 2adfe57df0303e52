/*
 * Carries agent notices through a cloud database. Publishing validates an event, seals it with the
 * codec and saves it as one record; the reading calls get records back by name or by query and
 * pass them through decode, which opens them. Record names, the query filter and the subscription
 * id are built from the codec's recipient tag, which ties them to one pair. Every call that needs
 * the database first runs ensureAccountAvailable, except deleteEvent, which only tests the
 * pointer.
 */
#include "TessaryCore/agent/CloudAgentAttentionStore.hpp"

#include <algorithm>

namespace tessary {

namespace {

[[noreturn]] void fail(AgentAttentionError e) { throw Error<AgentAttentionError>(e); }

}  // namespace

CloudAgentAttentionStore::CloudAgentAttentionStore(std::string containerIdentifier,
                                                   const SignalingCredential& credential,
                                                   const CloudContainerFactory& factory, const Clock& clock)
    : codec_(credential), clock_(clock) {
  // Without a factory both pointers stay null, the state that ensureAccountAvailable reports as
  // iCloudUnavailable.
  if (!factory) return;
  container_ = factory(containerIdentifier);
  if (container_) database_ = container_->publicCloudDatabase();
  // A container without a database is dropped too, so after construction the two pointers are
  // either both set or both null.
  if (!database_) container_.reset();
}

void CloudAgentAttentionStore::ensureAccountAvailable() {
  if (!container_ || !database_) fail(AgentAttentionError::iCloudUnavailable);
  // An error of the status request itself passes through unchanged.
  if (container_->accountStatus() != CloudAccountStatus::available) fail(AgentAttentionError::iCloudUnavailable);
}

CloudRecordID CloudAgentAttentionStore::recordID(const AgentAttentionEvent& event) const {
  // Depends only on the recipient tag and the event id, so deleteEvent can rebuild the name from
  // an opened event without having kept the record's id.
  return CloudRecordID{std::string(recordNamePrefix) + codec_.recipientID() + "-" + event.id.lowercasedString()};
}

std::string CloudAgentAttentionStore::subscriptionID() const {
  return std::string(subscriptionIDPrefix) + codec_.recipientID().substr(0, subscriptionRecipientCharacters);
}

CloudQueryFilter CloudAgentAttentionStore::recipientFilter() const {
  return CloudQueryFilter{recipientField, CloudValue(codec_.recipientID())};
}

CloudQuerySubscription CloudAgentAttentionStore::querySubscription() const {
  CloudQuerySubscription subscription;
  subscription.subscriptionID = subscriptionID();
  subscription.recordType = std::string(recordType);
  subscription.filter = recipientFilter();
  subscription.firesOnRecordCreation = true;
  // These texts are constants and take nothing from the event; its content reaches the phone only
  // when the record is fetched and opened.
  subscription.notificationInfo.title = std::string(notificationTitle);
  subscription.notificationInfo.alertBody = std::string(notificationAlertBody);
  subscription.notificationInfo.category = std::string(agentAttentionCategoryIdentifier);
  subscription.notificationInfo.soundName = std::string(notificationSoundName);
  subscription.notificationInfo.shouldSendContentAvailable = true;
  return subscription;
}

CloudRecordID CloudAgentAttentionStore::publish(const AgentAttentionEvent& event) {
  ensureAccountAvailable();
  // Runs before sealing and saving, so an event that breaks a rule throws and leaves no record
  // behind.
  event.validate(clock_.now());
  const CloudRecordID id = recordID(event);
  CloudRecord record(std::string(recordType), id);
  // Seals only an event of the credential's host.
  Bytes sealed = codec_.seal(event, clock_);
  record.setValue(ciphertextField, CloudValue(std::move(sealed)));
  record.setValue(recipientField, CloudValue(codec_.recipientID()));
  // decode reads neither of these plain dates back; the event it returns comes wholly from the
  // ciphertext.
  record.setValue(createdAtField, CloudValue(event.createdAt));
  record.setValue(expiresAtField, CloudValue(event.expiresAt));
  database_->save(record);
  return id;
}

AgentAttentionEvent CloudAgentAttentionStore::decode(const CloudRecord& record, Date now) const {
  if (record.recordType() != recordType) fail(AgentAttentionError::malformedEvent);
  const auto recipient = record.value(recipientField);
  const std::string* recipientText = recipient ? std::get_if<std::string>(&*recipient) : nullptr;
  // fetchEvent gets its record by name, without the recipient filter, so the tag must be compared
  // here before opening. A missing field and one of another type both end as a null pointer and
  // are refused alike.
  if (!recipientText || *recipientText != codec_.recipientID()) fail(AgentAttentionError::malformedEvent);
  const auto ciphertext = record.value(ciphertextField);
  const Bytes* sealed = ciphertext ? std::get_if<Bytes>(&*ciphertext) : nullptr;
  if (!sealed) fail(AgentAttentionError::malformedEvent);
  return codec_.open(*sealed, now);
}

AgentAttentionEvent CloudAgentAttentionStore::fetchEvent(const std::string& recordName) {
  ensureAccountAvailable();
  CloudRecord record = database_->fetchRecord(CloudRecordID{recordName});
  return decode(record, clock_.now());
}

std::vector<AgentAttentionEvent> CloudAgentAttentionStore::pendingEvents(Date now) {
  ensureAccountAvailable();
  CloudQuery query{std::string(recordType), recipientFilter()};
  // Only the first batch is read; whatever lies beyond it waits for a later listing.
  CloudQueryResult result = database_->query(query, pendingBatchLimit);
  std::vector<AgentAttentionEvent> events;
  for (const auto& [id, outcome] : result.matchResults) {
    const CloudRecord* record = std::get_if<CloudRecord>(&outcome);
    // A match without a record is skipped but not deleted, since it does not show that the record
    // itself is unreadable.
    if (!record) continue;
    try {
      events.push_back(decode(*record, now));
      continue;
    } catch (const std::exception&) {
    }
    // Stale, foreign or unreadable: it would only be met again.
    try {
      // A failed deletion is swallowed so that one bad record cannot cost the caller the rest of
      // the list.
      database_->deleteRecord(id);
    } catch (const std::exception&) {
    }
  }
  // Events with equal creation dates keep the order in which the query returned them.
  std::stable_sort(events.begin(), events.end(),
                   [](const AgentAttentionEvent& a, const AgentAttentionEvent& b) { return a.createdAt > b.createdAt; });
  return events;
}

void CloudAgentAttentionStore::deleteEvent(const AgentAttentionEvent& event) noexcept {
  if (!database_) return;
  // The id is built inside the try block as well, because an exception leaving a noexcept function
  // would end the program.
  try {
    database_->deleteRecord(recordID(event));
  } catch (...) {
  }
}

void CloudAgentAttentionStore::ensureSubscription() {
  ensureAccountAvailable();
  try {
    database_->fetchSubscription(subscriptionID());
    return;  // an existing subscription is kept as it is
  } catch (const CloudDatabaseError& e) {
    // Only unknownItem means that the subscription is absent. Any other error is passed on, so a
    // failed lookup never leads to a save.
    if (e.value() != CloudErrorCode::unknownItem) throw;
  }
  database_->saveSubscription(querySubscription());
}

}  // namespace tessary
