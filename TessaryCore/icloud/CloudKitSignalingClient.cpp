/*
 * Exchanges sealed signalling envelopes with a peer through two CloudKit records, one written by
 * each side. The public methods change flags, a generation number and a queue under one lock, then
 * wake two threads: the poller checks the account and keeps reading the peer's record, and the
 * sender rewrites this side's record for each queued envelope. Each run started by start() has its
 * own generation, so work left over from an ended run finds itself cancelled and reports nothing
 * more. State changes go through setState(), which passes them to the owner one at a time with the
 * lock released.
 */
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
  // The two brackets, so an empty list counts as 2.
  std::size_t length = 2;
  // Base64 writes 4 characters for each 3 bytes begun; two quotes are added, and a comma before
  // every item but the first. Items of 3 and 4 bytes give 2 + 6 + 11 = 19.
  for (std::size_t i = first; i < items.size(); ++i) length += 4 * ((items[i].size() + 2) / 3) + 2 + (i > first ? 1 : 0);
  return length;
}

}  // namespace

// Shared by the client, both threads and every Cancellation. It therefore outlives a client
// released inside a callback, whose detached thread still needs the lock to find `exiting` set.
struct CloudKitSignalingClient::Core : std::enable_shared_from_this<Core> {
  struct Item {
    SignalingEnvelope envelope;
    // The run in which send() was called; the sender builds the write's Cancellation from it.
    std::uint64_t generation;
  };

  // The codec is built from the member, since the parameter of the same name has been moved from
  // by then. This relies on credential being declared before codec.
  Core(CloudKitSignalingClient* owner, SignalingCredential credential, double pollInterval, const Clock& clock,
       Sleeper sleeper)
      : owner(owner),
        credential(std::move(credential)),
        codec(this->credential, clock),
        replayGuard(clock),
        pollNanoseconds(CloudKitSignalingClient::pollNanoseconds(pollInterval)),
        clock(clock),
        sleeper(std::move(sleeper)) {}

  // The caller must hold the lock. The generation is compared as well because `stopped` is false
  // again after a quick restart: a task of run 1 sees stop() make it 2 and start() make it 3, and
  // 1 != 3 ends it.
  bool cancelledLocked(std::uint64_t g) const { return exiting || stopped || generation != g; }
  bool isHostSide() const { return credential.deviceID == credential.hostID; }
  // Both names contain the host id, so the two sides arrive at the same pair of records with the
  // roles swapped.
  CloudRecordID outgoingRecordID() const { return CloudRecordID{recordName(credential.hostID, isHostSide())}; }
  CloudRecordID incomingRecordID() const { return CloudRecordID{recordName(credential.hostID, !isHostSide())}; }

  static void pollerMain(std::shared_ptr<Core> core);
  static void senderMain(std::shared_ptr<Core> core);
  void runGeneration(std::uint64_t generation);

  std::chrono::nanoseconds setUp(const Cancellation& cancellation);
  std::chrono::nanoseconds pollStep(const Cancellation& cancellation);
  void sendStep(const SignalingEnvelope& envelope, const Cancellation& cancellation);
  void pollOnce(const Cancellation& cancellation);
  void write(const SignalingEnvelope& envelope, const Cancellation& cancellation);
  void writeAttempt(const Bytes& sealed);
  CloudRecord loadOrCreateRecord(const CloudRecordID& id);

  void setState(InternetSignalingState state, const Cancellation* cancellation = nullptr);
  void diagnose(const std::string& text);
  // The owner, unless it is being released: it then calls out no more.
  CloudKitSignalingClient* liveOwner() const {
    std::lock_guard lock(mutex);
    return exiting ? nullptr : owner;
  }

  CloudKitSignalingClient* const owner;  // valid until `exiting`; its release joins the threads
  // Container and database are set in the client's constructor, before either thread exists, and
  // not changed later, so the threads read them without the lock.
  std::shared_ptr<CloudContainer> container;
  std::shared_ptr<CloudDatabase> database;
  const SignalingCredential credential;
  const CloudSignalingCodec codec;
  // Used by the poller alone, hence without the lock.
  SignalingReplayGuard replayGuard;
  const std::uint64_t pollNanoseconds;
  // Held by reference: the clock must outlive both threads, a detached one included.
  const Clock& clock;
  const Sleeper sleeper;
  // This side's record as the last successful save returned it; the sender's alone.
  std::optional<CloudRecord> outgoingRecord;

