#include "TessaryCore/icloud/CloudKitSignalingClient.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

namespace tessary {

namespace {

constexpr const char* kReadyText = "Apple CloudKit encrypted mailbox is ready.";

[[noreturn]] void fail(CloudSignalingError e) { throw Error<CloudSignalingError>(e); }

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The length of the JSON array of the items' Base64 texts, as the shared encoder writes
// it (Base64 needs no escaping).
std::size_t mailboxJSONLength(const std::vector<Bytes>& items, std::size_t first) {
  std::size_t length = 2;
  for (std::size_t i = first; i < items.size(); ++i) length += 4 * ((items[i].size() + 2) / 3) + 2 + (i > first ? 1 : 0);
  return length;
}

}  // namespace

struct CloudKitSignalingClient::Shared {
  struct Item {
    SignalingEnvelope envelope;
    std::uint64_t generation;
  };

  bool cancelledLocked(std::uint64_t g) const { return exiting || stopped || generation != g; }

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopped = true;
  bool exiting = false;  // the client is being released
  std::uint64_t generation = 0;  // one more at each start() and stop()
  std::uint64_t announced = 0;   // the run whose connecting was reported; the poller waits for it
  InternetSignalingState state = InternetSignalingState::idle;
  // State changes not yet reported, and whether some thread is reporting them: reports
  // leave one at a time in the order of the changes, without the lock held.
  std::deque<InternetSignalingState> reports;
  bool reporting = false;
  std::deque<Item> queue;
};

bool CloudKitSignalingClient::Cancellation::isCancelled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cancelledLocked(generation_);
}

bool CloudKitSignalingClient::Cancellation::waitFor(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(shared_->mutex);
  return !shared_->cv.wait_for(lock, duration, [&] { return shared_->cancelledLocked(generation_); });
}

std::shared_ptr<CloudKitSignalingClient> CloudKitSignalingClient::make(std::string containerIdentifier,
                                                                       SignalingCredential credential,
                                                                       double pollInterval, CloudContainerFactory factory,
                                                                       const Clock& clock, Sleeper sleeper) {
  return std::make_shared<CloudKitSignalingClient>(Passkey{}, std::move(containerIdentifier), std::move(credential),
                                                   pollInterval, std::move(factory), clock, std::move(sleeper));
}

CloudKitSignalingClient::CloudKitSignalingClient(Passkey, std::string containerIdentifier,
                                                 SignalingCredential credential, double pollInterval,
                                                 CloudContainerFactory factory, const Clock& clock, Sleeper sleeper)
    : credential_(std::move(credential)),
      codec_(credential_, clock),
      replayGuard_(clock),
      pollNanoseconds_(pollNanoseconds(pollInterval)),
      clock_(clock),
      sleeper_(std::move(sleeper)),
      shared_(std::make_shared<Shared>()) {
  if (!sleeper_) sleeper_ = [](std::chrono::nanoseconds d, const Cancellation& c) { c.waitFor(d); };
  if (factory) container_ = factory(containerIdentifier);
  if (container_) database_ = container_->publicCloudDatabase();
  if (!database_) container_.reset();
}

CloudKitSignalingClient::~CloudKitSignalingClient() {
  bool changed = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->exiting = true;
    shared_->stopped = true;
    shared_->queue.clear();
    changed = shared_->state != InternetSignalingState::stopped;
    shared_->state = InternetSignalingState::stopped;
  }
  shared_->cv.notify_all();
  if (changed && onStateChange) onStateChange(InternetSignalingState::stopped);
  // The last owner may let go on one of the client's own threads: that one ends by
  // itself, touching only the shared state.
  for (std::thread* t : {&poller_, &sender_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

std::uint64_t CloudKitSignalingClient::pollNanoseconds(double interval) {
  double seconds = interval;
  if (!(seconds >= minimumPollInterval)) seconds = minimumPollInterval;  // NaN too
  if (seconds > maximumPollInterval) seconds = maximumPollInterval;
  return static_cast<std::uint64_t>(seconds * 1'000'000'000.0);
}

std::string CloudKitSignalingClient::recordName(const UUID& hostID, bool hostSide) {
  return "tessary-" + hostID.lowercasedString() + (hostSide ? "-host" : "-client");
}

CloudRecordID CloudKitSignalingClient::outgoingRecordID() const {
  return CloudRecordID{recordName(credential_.hostID, isHostSide())};
}

CloudRecordID CloudKitSignalingClient::incomingRecordID() const {
  return CloudRecordID{recordName(credential_.hostID, !isHostSide())};
}

InternetSignalingState CloudKitSignalingClient::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

void CloudKitSignalingClient::start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) return;
    shared_->stopped = false;
    generation = ++shared_->generation;
  }
  shared_->cv.notify_all();
  // Reported before the poller may report anything of the new run.
  const Cancellation cancellation(shared_, generation);
  setState(InternetSignalingState::connecting, &cancellation);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->announced = generation;
    if (!poller_.joinable() && !shared_->exiting)
      poller_ = std::thread(&CloudKitSignalingClient::pollerMain, weak_from_this(), shared_);
  }
  shared_->cv.notify_all();
}

