#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryCore/agent/AgentAttentionCodec.hpp"
#include "TessaryCore/agent/AgentAttentionEvent.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/icloud/CloudDatabase.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"

namespace tessary {

// Carries sealed attention events from the host to the paired phone through the public
// database of the cloud container: one record per notice holding only the sealed event,
// the pair's recipient tag and the two dates. The host publishes; the phone fetches,
// lists, deletes and keeps the query subscription that notifies it.
//
// Immutable after construction and without locks; every operation blocks until the
// database answers, so callers run them off the main thread.
class CloudAgentAttentionStore {
 public:
  static constexpr std::string_view recordType = "TrellinAgentAttentionV2";
  static constexpr std::string_view recordNamePrefix = "attention-";
  static constexpr std::string_view subscriptionIDPrefix = "tessary-agent-attention-v2-";
  static constexpr std::size_t subscriptionRecipientCharacters = 24;
  static constexpr std::size_t pendingBatchLimit = 50;
  static constexpr std::string_view notificationTitle = "Tessary";
  static constexpr std::string_view notificationAlertBody = "An AI coding agent needs attention on your Mac.";
  static constexpr std::string_view notificationSoundName = "default";

  // The record's four fields.
  static constexpr const char* ciphertextField = "ciphertext";
  static constexpr const char* recipientField = "recipient";
  static constexpr const char* createdAtField = "createdAt";
  static constexpr const char* expiresAtField = "expiresAt";

  // Opens the container through `factory` and takes its public database; never fails.
  // Without a container every operation but deleteEvent fails with iCloudUnavailable.
  CloudAgentAttentionStore(std::string containerIdentifier, const SignalingCredential& credential,
                           const CloudContainerFactory& factory, const Clock& clock = Clock::system());

  // Account check, validation, sealing, then one save. Returns the saved record's id.
  // Throws Error<AgentAttentionError>, CloudDatabaseError or EncodingError.
  CloudRecordID publish(const AgentAttentionEvent& event);
  // Phone side: the event of one record, opened at the current time.
  AgentAttentionEvent fetchEvent(const std::string& recordName);
  // Phone side: the pair's valid events among the first batch, newest first; records
  // that do not open are deleted on the way.
  std::vector<AgentAttentionEvent> pendingEvents(Date now);
  // Phone side: removes the event's record; every failure is ignored.
  void deleteEvent(const AgentAttentionEvent& event) noexcept;
  // Phone side: makes the pair's query subscription unless it exists.
  void ensureSubscription();

  // "attention-" + recipient tag + "-" + the event id in lower case: 111 characters.
  CloudRecordID recordID(const AgentAttentionEvent& event) const;
  std::string subscriptionID() const;
  // The subscription ensureSubscription() saves.
  CloudQuerySubscription querySubscription() const;
  CloudQueryFilter recipientFilter() const;

  const AgentAttentionCodec& codec() const { return codec_; }
  const std::shared_ptr<CloudContainer>& container() const { return container_; }
  const std::shared_ptr<CloudDatabase>& database() const { return database_; }

 private:
  void ensureAccountAvailable();
  AgentAttentionEvent decode(const CloudRecord& record, Date now) const;

  std::shared_ptr<CloudContainer> container_;
  std::shared_ptr<CloudDatabase> database_;
  AgentAttentionCodec codec_;
  const Clock& clock_;
};

}  // namespace tessary