  // The one lock and what it guards.
  mutable std::mutex mutex;
  // The poller, the sender and the pauses all wait on this one condition, each for something
  // different. Changes must use notify_all(), as notify_one() could wake a waiter that has nothing
  // to do.
  std::condition_variable cv;
  bool stopped = true;
  bool exiting = false;          // the client is being released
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
  std::lock_guard lock(core_->mutex);
  return core_->cancelledLocked(generation_);
}

bool CloudKitSignalingClient::Cancellation::waitFor(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(core_->mutex);
  // The wait yields the predicate's value, true when cancelled, hence the negation. A wake-up
  // meant for another waiter, such as one from send(), does not cut the pause short.
  return !core_->cv.wait_for(lock, duration, [&] { return core_->cancelledLocked(generation_); });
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
                                                 CloudContainerFactory factory, const Clock& clock, Sleeper sleeper) {
  // The default pause waits on the core's condition, so stop() ends it at once. The result can be
  // ignored because the polling loop checks for cancellation itself.
  if (!sleeper) sleeper = [](std::chrono::nanoseconds d, const Cancellation& c) { c.waitFor(d); };
  core_ = std::make_shared<Core>(this, std::move(credential), pollInterval, clock, std::move(sleeper));
  if (factory) core_->container = factory(containerIdentifier);
  if (core_->container) core_->database = core_->container->publicCloudDatabase();
  // A container without a database is dropped too; otherwise setUp() could report connected
  // although every poll is bound to fail.
  if (!core_->database) core_->container.reset();
}

CloudKitSignalingClient::~CloudKitSignalingClient() {
  bool changed = false;
  {
    std::lock_guard lock(core_->mutex);
    // Set under the lock before the wake-up below, so a waiting thread is sure to see it. From
    // here on setState() does nothing, which is why the final state is stored and reported by
    // hand.
    core_->exiting = true;
    core_->stopped = true;
    core_->queue.clear();
    changed = core_->state != InternetSignalingState::stopped;
    core_->state = InternetSignalingState::stopped;
  }
  core_->cv.notify_all();
  if (changed && onStateChange) onStateChange(InternetSignalingState::stopped);
  // A fetch or write under way ends first. Released from inside one of its own
  // callbacks, that thread ends by itself and calls out no more.
  for (std::thread* t : {&poller_, &sender_}) {
    // A thread that start() or send() never had to make is not joinable.
    if (!t->joinable()) continue;
    // A thread cannot join itself. The detached one keeps the core alive through its own shared
    // pointer.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

// Limiting comes before the conversion, so the product always fits the integer: 0.1 gives
// 250,000,000, 1.5 gives 1,500,000,000 and 60 gives 5,000,000,000.
std::uint64_t CloudKitSignalingClient::pollNanoseconds(double interval) {
  double seconds = interval;
  if (!(seconds >= minimumPollInterval)) seconds = minimumPollInterval;  // NaN too
  if (seconds > maximumPollInterval) seconds = maximumPollInterval;
  return static_cast<std::uint64_t>(seconds * 1'000'000'000.0);
}

std::string CloudKitSignalingClient::recordName(const UUID& hostID, bool hostSide) {
  return "tessary-" + hostID.lowercasedString() + (hostSide ? "-host" : "-client");
}

std::uint64_t CloudKitSignalingClient::pollNanoseconds() const { return core_->pollNanoseconds; }
const SignalingCredential& CloudKitSignalingClient::credential() const { return core_->credential; }
bool CloudKitSignalingClient::isHostSide() const { return core_->isHostSide(); }
CloudRecordID CloudKitSignalingClient::outgoingRecordID() const { return core_->outgoingRecordID(); }
CloudRecordID CloudKitSignalingClient::incomingRecordID() const { return core_->incomingRecordID(); }

InternetSignalingState CloudKitSignalingClient::state() const {
  std::lock_guard lock(core_->mutex);
  return core_->state;
}

void CloudKitSignalingClient::start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(core_->mutex);
    // A second start() leaves the present run and its generation alone.
    if (!core_->stopped) return;
    core_->stopped = false;
    generation = ++core_->generation;
  }
  core_->cv.notify_all();
  // Reported before the poller may report anything of the new run.
  const Cancellation cancellation(core_, generation);
  core_->setState(InternetSignalingState::connecting, &cancellation);
  {
    std::lock_guard lock(core_->mutex);
    core_->announced = generation;
    // One poller thread serves all runs: it is made once and waits between them.
    if (!poller_.joinable() && !core_->exiting) poller_ = std::thread(&Core::pollerMain, core_);
  }
  core_->cv.notify_all();
}

void CloudKitSignalingClient::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopped = true;
    // Raising the number cancels a poll or write under way even if start() follows before it next
    // checks.
    ++core_->generation;
    core_->queue.clear();
  }
  core_->cv.notify_all();
  // No Cancellation is passed, as the run being ended is already cancelled and its token would
  // suppress this report.
  core_->setState(InternetSignalingState::stopped);
}