void CloudKitSignalingClient::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    ++shared_->generation;
    shared_->queue.clear();
  }
  shared_->cv.notify_all();
  setState(InternetSignalingState::stopped);
}

void CloudKitSignalingClient::send(const SignalingEnvelope& envelope) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->queue.push_back(Shared::Item{envelope, shared_->generation});
    while (shared_->queue.size() > maximumQueuedSends) {
      shared_->queue.pop_front();
      ++dropped;
    }
    if (!sender_.joinable() && !shared_->exiting)
      sender_ = std::thread(&CloudKitSignalingClient::senderMain, weak_from_this(), shared_);
  }
  shared_->cv.notify_all();
  if (dropped > 0) diagnose("CloudKit send: too many envelopes waiting; the oldest was dropped.");
}

void CloudKitSignalingClient::setState(InternetSignalingState state, const Cancellation* cancellation) {
  std::unique_lock lock(shared_->mutex);
  if (cancellation && shared_->cancelledLocked(cancellation->generation_)) return;
  if (shared_->state == state) return;
  shared_->state = state;
  shared_->reports.push_back(state);
  // Another thread (or this one, further up) is reporting: it reports this change too,
  // after the earlier ones, so the owner never sees an older state last.
  if (shared_->reporting) return;
  shared_->reporting = true;
  while (!shared_->reports.empty()) {
    const InternetSignalingState next = shared_->reports.front();
    shared_->reports.pop_front();
    lock.unlock();
    try {
      if (onStateChange) onStateChange(next);
    } catch (...) {
      lock.lock();
      shared_->reporting = false;
      throw;
    }
    lock.lock();
  }
  shared_->reporting = false;
}

void CloudKitSignalingClient::diagnose(const std::string& text) {
  if (onDiagnostic) onDiagnostic(text);
}

// ---- poller

void CloudKitSignalingClient::pollerMain(std::weak_ptr<CloudKitSignalingClient> weak, std::shared_ptr<Shared> shared) {
  nameThread("cloudkit-poll");
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] {
        return shared->exiting || (!shared->stopped && shared->announced == shared->generation);
      });
      if (shared->exiting) return;
      generation = shared->generation;
    }
    if (!runGeneration(weak, shared, generation)) return;
  }
}

// One run from start() to stop(); false when the client is gone.
bool CloudKitSignalingClient::runGeneration(const std::weak_ptr<CloudKitSignalingClient>& weak,
                                            const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
  const Cancellation cancellation(shared, generation);
  Sleeper sleeper;
  std::chrono::nanoseconds pause{0};
  {
    auto self = weak.lock();
    if (!self) return false;
    sleeper = self->sleeper_;
    pause = self->setUp(cancellation);
  }
  if (pause.count() > 0) sleeper(pause, cancellation);
  for (;;) {
    if (cancellation.isCancelled()) return true;
    {
      auto self = weak.lock();
      if (!self) return false;
      pause = self->pollStep(cancellation);
    }
    // The client may have been released just now on this thread: from here on only the
    // shared state and local copies are touched.
    sleeper(pause, cancellation);
  }
}