void CloudKitSignalingClient::send(const SignalingEnvelope& envelope) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->queue.push_back(Core::Item{envelope, core_->generation});
    // The envelope the sender is writing has left the queue and does not count. With 64 waiting,
    // one more call drops the oldest.
    while (core_->queue.size() > maximumQueuedSends) {
      core_->queue.pop_front();
      ++dropped;
    }
    if (!sender_.joinable() && !core_->exiting) sender_ = std::thread(&Core::senderMain, core_);
  }
  core_->cv.notify_all();
  // Called after the lock is released: diagnose() takes the same lock, which is not recursive.
  if (dropped > 0) core_->diagnose("CloudKit send: too many envelopes waiting; the oldest was dropped.");
}

void CloudKitSignalingClient::Core::setState(InternetSignalingState newState, const Cancellation* cancellation) {
  std::unique_lock lock(mutex);
  // Checked under the same lock that guards the change, so a poll finishing after stop() cannot
  // replace stopped with connected.
  if (cancellation && cancelledLocked(cancellation->generation_)) return;
  // An unchanged state is not reported again, so a row of good polls gives a single connected
  // report.
  if (exiting || state == newState) return;
  state = newState;
  reports.push_back(newState);
  // Another thread (or this one, further up) is reporting: it reports this change too,
  // after the earlier ones, so the owner never sees an older state last.
  if (reporting) return;
  reporting = true;
  while (!reports.empty() && !exiting) {
    const InternetSignalingState next = reports.front();
    reports.pop_front();
    // The callback runs unlocked so that it may call start(), stop(), send() or state() without a
    // deadlock. A state change made inside it is only queued, and this loop reports it next.
    lock.unlock();
    try {
      if (owner->onStateChange) owner->onStateChange(next);
    } catch (...) {
      lock.lock();
      // Without this, one throwing callback would silence all later reports. Changes still queued
      // leave with the next one.
      reporting = false;
      throw;
    }
    lock.lock();
  }
  reporting = false;
}

void CloudKitSignalingClient::Core::diagnose(const std::string& text) {
  if (auto* o = liveOwner(); o && o->onDiagnostic) o->onDiagnostic(text);
}

// ---- poller

void CloudKitSignalingClient::Core::pollerMain(std::shared_ptr<Core> core) {
  nameThread("cloudkit-poll");
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(core->mutex);
      core->cv.wait(lock, [&] { return core->exiting || (!core->stopped && core->announced == core->generation); });
      if (core->exiting) return;
      // Read under the lock that proved the condition, so this is exactly the run that was
      // announced.
      generation = core->generation;
    }
    core->runGeneration(generation);
  }
}

// One run from start() to stop() or release.
void CloudKitSignalingClient::Core::runGeneration(std::uint64_t generation) {
  const Cancellation cancellation(shared_from_this(), generation);
  // A failed setup does not end the run: polling begins anyway, and the first good poll reports
  // connected.
  const std::chrono::nanoseconds first = setUp(cancellation);
  if (first.count() > 0) sleeper(first, cancellation);
  while (!cancellation.isCancelled()) {
    const std::chrono::nanoseconds pause = pollStep(cancellation);
    sleeper(pause, cancellation);
  }
}

// Returns the pause before the first poll, zero unless the failure asks for one. A thrown error
// and an unfit account status both end up in `failure` and are handled in one place, so an unfit
// status gives two diagnostics: its own text, then the setup failure.
std::chrono::nanoseconds CloudKitSignalingClient::Core::setUp(const Cancellation& cancellation) {
  std::exception_ptr failure;
  try {
    if (!container) fail(CloudSignalingError::iCloudUnavailable);
    const CloudAccountStatus status = container->accountStatus();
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

// Returns the pause before the next poll. With an interval of 2 s, a retry-after of 1 s still
// gives 2 s and one of 30 s gives 30 s. After cancellation the result is zero, as the loop is
// about to end.
std::chrono::nanoseconds CloudKitSignalingClient::Core::pollStep(const Cancellation& cancellation) {
  const std::chrono::nanoseconds interval{static_cast<std::int64_t>(pollNanoseconds)};
  try {
    pollOnce(cancellation);
    // This also brings the state back to connected after a failed setup or send.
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

void CloudKitSignalingClient::Core::pollOnce(const Cancellation& cancellation) {
  if (!database) fail(CloudSignalingError::iCloudUnavailable);
  std::optional<CloudRecord> record;
  try {
    record = database->fetchRecord(incomingRecordID());
  } catch (const CloudDatabaseError& e) {
    // Counts as a good poll, so the state still becomes connected.
    if (e.value() == CloudErrorCode::unknownItem) return;  // the peer has written nothing yet
    throw;
  }
  // A record of the wrong type fails the whole poll, while a single bad item below is only
  // skipped.
  if (record->recordType() != recordType) fail(CloudSignalingError::malformedRecord);
  // The writer leaves items in its record until they expire or are pushed out, so each poll meets
  // old ones again. The replay guard keeps them from being delivered twice.
  for (const Bytes& item : decodeMailbox(*record)) {
    std::optional<SignalingEnvelope> envelope;
    try {
      envelope = codec.open(item, clock.now());
    } catch (const std::exception&) {
      continue;  // expired, another host's, another key's or damaged
    }
    if (envelope->senderDeviceID == credential.deviceID) continue;
    // Checked before accept() because the replay memory outlives the run: an envelope noted there
    // after stop() would be refused in the next run.
    if (cancellation.isCancelled()) return;
    try {
      replayGuard.accept(*envelope);
    } catch (const Error<SignalingError>&) {
      continue;  // met on an earlier poll
    }
    if (cancellation.isCancelled()) return;
    auto* o = liveOwner();
    if (!o) return;
    // If the callback throws, the poll counts as failed. The items after this one wait for the
    // next poll, but this one is already noted as seen.
    if (o->onEnvelope) o->onEnvelope(*envelope);
  }
}

// For the sender, an empty result means that the next write replaces an unreadable value with a
// fresh list.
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

void CloudKitSignalingClient::Core::senderMain(std::shared_ptr<Core> core) {
  nameThread("cloudkit-send");
  for (;;) {
    std::optional<Item> item;
    {
      std::unique_lock lock(core->mutex);
      // `stopped` need not be tested, because stop() empties the queue and send() adds nothing
      // while stopped.
      core->cv.wait(lock, [&] { return core->exiting || !core->queue.empty(); });
      if (core->exiting) return;
      // The item is taken out under the lock but written without it, so send() never waits for the
      // network.
      item = std::move(core->queue.front());
      core->queue.pop_front();
      if (core->cancelledLocked(item->generation)) continue;
    }
    core->sendStep(item->envelope, Cancellation(core, item->generation));
  }
}

// A failed envelope is not queued again; the sender moves on to the next. A good write reports no
// state, so reconnecting lasts until a poll succeeds.
void CloudKitSignalingClient::Core::sendStep(const SignalingEnvelope& envelope, const Cancellation& cancellation) {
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

void CloudKitSignalingClient::Core::write(const SignalingEnvelope& envelope, const Cancellation& cancellation) {
  // Sealed once for all attempts. If a save went through but its reply was lost, the next attempt
  // finds the same bytes in the record and does not add them twice.
  const Bytes sealed = codec.seal(envelope);  // invalid envelopes never reach the service
  // At most three attempts, with pauses of 150 ms and 300 ms between them; the third failure is
  // thrown to sendStep().
  for (int attempt = 0;; ++attempt) {
    try {
      writeAttempt(sealed);
      return;
    } catch (const CloudDatabaseError& e) {
      // The cached copy may be what the service refused, so the next attempt fetches the record
      // afresh.
      outgoingRecord.reset();
      if (!e.isRetryableWriteFailure() || attempt + 1 >= maximumWriteAttempts) throw;
    } catch (...) {
      outgoingRecord.reset();
      throw;
    }
    // Cut short by stop(), the pause still ends in the next attempt.
    sleeper(std::chrono::duration_cast<std::chrono::nanoseconds>(retryStep * (attempt + 1)), cancellation);
  }
}

// Reads the mailbox, drops what no longer opens, adds the new item, trims from the old end and
// saves the whole list again.
void CloudKitSignalingClient::Core::writeAttempt(const Bytes& sealed) {
  if (!database) fail(CloudSignalingError::iCloudUnavailable);
  CloudRecord record = outgoingRecord ? *outgoingRecord : loadOrCreateRecord(outgoingRecordID());

  // Keep what still opens: expired, foreign and damaged items leave here.
  std::vector<Bytes> items;
  for (Bytes& item : decodeMailbox(record)) {
    try {
      // Only whether open() throws matters here; the envelope it returns is not used.
      codec.open(item, clock.now());
    } catch (const std::exception&) {
      continue;
    }
    items.push_back(std::move(item));
  }
  if (std::find(items.begin(), items.end(), sealed) == items.end()) items.push_back(sealed);
  // 65 items give first = 1, so the oldest goes. The loop then drops further old items until the
  // text fits, but leaves at least one.
  std::size_t first = items.size() > maximumItems ? items.size() - maximumItems : 0;
  while (mailboxJSONLength(items, first) > maximumMailboxBytes && items.size() - first >= 2) ++first;
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
  Bytes json = ProtocolCoding::encode(items);
  // A lone item can still be too long: 599,997 bytes make exactly 800,000 characters of JSON, and
  // one byte more makes 800,004. This error is not retried.
  if (json.size() > maximumMailboxBytes) fail(CloudSignalingError::malformedRecord);

  record.setValue("mailbox", std::move(json));
  record.setValue("updatedAt", clock.now());
  const CloudRecordID id = record.recordID();
  CloudModifyResult result = database->modifyRecords({record}, {}, CloudSavePolicy::changedKeys, false);
  // The outcome is given per record, so a call that returns has not necessarily saved anything. A
  // missing entry counts as a failure too.
  auto it = result.saveResults.find(id);
  if (it == result.saveResults.end()) fail(CloudSignalingError::malformedRecord);
  // Thrown so that write() can decide whether to try again.
  if (auto* error = std::get_if<CloudDatabaseError>(&it->second)) throw *error;
  // Kept so that the next write needs no fetch.
  outgoingRecord = std::get<CloudRecord>(std::move(it->second));
}

CloudRecord CloudKitSignalingClient::Core::loadOrCreateRecord(const CloudRecordID& id) {
  try {
    return database->fetchRecord(id);
  } catch (const CloudDatabaseError& e) {
    // Other errors must pass on. Taking a network failure for a missing record would start an
    // empty mailbox and lose the items already stored.
    if (e.value() != CloudErrorCode::unknownItem) throw;
  }
  // Exists only locally until writeAttempt() saves it.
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
  // Reached only by a value outside the cases above.
  return "iCloud account status is unavailable.";
}

namespace {

// The retry-after interval raised to whole seconds; none when absent, not finite or
// too large for a signed 64-bit count.
std::optional<long long> wholeRetryAfterSeconds(const std::exception& failure) {
  const auto* error = dynamic_cast<const CloudDatabaseError*>(&failure);
  if (!error || !error->retryAfterSeconds()) return std::nullopt;
  // Rounded up so that the wait is never shorter than asked: 1.2 becomes 2.
  const double seconds = std::ceil(*error->retryAfterSeconds());
  // The bounds lie just inside the signed 64-bit range, about 9.22e18, beyond which the cast would
  // be undefined.
  if (!std::isfinite(seconds) || seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
  return static_cast<long long>(seconds);
}

}  // namespace

std::optional<std::chrono::nanoseconds> CloudKitSignalingClient::retryAfterPause(const std::exception& failure) {
  const auto seconds = wholeRetryAfterSeconds(failure);
  // Zero and negative values count as no request, and the caller's own default applies.
  if (!seconds || *seconds <= 0) return std::nullopt;
  // 0.3 has become 1 s by now, and 7200 is cut to 3600 s. The cap also keeps the nanosecond
  // product well within 64 bits.
  const double bounded = std::min(static_cast<double>(*seconds), maximumRetryAfter);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(bounded * 1e9)};
}

std::string CloudKitSignalingClient::describe(const std::exception& failure, std::string_view operation) {
  std::string text(operation);
  if (const auto* error = dynamic_cast<const CloudDatabaseError*>(&failure)) {
    // A retry-after of 1.2 adds "Retrying in 2 seconds." after the code's name.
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