std::chrono::nanoseconds CloudKitSignalingClient::setUp(const Cancellation& cancellation) {
  std::exception_ptr failure;
  try {
    if (!container_) fail(CloudSignalingError::iCloudUnavailable);
    const CloudAccountStatus status = container_->accountStatus();
    if (status == CloudAccountStatus::available) {
      diagnose(kReadyText);
      setState(InternetSignalingState::connected, &cancellation);
      return std::chrono::nanoseconds{0};
    }
    diagnose(accountStatusText(status));
    fail(CloudSignalingError::iCloudUnavailable);
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancellation.isCancelled()) return std::chrono::nanoseconds{0};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    diagnose(describe(e, "CloudKit setup"));
    setState(InternetSignalingState::reconnecting, &cancellation);
    // A throttled account check delays the first poll as well.
    return retryAfterPause(e).value_or(std::chrono::nanoseconds{0});
  } catch (...) {
    diagnose("CloudKit setup: unknown error.");
    setState(InternetSignalingState::reconnecting, &cancellation);
  }
  return std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds CloudKitSignalingClient::pollStep(const Cancellation& cancellation) {
  const std::chrono::nanoseconds interval{static_cast<std::int64_t>(pollNanoseconds_)};
  try {
    pollOnce(cancellation);
    setState(InternetSignalingState::connected, &cancellation);
    return interval;
  } catch (const std::exception& e) {
    if (cancellation.isCancelled()) return std::chrono::nanoseconds{0};
    diagnose(describe(e, "CloudKit sync"));
    setState(InternetSignalingState::reconnecting, &cancellation);
    // A service that asks for a pause gets at least that long, so "Retrying in N
    // seconds." holds and a throttled host does not keep asking.
    return std::max(interval, retryAfterPause(e).value_or(interval));
  } catch (...) {
    if (cancellation.isCancelled()) return std::chrono::nanoseconds{0};
    diagnose("CloudKit sync: unknown error.");
    setState(InternetSignalingState::reconnecting, &cancellation);
    return interval;
  }
}

void CloudKitSignalingClient::pollOnce(const Cancellation& cancellation) {
  if (!database_) fail(CloudSignalingError::iCloudUnavailable);
  std::optional<CloudRecord> record;
  try {
    record = database_->fetchRecord(incomingRecordID());
  } catch (const CloudDatabaseError& e) {
    if (e.value() == CloudErrorCode::unknownItem) return;  // the peer has written nothing yet
    throw;
  }
  if (record->recordType() != recordType) fail(CloudSignalingError::malformedRecord);
  for (const Bytes& item : decodeMailbox(*record)) {
    std::optional<SignalingEnvelope> envelope;
    try {
      envelope = codec_.open(item, clock_.now());
    } catch (const std::exception&) {
      continue;  // expired, another host's, another key's or damaged
    }
    if (envelope->senderDeviceID == credential_.deviceID) continue;
    if (cancellation.isCancelled()) return;
    try {
      replayGuard_.accept(*envelope);
    } catch (const Error<SignalingError>&) {
      continue;  // met on an earlier poll
    }
    if (cancellation.isCancelled()) return;
    if (onEnvelope) onEnvelope(*envelope);
  }
}

std::vector<Bytes> CloudKitSignalingClient::decodeMailbox(const CloudRecord& record) {
  const auto value = record.value("mailbox");
  if (!value) return {};
  const Bytes* bytes = std::get_if<Bytes>(&*value);
  // No conforming writer makes a longer value; reading one would only cost memory.
  if (!bytes || bytes->size() > maximumMailboxBytes) return {};
  try {
    return ProtocolCoding::decode<std::vector<Bytes>>(*bytes);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- sender

void CloudKitSignalingClient::senderMain(std::weak_ptr<CloudKitSignalingClient> weak, std::shared_ptr<Shared> shared) {
  nameThread("cloudkit-send");
  for (;;) {
    std::optional<Shared::Item> item;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] { return shared->exiting || !shared->queue.empty(); });
      if (shared->exiting) return;
      item = std::move(shared->queue.front());
      shared->queue.pop_front();
      if (shared->cancelledLocked(item->generation)) continue;
    }
    auto self = weak.lock();
    if (!self) return;
    self->sendStep(item->envelope, Cancellation(shared, item->generation));
    // Released here on this thread possibly: touch nothing of the client afterwards.
  }
}

void CloudKitSignalingClient::sendStep(const SignalingEnvelope& envelope, const Cancellation& cancellation) {
  try {
    write(envelope, cancellation);
  } catch (const std::exception& e) {
    // A write that outlives stop() reports nothing: the route is stopped.
    if (cancellation.isCancelled()) return;
    diagnose(describe(e, "CloudKit send"));
    setState(InternetSignalingState::reconnecting, &cancellation);
  } catch (...) {
    if (cancellation.isCancelled()) return;
    diagnose("CloudKit send: unknown error.");
    setState(InternetSignalingState::reconnecting, &cancellation);
  }
}

void CloudKitSignalingClient::write(const SignalingEnvelope& envelope, const Cancellation& cancellation) {
  const Bytes sealed = codec_.seal(envelope);  // invalid envelopes never reach the service
  for (int attempt = 0;; ++attempt) {
    try {
      writeAttempt(sealed);
      return;
    } catch (const CloudDatabaseError& e) {
      outgoingRecord_.reset();
      if (!e.isRetryableWriteFailure() || attempt + 1 >= maximumWriteAttempts) throw;
    } catch (...) {
      outgoingRecord_.reset();
      throw;
    }
    // Cut short by stop(), the pause still ends in the next attempt.
    sleeper_(std::chrono::duration_cast<std::chrono::nanoseconds>(retryStep * (attempt + 1)), cancellation);
  }
}

void CloudKitSignalingClient::writeAttempt(const Bytes& sealed) {
  if (!database_) fail(CloudSignalingError::iCloudUnavailable);
  CloudRecord record = outgoingRecord_ ? *outgoingRecord_ : loadOrCreateRecord(outgoingRecordID());

  // Keep what still opens: expired, foreign and damaged items leave here.
  std::vector<Bytes> items;
  for (Bytes& item : decodeMailbox(record)) {
    try {
      codec_.open(item, clock_.now());
    } catch (const std::exception&) {
      continue;
    }
    items.push_back(std::move(item));
  }
  if (std::find(items.begin(), items.end(), sealed) == items.end()) items.push_back(sealed);
  std::size_t first = items.size() > maximumItems ? items.size() - maximumItems : 0;
  while (mailboxJSONLength(items, first) > maximumMailboxBytes && items.size() - first >= 2) ++first;
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
  Bytes json = ProtocolCoding::encode(items);
  if (json.size() > maximumMailboxBytes) fail(CloudSignalingError::malformedRecord);

  record.setValue("mailbox", std::move(json));
  record.setValue("updatedAt", clock_.now());
  const CloudRecordID id = record.recordID();
  CloudModifyResult result = database_->modifyRecords({record}, {}, CloudSavePolicy::changedKeys, false);
  auto it = result.saveResults.find(id);
  if (it == result.saveResults.end()) fail(CloudSignalingError::malformedRecord);
  if (auto* error = std::get_if<CloudDatabaseError>(&it->second)) throw *error;
  outgoingRecord_ = std::get<CloudRecord>(std::move(it->second));
}

CloudRecord CloudKitSignalingClient::loadOrCreateRecord(const CloudRecordID& id) {
  try {
    return database_->fetchRecord(id);
  } catch (const CloudDatabaseError& e) {
    if (e.value() != CloudErrorCode::unknownItem) throw;
  }
  return CloudRecord(std::string(recordType), id);
}

// ---- texts

std::string CloudKitSignalingClient::accountStatusText(CloudAccountStatus status) {
  switch (status) {
    case CloudAccountStatus::available: return kReadyText;
    case CloudAccountStatus::couldNotDetermine:
      return "iCloud account status could not be determined. Check cellular access for iCloud Drive.";
    case CloudAccountStatus::restricted: return "iCloud access is restricted on this device.";
    case CloudAccountStatus::noAccount: return "Sign in to iCloud on this device to use Internet access.";
    case CloudAccountStatus::temporarilyUnavailable:
      return "iCloud is temporarily unavailable. Tessary will retry automatically.";
  }
  return "iCloud account status is unavailable.";
}

namespace {

// The retry-after interval raised to whole seconds; none when absent, not finite or
// too large for a signed 64-bit count.
std::optional<long long> wholeRetryAfterSeconds(const std::exception& failure) {
  const auto* error = dynamic_cast<const CloudDatabaseError*>(&failure);
  if (!error || !error->retryAfterSeconds()) return std::nullopt;
  const double seconds = std::ceil(*error->retryAfterSeconds());
  if (!std::isfinite(seconds) || seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
  return static_cast<long long>(seconds);
}

}  // namespace

std::optional<std::chrono::nanoseconds> CloudKitSignalingClient::retryAfterPause(const std::exception& failure) {
  const auto seconds = wholeRetryAfterSeconds(failure);
  if (!seconds || *seconds <= 0) return std::nullopt;
  const double bounded = std::min(static_cast<double>(*seconds), maximumRetryAfter);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(bounded * 1e9)};
}

std::string CloudKitSignalingClient::describe(const std::exception& failure, std::string_view operation) {
  std::string text(operation);
  if (const auto* error = dynamic_cast<const CloudDatabaseError*>(&failure)) {
    text += ": " + cloudErrorCodeName(error->value()) + ".";
    if (const auto seconds = wholeRetryAfterSeconds(failure))
      text += " Retrying in " + std::to_string(*seconds) + " seconds.";
    return text;
  }
  if (dynamic_cast<const Error<CloudSignalingError>*>(&failure))
    return text + ": iCloud is unavailable. Tessary will retry automatically.";
  return text + ": " + failure.what();
}

}  // namespace tessary
