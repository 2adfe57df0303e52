/*
 * Runs one WebRTC session over an abstract stack: it creates the connection, exchanges offer and
 * answer, admits remote candidates, carries data channel messages and the screen track, reads
 * statistics and shuts everything down. Operations from the owner and events from the stack meet
 * here on different threads, so the session state, channels, tracks and timer slot are kept under
 * lock_. Results go back through the callback members, most of them by way of deliver and its
 * serial queue, the rest directly, and both ways pass the gate in invokeCallback. A session must
 * be built by make, which attaches the observer before it creates the role's media. Remote
 * candidates are accepted once a description has been applied, and close is final because it sets
 * closed_.
 */
#include "TessaryCore/internet/WebRTCPeerTransport.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"
#include "TessaryCore/internet/WebRTCRemoteCandidateCheck.hpp"
#include "TessaryCore/internet/WebRTCVideoRatePolicy.hpp"

namespace tessary {

namespace {

constexpr std::string_view kNoScreenReceiver = "The iPhone offer did not contain a screen receiver";
constexpr std::string_view kNoRemoteReceiver = "Could not create the remote screen receiver";
// Stands in when the stack hands over neither a description nor an error text.
constexpr std::string_view kMissingDescription = "Missing session description";
constexpr std::string_view kTooManyMediaSections = "The session description has more media sections than a phone sends";

// An unknown label gives nothing, and the callers then ignore that channel, so a peer cannot add
// kinds of its own.
std::optional<WebRTCChannelKind> kindOfLabel(const std::string& label) {
  return enumFromRawValue<WebRTCChannelKind>(label);
}

// Sizes are compared first because this form of std::equal reads as many characters from b as a
// has. The casts matter too: tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// No default case, so a compiler can warn when the enum gains a value; other breaks out to the
// shared "unknown".
const char* word(WebRTCStackIceConnectionState s) {
  switch (s) {
    case WebRTCStackIceConnectionState::newState: return "new";
    case WebRTCStackIceConnectionState::checking: return "checking";
    case WebRTCStackIceConnectionState::connected: return "connected";
    case WebRTCStackIceConnectionState::completed: return "completed";
    case WebRTCStackIceConnectionState::failed: return "failed";
    case WebRTCStackIceConnectionState::disconnected: return "disconnected";
    case WebRTCStackIceConnectionState::closed: return "closed";
    case WebRTCStackIceConnectionState::other: break;
  }
  return "unknown";
}

const char* word(WebRTCStackIceGatheringState s) {
  switch (s) {
    case WebRTCStackIceGatheringState::newState: return "new";
    case WebRTCStackIceGatheringState::gathering: return "gathering";
    case WebRTCStackIceGatheringState::complete: return "complete";
    case WebRTCStackIceGatheringState::other: break;
  }
  return "unknown";
}

// The result points into the report, so it must not outlive it. With duplicate ids the first entry
// wins, and an id that matches nothing gives null.
const WebRTCStatisticsEntry* entryWithID(const WebRTCStatisticsReport& report, const std::string& id) {
  for (const auto& entry : report)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Reads a counter from statistics of unknown shape without failing: a missing key, a non-number or
// a negative value reads as 0, and a fraction is cut off. So -3 gives 0 and 12.7 gives 12.
std::uint64_t unsignedValue(std::string_view key, const Json& values) {
  if (!values.is_object()) return 0;
  auto it = values.find(std::string(key));
  if (it == values.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  double d = it->get<double>();
  // Written as a negation so that NaN, which compares false with everything, also ends up as 0.
  if (!(d > 0)) return 0;
  // The bound is 2^64 as a double. Casting a double this large or larger to a 64-bit integer is
  // undefined, so it is clamped first; 1e20 gives the maximum.
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// Accepts a number as well as a true boolean, since a flag may arrive as 1 or 0; strings read as
// false.
bool booleanValue(std::string_view key, const Json& values) {
  if (!values.is_object()) return false;
  auto it = values.find(std::string(key));
  if (it == values.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// Tests before adding, so the sum cannot wrap: with a at the maximum less 1 and b = 5 the result
// is the maximum, not 3. A wrapped total would make the busiest candidate pair look idle.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::shared_ptr<WebRTCPeerTransport> WebRTCPeerTransport::make(WebRTCPeerRole role,
                                                               const ICEConfigurationPayload& iceConfiguration,
                                                               std::shared_ptr<WebRTCStack> stack, Timing timing,
                                                               const Clock& clock) {
  if (!stack) throw Error<WebRTCTransportError>(WebRTCTransportError::peerConnectionCreationFailed);
  auto transport = std::make_shared<WebRTCPeerTransport>(Private{}, role, stack, timing, clock);
  WebRTCStackConfiguration configuration;
  configuration.iceServers = iceConfiguration.servers;
  transport->peerConnection_ = stack->createPeerConnection(configuration);
  if (!transport->peerConnection_)
    throw Error<WebRTCTransportError>(WebRTCTransportError::peerConnectionCreationFailed);
  // Possible only here and not in the constructor, because weak_from_this needs a shared_ptr that
  // already owns the object. It comes before the channels and receiver are made, so events they
  // cause find an observer.
  transport->peerConnection_->setObserver(transport->weak_from_this());
  if (role == WebRTCPeerRole::host) {
    transport->makeScreenTrack();
  } else {
    transport->makeDataChannels();
    transport->makeScreenReceiver();
  }
  // Owners get a pointer of their own: its last release shuts the callbacks on the
  // releasing thread, while tasks in flight may still hold the transport itself.
  auto* raw = transport.get();
  // There are two ownership groups. The deleter holds the inner pointer, and weak_from_this keeps
  // referring to that inner group, so a task that locks its weak pointer does not count as an
  // owner. When the last outer pointer goes, the gate shuts first and then the inner reference is
  // dropped; the object itself dies when the last running task lets go too.
  return std::shared_ptr<WebRTCPeerTransport>(raw, [transport = std::move(transport)](WebRTCPeerTransport* t) mutable {
    t->shutCallbacks();
    transport.reset();
  });
}

WebRTCPeerTransport::WebRTCPeerTransport(Private, WebRTCPeerRole role, std::shared_ptr<WebRTCStack> stack,
                                         Timing timing, const Clock& clock)
    : role_(role),
      stack_(std::move(stack)),
      timing_(timing),
      clock_(clock),
      callbackQueue_(std::make_shared<SerialQueue>(std::string(callbackQueueLabel))),
      reassembler_(clock) {}

// The connection is null when make failed to create it. When a later step of make throws, this is
// what closes the connection already opened.
WebRTCPeerTransport::~WebRTCPeerTransport() {
  stopMetricsTimer();
  if (peerConnection_) peerConnection_->close();
}

WebRTCTransportState WebRTCPeerTransport::currentState() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool WebRTCPeerTransport::isStatisticsTimerRunning() const {
  std::lock_guard guard(lock_);
  return metricsTimer_ != nullptr;
}

// Queues the task with a weak pointer, so waiting work does not keep the transport alive and is
// dropped once it is gone. The gate is checked when the task runs, not when it is queued, so tasks
// still waiting when the owners let go do nothing.
void WebRTCPeerTransport::deliver(std::function<void(WebRTCPeerTransport&)> task) {
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  callbackQueue_->async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) self->invokeCallback([&] { task(*self); });
  });
}

// Calls straight through on the current thread instead of queueing, so it is not ordered against
// what deliver sends.
void WebRTCPeerTransport::reportLocalDescription(WebRTCLocalDescriptionResult result) {
  invokeCallback([&] {
    if (onLocalDescription) onLocalDescription(std::move(result));
  });
}

// Enters the current thread in callbackThreads_ under the same mutex that checks the gate, so
// shutCallbacks either sees this call or stops it. The callback itself runs without the mutex and
// may therefore call back into the transport, or even release it.
bool WebRTCPeerTransport::invokeCallback(const std::function<void()>& callback) {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard guard(callbackMutex_);
    if (!callbacksOpen_) return false;
    callbackThreads_.push_back(me);
  }
  // Takes the thread off the list even if the callback throws; otherwise shutCallbacks would wait
  // forever. Nested callbacks enter the same id more than once, and each exit erases one entry.
  struct Leave {
    WebRTCPeerTransport& t;
    std::thread::id me;
    ~Leave() {
      std::lock_guard guard(t.callbackMutex_);
      t.callbackThreads_.erase(std::find(t.callbackThreads_.begin(), t.callbackThreads_.end(), me));
      t.callbackDone_.notify_all();
    }
  } leave{*this, me};
  callback();
  return true;
}

// Returns once no other thread is inside a callback. With callbackThreads_ holding A and B and the
// release happening on A, it waits for B to leave and ignores A, since waiting for itself would
// deadlock.
void WebRTCPeerTransport::shutCallbacks() {
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(callbackMutex_);
  callbacksOpen_ = false;
  // A callback letting go of the transport is itself still running on this thread.
  callbackDone_.wait(guard, [&] {
    return std::all_of(callbackThreads_.begin(), callbackThreads_.end(), [&](auto id) { return id == me; });
  });
}

// --- construction

void WebRTCPeerTransport::makeScreenTrack() {
  auto source = stack_->createScreenVideoSource();
  // Without a source the host still connects; attachScreenTrackToOffer and pushVideoFrame then
  // find no track and do nothing.
  if (!source) return;
  source->adaptOutputFormat(maximumVideoWidth, maximumVideoHeight, maximumFramesPerSecond);
  auto track = stack_->createVideoTrack(source, std::string(screenTrackID));
  std::lock_guard guard(lock_);
  localVideoSource_ = std::move(source);
  localVideoTrack_ = std::move(track);
}

// Must run before the offer is created, so that the offer describes the channels. Labels are the
// raw values of the kinds, which kindOfLabel turns back into kinds when the other side receives
// them.
void WebRTCPeerTransport::makeDataChannels() {
  const std::pair<WebRTCChannelKind, WebRTCStackDataChannelOptions> specs[] = {
      {WebRTCChannelKind::control, {true, std::nullopt}},
      {WebRTCChannelKind::video, {true, 0}},
      {WebRTCChannelKind::realtimeInput, {false, 0}},
  };
  // Collected locally and published together under the lock, so a failure on the second or third
  // channel leaves no partly filled set of slots.
  std::shared_ptr<WebRTCStackDataChannel> made[3];
  for (int i = 0; i < 3; ++i) {
    made[i] = peerConnection_->createDataChannel(std::string(rawValue(specs[i].first)), specs[i].second);
    if (!made[i]) throw Error<WebRTCTransportError>(WebRTCTransportError::dataChannelCreationFailed);
  }
  std::lock_guard guard(lock_);
  controlChannel_ = made[0];
  videoChannel_ = made[1];
  realtimeInputChannel_ = made[2];
}

// Asks for video without sending any, and puts a video section into the offer. The host looks for
// that section in attachScreenTrackToOffer and fails without it.
void WebRTCPeerTransport::makeScreenReceiver() {
  auto transceiver = peerConnection_->addTransceiver(WebRTCStackMediaType::video, WebRTCStackDirection::recvOnly,
                                                     {std::string(screenTrackID)});
  if (!transceiver) throw operationFailedError(std::string(kNoRemoteReceiver));
  preferH264(transceiver);
}

// Moves the H264 entries to the front and keeps the relative order within both groups: VP8, H264,
// VP9 becomes H264, VP8, VP9. The other codecs stay in the list so that negotiation can still fall
// back on them.
void WebRTCPeerTransport::preferH264(const std::shared_ptr<WebRTCStackTransceiver>& transceiver) {
  auto codecs = stack_->rtpSenderCapabilities(WebRTCStackMediaType::video);
  std::vector<WebRTCStackCodec> ordered;
  for (const auto& c : codecs)
    if (equalsIgnoringCase(c.mimeType, "video/H264")) ordered.push_back(c);
  // Without H264 there is nothing to prefer, so the stack's own order is left alone.
  if (ordered.empty()) return;
  for (const auto& c : codecs)
    if (!equalsIgnoringCase(c.mimeType, "video/H264")) ordered.push_back(c);
  (void)transceiver->setCodecPreferences(ordered);  // a refusal keeps the stack's order
}

// --- offer and answer

void WebRTCPeerTransport::createOffer() {
  // Also reached through restartIce, so a session that was connected reports connecting again
  // while it renegotiates.
  updateState(WebRTCTransportState::connecting);
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  peerConnection_->createOffer([weak](std::optional<WebRTCStackSessionDescription> d, WebRTCStackError e) {
    if (auto self = weak.lock()) self->handleCreatedDescription(std::move(d), std::move(e));
  });
}

// The order matters: the restart marks the connection so that the offer created next carries new
// ICE credentials. That offer has to reach the peer through onLocalDescription like the first one.
void WebRTCPeerTransport::restartIce() {
  peerConnection_->restartIce();
  createOffer();
}

void WebRTCPeerTransport::createAnswer() {
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  peerConnection_->createAnswer([weak](std::optional<WebRTCStackSessionDescription> d, WebRTCStackError e) {
    if (auto self = weak.lock()) self->handleCreatedDescription(std::move(d), std::move(e));
  });
}

// Shared end of createOffer and createAnswer. The description is applied locally first and
// reported afterwards, so the owner does not send the peer one that the stack refused.
void WebRTCPeerTransport::handleCreatedDescription(std::optional<WebRTCStackSessionDescription> description,
                                                   WebRTCStackError error) {
  if (!description) {
    reportLocalDescription(operationFailedError(error ? *error : std::string(kMissingDescription)));
    return;
  }
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  auto kind = description->type == WebRTCStackSessionDescription::Type::offer ? WebRTCSessionDescriptionPayload::Kind::offer
                                                                              : WebRTCSessionDescriptionPayload::Kind::answer;
  auto sdp = description->sdp;
  peerConnection_->setLocalDescription(*description, [weak, kind, sdp](WebRTCStackError e) {
    auto self = weak.lock();
    if (!self) return;
    if (e) {
      self->reportLocalDescription(operationFailedError(*e));
      return;
    }
    {
      // Stored before the report, so a candidate that the owner adds from inside
      // onLocalDescription already finds the sections.
      std::lock_guard guard(self->lock_);
      self->localMediaSections_ = remotecandidate::mediaSections(sdp);
    }
    // Building the payload can throw even though the stack accepted the text; the owner then gets
    // the failure through the same callback.
    try {
      self->reportLocalDescription(WebRTCSessionDescriptionPayload::make(kind, sdp));
    } catch (const Error<WebRTCTransportError>& failure) {
      self->reportLocalDescription(failure);
    }
  });
}

// Applies the peer's offer or answer. For an offer it goes on to attach the screen and create an
// answer, which arrives later through onLocalDescription. A failure to apply is reported both
// there and through the completion.
void WebRTCPeerTransport::applyRemoteDescription(const WebRTCSessionDescriptionPayload& payload,
                                                 WebRTCTransportCompletion completion) {
  const bool isOffer = payload.kind == WebRTCSessionDescriptionPayload::Kind::offer;
  // Every media section costs the stack a transport of its own (sockets, threads): more
  // than the phone's own two never reach it.
  if (remotecandidate::mediaSections(payload.sdp).size() > maximumRemoteMediaSections) {
    // Refused on the calling thread with the stack untouched: two sections pass, three do not.
    // Sections remembered from an earlier description stay as they were.
    auto failure = operationFailedError(std::string(kTooManyMediaSections));
    reportLocalDescription(failure);
    if (completion) invokeCallback([&] { completion(failure); });
    return;
  }
  WebRTCStackSessionDescription description{
      isOffer ? WebRTCStackSessionDescription::Type::offer : WebRTCStackSessionDescription::Type::answer, payload.sdp};
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  auto sdp = payload.sdp;
  peerConnection_->setRemoteDescription(description, [weak, isOffer, sdp, completion](WebRTCStackError e) {
    auto self = weak.lock();
    if (!self) return;
    if (e) {
      auto failure = operationFailedError(*e);
      self->reportLocalDescription(failure);
      if (completion) self->invokeCallback([&] { completion(failure); });
      return;
    }
    {
      // Recorded only after the stack has accepted the description, so addRemoteCandidate checks
      // against sections that are really in use.
      std::lock_guard guard(self->lock_);
      self->remoteMediaSections_ = remotecandidate::mediaSections(sdp);
    }
    // Success means that the remote description was applied. For an offer the answer does not
    // exist yet at this point, and a later failure reaches onLocalDescription instead.
    if (completion) self->invokeCallback([&] { completion(std::nullopt); });
    // An answer ends the exchange; only an offer needs the steps below.
    if (!isOffer) return;
    try {
      // Has to precede createAnswer, because the answer describes the track and direction set
      // here.
      self->attachScreenTrackToOffer();
    } catch (const Error<WebRTCTransportError>& failure) {
      self->reportLocalDescription(operationFailedError(failure.description()));
      return;
    }
    self->createAnswer();
  });
}

void WebRTCPeerTransport::attachScreenTrackToOffer() {
  if (role_ != WebRTCPeerRole::host) return;
  std::shared_ptr<WebRTCStackVideoTrack> track;
  {
    std::lock_guard guard(lock_);
    track = localVideoTrack_;
  }
  // No track is not an error: the answer goes out without a screen, and the data channels can
  // still work.
  if (!track) return;
  std::shared_ptr<WebRTCStackTransceiver> transceiver;
  // The first video transceiver is taken, the same choice that applyVideoRatePolicy makes, so the
  // cap lands on the sender that carries the screen.
  for (const auto& t : peerConnection_->transceivers())
    if (t && t->mediaType() == WebRTCStackMediaType::video) {
      transceiver = t;
      break;
    }
  if (!transceiver) throw operationFailedError(std::string(kNoScreenReceiver));
  if (auto sender = transceiver->sender()) {
    sender->setTrack(track);
    sender->setStreamIDs({std::string(screenTrackID)});
  }
  // The phone offers to receive only, so the host's matching direction is to send only.
  if (auto error = transceiver->setDirection(WebRTCStackDirection::sendOnly)) throw operationFailedError(*error);
  preferH264(transceiver);
  // No route is known before the first statistics, so sending starts with the cap for an unknown
  // route. handleStatisticsReport replaces it once a candidate pair has been measured.
  applyVideoRatePolicy(WebRTCConnectionRoute::unknown);
}

// --- candidates

bool WebRTCPeerTransport::isAcceptableRemoteCandidate(const WebRTCIceCandidatePayload& payload) {
  try {
    (void)payload.validated();
  } catch (const Error<WebRTCTransportError>&) {
    return false;
  }
  return remotecandidate::isWellFormedCandidateLine(payload.sdp);
}

// Checks the line, then finds the media section it belongs to, then passes it on. A refusal here
// and an error from the stack both move the session to failed. A refusal completes on the calling
// thread, other results when the stack answers.
void WebRTCPeerTransport::addRemoteCandidate(const WebRTCIceCandidatePayload& payload,
                                             WebRTCTransportCompletion completion) {
  std::optional<int> mediaLineIndex;
  std::string refusal;
  if (!isAcceptableRemoteCandidate(payload)) {
    refusal = "The ICE candidate is malformed";
  } else {
    std::lock_guard guard(lock_);
    // Under bundle both descriptions hold the same sections; the remote one is the peer's word.
    const auto& sections = remoteMediaSections_.empty() ? localMediaSections_ : remoteMediaSections_;
    // Nothing is buffered here: a candidate that comes before either description has been applied
    // is refused, so callers must keep that order.
    if (sections.empty()) {
      refusal = "The ICE candidate arrived before a session description";
    } else {
      mediaLineIndex = remotecandidate::mediaLineIndexFor(sections, payload.mediaStreamID, payload.mediaLineIndex);
      if (!mediaLineIndex) refusal = "The ICE candidate names no media section of the session";
    }
  }
  if (!mediaLineIndex) {
    // Outside the block that holds lock_, because updateState takes the same non-recursive mutex.
    // The completion also runs unlocked, so it may call the transport.
    updateState(WebRTCTransportState::failed);
    if (completion) invokeCallback([&] { completion(operationFailedError(refusal)); });
    return;
  }
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  // The index passed on is the one worked out from the known sections, not the number the peer
  // sent.
  peerConnection_->addIceCandidate(remotecandidate::candidateAttribute(payload.sdp), *mediaLineIndex,
                                   payload.mediaStreamID, [weak, completion](WebRTCStackError e) {
                                     auto self = weak.lock();
                                     if (!self) return;  // its owners are gone
                                     if (e) {
                                       self->updateState(WebRTCTransportState::failed);
                                       if (completion) self->invokeCallback([&] { completion(operationFailedError(*e)); });
                                       return;
                                     }
                                     if (completion) self->invokeCallback([&] { completion(std::nullopt); });
                                   });
}

void WebRTCPeerTransport::recordRemoteCandidate(const WebRTCIceCandidatePayload& payload) {
  recordCandidate(payload.sdp, "remote");
}

std::optional<std::string> WebRTCPeerTransport::candidateSummary(std::string_view line) {
  return WebRTCIceCandidatePayload::candidateSummary(line);
}

// Keeps a set of summaries for each side and reports the whole list every time, so the latest
// diagnostic line is complete by itself. After "b" and then "a" it ends in "a, b"; a repeated
// summary adds nothing to the list but is still reported.
void WebRTCPeerTransport::recordCandidate(std::string_view line, std::string_view origin) {
  auto summary = candidateSummary(line);
  if (!summary) return;
  std::string joined;
  {
    std::lock_guard guard(lock_);
    // Any origin other than "local" counts as remote.
    auto& set = origin == "local" ? localCandidateSummaries_ : remoteCandidateSummaries_;
    set.insert(*summary);
    for (const auto& s : set) {  // std::set: ascending order
      if (!joined.empty()) joined += ", ";
      joined += s;
    }
  }
  invokeCallback([&] {
    if (onDiagnostic) onDiagnostic("ICE " + std::string(origin) + ": " + joined);
  });
}

void WebRTCPeerTransport::iceCandidateGenerated(std::string line, std::optional<std::string> mediaStreamID,
                                                int mediaLineIndex) {
  // Recorded before the payload is built, so a candidate dropped below can still show up in the
  // diagnostics.
  recordCandidate(line, "local");
  try {
    auto payload = WebRTCIceCandidatePayload::make(std::move(line), std::move(mediaStreamID), mediaLineIndex);
    deliver([payload](WebRTCPeerTransport& self) {
      if (self.onLocalCandidate) self.onLocalCandidate(payload);
    });
  } catch (const Error<WebRTCTransportError>&) {
    // dropped without a word
  }
}

// --- state

void WebRTCPeerTransport::updateState(WebRTCTransportState state) {
  {
    std::lock_guard guard(lock_);
    // Repeated states are swallowed, so owners see changes and not every event. When the stack's
    // closed event and close() both arrive, onStateChange hears of it once.
    if (state_ == state) return;
    state_ = state;
  }
  deliver([state](WebRTCPeerTransport& self) {
    if (self.onStateChange) self.onStateChange(state);
  });
}

// Turns the stack's state into the session's. Losing the connection does not stop the statistics
// timer; collectStatistics skips its readings until the state is connected again.
void WebRTCPeerTransport::connectionStateChanged(WebRTCStackConnectionState state) {
  switch (state) {
    case WebRTCStackConnectionState::newState: updateState(WebRTCTransportState::idle); return;
    case WebRTCStackConnectionState::connecting: updateState(WebRTCTransportState::connecting); return;
    case WebRTCStackConnectionState::connected: {
      bool controlOpen;
      {
        std::lock_guard guard(lock_);
        controlOpen = controlChannel_ && controlChannel_->isOpen();
      }
      // A connection without an open control channel is of no use to the owner yet, so it stays at
      // connecting. If the channel opens later, dataChannelStateChanged makes the move to
      // connected.
      if (controlOpen) {
        updateState(WebRTCTransportState::connected);
        startMetricsTimer();
      } else {
        updateState(WebRTCTransportState::connecting);
      }
      return;
    }
    case WebRTCStackConnectionState::disconnected: updateState(WebRTCTransportState::disconnected); return;
    case WebRTCStackConnectionState::failed: updateState(WebRTCTransportState::failed); return;
    case WebRTCStackConnectionState::closed: updateState(WebRTCTransportState::closed); return;
    case WebRTCStackConnectionState::other: break;
  }
  // A state that this code does not know is treated as a failure, not ignored.
  updateState(WebRTCTransportState::failed);
}

void WebRTCPeerTransport::iceConnectionStateChanged(WebRTCStackIceConnectionState state) {
  invokeCallback([&] {
    if (onDiagnostic) onDiagnostic(std::string("ICE connection: ") + word(state));
  });
}

void WebRTCPeerTransport::iceGatheringStateChanged(WebRTCStackIceGatheringState state) {
  invokeCallback([&] {
    if (onDiagnostic) onDiagnostic(std::string("ICE gathering: ") + word(state));
  });
}

// --- data channels

std::shared_ptr<WebRTCStackDataChannel>* WebRTCPeerTransport::channelSlot(WebRTCChannelKind kind) {
  // Hands out the address of a guarded member, so callers must hold lock_ for as long as they use
  // the pointer.
  switch (kind) {
    case WebRTCChannelKind::control: return &controlChannel_;
    case WebRTCChannelKind::video: return &videoChannel_;
    case WebRTCChannelKind::realtimeInput: return &realtimeInputChannel_;
  }
  return nullptr;
}

// Adopts a channel the peer created. A later channel with the same label takes over the slot.
void WebRTCPeerTransport::dataChannelOpened(std::shared_ptr<WebRTCStackDataChannel> channel) {
  if (!channel) return;
  auto kind = kindOfLabel(channel->label());
  if (!kind) return;
  {
    std::lock_guard guard(lock_);
    // Checked under the lock that close() uses to set the flag, so a channel is either stored in
    // time to be closed there or closed right here.
    if (!closed_) {
      *channelSlot(*kind) = channel;
      return;
    }
  }
  channel->close();  // arrived after close()
}

void WebRTCPeerTransport::dataChannelStateChanged(const std::shared_ptr<WebRTCStackDataChannel>& channel) {
  if (!channel) return;
  if (!channel->isOpen()) {
    // The control channel closing ends the session: the peer has gone, or let it go.
    {
      std::lock_guard guard(lock_);
      // Other channels closing, a control channel that has since been replaced, and closures
      // caused by our own close() do not end the session. Neither does a control channel closing
      // before the session was connected.
      if (closed_ || channel != controlChannel_ || state_ != WebRTCTransportState::connected) return;
    }
    stopMetricsTimer();
    updateState(WebRTCTransportState::closed);
    return;
  }
  // If the channel opens first, nothing happens yet; connectionStateChanged finds it open when the
  // connection follows. The two events can therefore come in either order.
  if (peerConnection_->connectionState() != WebRTCStackConnectionState::connected) return;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
  }
  updateState(WebRTCTransportState::connected);
  startMetricsTimer();
}

// Runs on the stack's thread. Fragments are collected per kind, and only a finished message is
// queued for onData.
void WebRTCPeerTransport::dataChannelMessage(const std::shared_ptr<WebRTCStackDataChannel>& channel, Bytes message) {
  if (!channel) return;
  auto kind = kindOfLabel(channel->label());
  if (!kind) return;
  auto whole = reassembler_.reassemble(std::move(message), *kind);
  // Nothing to deliver yet, for example while more fragments are still to come.
  if (!whole) return;
  auto k = *kind;
  deliver([k, data = std::move(*whole)](WebRTCPeerTransport& self) mutable {
    if (self.onData) self.onData(k, std::move(data));
  });
}

// Cuts the message into fragments and hands them to the channel one by one, on the calling thread.
bool WebRTCPeerTransport::send(const Bytes& message, WebRTCChannelKind kind) {
  std::shared_ptr<WebRTCStackDataChannel> channel;
  {
    std::lock_guard guard(lock_);
    // The copied pointer keeps the channel alive while the fragments go out, even if close()
    // empties the slot meanwhile. Sending happens without lock_, so a slow send does not hold up
    // state changes.
    channel = *channelSlot(kind);
    if (!channel || !channel->isOpen()) throw channelUnavailableError(kind);
  }
  return WebRTCMessageFragmenter::forEachFragment(message, [&](Bytes piece) { return channel->send(piece); });
}

// --- video

void WebRTCPeerTransport::pushVideoFrame(PixelBufferRef frame, std::int64_t timestampNs) {
  if (role_ != WebRTCPeerRole::host || !frame) return;
  std::shared_ptr<WebRTCStackVideoSource> source;
  {
    std::lock_guard guard(lock_);
    // Frames are dropped, not stored, while the session is not connected, so no stale picture is
    // sent after a reconnect.
    if (state_ != WebRTCTransportState::connected || !localVideoTrack_) return;
    source = localVideoSource_;
  }
  if (source) source->capturedFrame(std::move(frame), timestampNs);
}

void WebRTCPeerTransport::requestKeyFrame() {
  if (role_ != WebRTCPeerRole::host) return;
  std::shared_ptr<WebRTCStackVideoSource> source;
  {
    std::lock_guard guard(lock_);
    if (state_ != WebRTCTransportState::connected || !localVideoTrack_) return;
    source = localVideoSource_;
  }
  if (source) source->requestKeyFrame();
}

// Unlike pushVideoFrame and requestKeyFrame this does not look at the state, so the source learns
// that capture stopped even while the connection is down.
void WebRTCPeerTransport::videoCaptureStopped() {
  if (role_ != WebRTCPeerRole::host) return;
  std::shared_ptr<WebRTCStackVideoSource> source;
  {
    std::lock_guard guard(lock_);
    source = localVideoSource_;
  }
  if (source) source->captureStopped();
}

void WebRTCPeerTransport::remoteTrackAdded(std::shared_ptr<WebRTCStackVideoTrack> track) {
  // Only the client shows a remote screen; a track sent to the host is ignored.
  if (role_ != WebRTCPeerRole::client || !track) return;
  attachRemoteVideoTrack(std::move(track));
}

// Watches the track with an observer that reports frame sizes through the callback queue. The
// observer holds a weak pointer, since the transport holds the observer and a strong one would
// form a cycle.
void WebRTCPeerTransport::attachRemoteVideoTrack(std::shared_ptr<WebRTCStackVideoTrack> track) {
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  auto observer = std::make_shared<WebRTCVideoFrameObserver>([weak](double width, double height) {
    auto self = weak.lock();
    if (!self) return;
    self->deliver([size = WebRTCRemoteVideoSize{width, height}](WebRTCPeerTransport& t) {
      if (t.onRemoteVideoFrame) t.onRemoteVideoFrame(size);
    });
  });
  std::shared_ptr<WebRTCStackVideoTrack> oldTrack;
  std::shared_ptr<WebRTCVideoFrameObserver> oldObserver;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    oldTrack = remoteVideoTrack_;
    oldObserver = remoteVideoFrameObserver_;
    remoteVideoTrack_ = track;
    remoteVideoFrameObserver_ = observer;
  }
  // Detached after the swap and outside the lock, so a renderer call that waits for a frame in
  // progress cannot block on lock_. A replaced track no longer reports sizes.
  if (oldTrack && oldObserver) oldTrack->removeRenderer(oldObserver);
  track->addRenderer(observer);
}

// --- closing

void WebRTCPeerTransport::releaseChannelsAndTracks() {
  std::lock_guard guard(lock_);
  // Set first and under the lock: from here on new channels are closed, remote tracks are refused
  // and the statistics timer cannot start again.
  closed_ = true;
  for (auto* slot : {&controlChannel_, &videoChannel_, &realtimeInputChannel_}) {
    if (*slot) (*slot)->close();
    slot->reset();
  }
  // Drops half-received messages, since their missing fragments can no longer arrive.
  reassembler_.reset();
  localVideoSource_.reset();
  localVideoTrack_.reset();
  if (remoteVideoTrack_ && remoteVideoFrameObserver_) remoteVideoTrack_->removeRenderer(remoteVideoFrameObserver_);
  remoteVideoTrack_.reset();
}

// Goes from the outside in: statistics stop, channels and tracks are let go, then the connection
// closes. The state is reported last, so an owner that reacts to closed finds the rest done.
void WebRTCPeerTransport::close() {
  stopMetricsTimer();
  releaseChannelsAndTracks();
  peerConnection_->close();
  updateState(WebRTCTransportState::closed);
}

// --- statistics

void WebRTCPeerTransport::startMetricsTimer() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard guard(lock_);
    // Both the connection event and a channel event can get here for the same session, and the
    // slot makes sure that one timer runs.
    if (metricsTimer_ || closed_) return;
    timer = std::make_shared<boost::asio::steady_timer>(callbackQueue_->context());
    metricsTimer_ = timer;
  }
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  auto delay = timing_.firstStatisticsDelay;
  // An asio timer must not be used from several threads at once, so even the first arming is
  // posted to the queue.
  callbackQueue_->async([weak, timer, delay] {
    if (auto self = weak.lock()) self->armMetricsTimer(timer, delay);
  });
}

// Waits once, takes a reading and arms itself again. The interval starts after the handler has
// run, so with the default timing readings come at about 1 s, 6 s and 11 s. The handler holds the
// timer strongly but the transport weakly, so a waiting timer does not keep the session alive.
void WebRTCPeerTransport::armMetricsTimer(const std::shared_ptr<boost::asio::steady_timer>& timer,
                                          std::chrono::nanoseconds delay) {
  timer->expires_after(delay);
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      // Cancelling cannot recall a handler that has already expired and is queued; it arrives
      // without an error. Comparing the slot catches that case, and also a timer that has since
      // been replaced by a new one.
      if (self->metricsTimer_ != timer) return;
    }
    self->collectStatistics();
    self->armMetricsTimer(timer, self->timing_.statisticsInterval);
  });
}

void WebRTCPeerTransport::stopMetricsTimer() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard guard(lock_);
    // Emptying the slot is what ends the cycle at once; the cancel below follows later on the
    // queue. It also allows startMetricsTimer to create a fresh timer.
    timer = std::move(metricsTimer_);
    metricsTimer_.reset();
  }
  // Timers are touched only on their queue; cancelling lets the queue wind down at once.
  if (timer) callbackQueue_->async([timer] { timer->cancel(); });
}

void WebRTCPeerTransport::collectStatistics() {
  {
    std::lock_guard guard(lock_);
    if (state_ != WebRTCTransportState::connected) return;
  }
  std::weak_ptr<WebRTCPeerTransport> weak = weak_from_this();
  peerConnection_->statistics([weak](WebRTCStatisticsReport report) {
    if (auto self = weak.lock()) self->handleStatisticsReport(report);
  });
}

void WebRTCPeerTransport::handleStatisticsReport(const WebRTCStatisticsReport& report) {
  {
    std::lock_guard guard(lock_);
    // Checked again because the report arrives asynchronously and the session may have been lost
    // since it was requested.
    if (state_ != WebRTCTransportState::connected) return;
  }
  auto metrics = connectionMetrics(report, clock_.now());
  if (!metrics) return;
  // Runs with every usable reading, so the cap follows when the session moves between a relay and
  // a direct path.
  if (role_ == WebRTCPeerRole::host) applyVideoRatePolicy(metrics->route);
  deliver([m = *metrics](WebRTCPeerTransport& self) {
    if (self.onMetrics) self.onMetrics(m);
  });
}

// Changes the cap on the first video transceiver and leaves the others alone. Without a sender
// there is nothing to limit.
void WebRTCPeerTransport::applyVideoRatePolicy(WebRTCConnectionRoute route) {
  if (role_ != WebRTCPeerRole::host) return;
  for (const auto& t : peerConnection_->transceivers()) {
    if (!t || t->mediaType() != WebRTCStackMediaType::video) continue;
    auto sender = t->sender();
    if (!sender) return;
    // Read, changed and written back, so the sender's other parameters keep their values.
    auto parameters = sender->parameters();
    for (auto& encoding : parameters.encodings) encoding.maxBitrateBps = WebRTCVideoRatePolicy::maximumBitrate(route);
    sender->setParameters(parameters);
    return;
  }
}

std::optional<std::string> WebRTCPeerTransport::stringValue(std::string_view key, const Json& values) {
  if (!values.is_object()) return std::nullopt;
  auto it = values.find(std::string(key));
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts either form of evidence: an explicit selected flag, or a pair that is nominated and has
// succeeded. A nominated pair still in progress does not count, and a missing state compares
// unequal.
bool WebRTCPeerTransport::isActiveCandidatePair(const WebRTCStatisticsEntry& entry) {
  if (entry.type != "candidate-pair") return false;
  if (booleanValue("selected", entry.values)) return true;
  return booleanValue("nominated", entry.values) && stringValue("state", entry.values) == "succeeded";
}

// Finds the candidate pair in use, then its two candidates, and derives route, protocol, round
// trip time and byte counts from them. Returns nothing when no pair is in use; missing details
// leave their fields unset, or 0 for the counters.
std::optional<WebRTCConnectionMetrics> WebRTCPeerTransport::connectionMetrics(const WebRTCStatisticsReport& report,
                                                                              Date now) {
  const WebRTCStatisticsEntry* pair = nullptr;
  for (const auto& entry : report) {
    if (entry.type != "transport") continue;
    // The transport's own choice is the best evidence. Only the first transport entry is asked,
    // and an id that matches no entry falls through to the search below.
    if (auto id = stringValue("selectedCandidatePairId", entry.values)) pair = entryWithID(report, *id);
    break;
  }
  if (!pair) {
    std::uint64_t best = 0;
    for (const auto& entry : report) {
      if (!isActiveCandidatePair(entry)) continue;
      auto total = saturatingSum(unsignedValue("bytesSent", entry.values), unsignedValue("bytesReceived", entry.values));
      // The pair with the most traffic wins. The first active pair is taken even with 0 bytes, and
      // on a tie the earlier one stays: totals of 300, 300 and 500 pick the first, keep it, then
      // move to the third.
      if (!pair || total > best) {
        pair = &entry;
        best = total;
      }
    }
  }
  if (!pair) return std::nullopt;

  auto candidate = [&](std::string_view key) -> const WebRTCStatisticsEntry* {
    auto id = stringValue(key, pair->values);
    return id ? entryWithID(report, *id) : nullptr;
  };
  const auto* local = candidate("localCandidateId");
  const auto* remote = candidate("remoteCandidateId");
  const WebRTCStatisticsEntry* relay = nullptr;
  // One relayed end is enough to make the whole route a relay. The local candidate is looked at
  // first, so its protocol details are used when both ends are relayed.
  if (local && stringValue("candidateType", local->values) == "relay")
    relay = local;
  else if (remote && stringValue("candidateType", remote->values) == "relay")
    relay = remote;

  WebRTCConnectionMetrics metrics;
  metrics.capturedAt = now;
  auto protocolOf = [](const WebRTCStatisticsEntry* e) -> std::optional<std::string> {
    return e ? stringValue("protocol", e->values) : std::nullopt;
  };
  if (relay) {
    metrics.route = WebRTCConnectionRoute::relay;
    auto url = stringValue("url", relay->values);
    // A "turns:" URL means TURN over TLS, which relayProtocol would show merely as its carrier:
    // with "tcp" there the result is still "tls". After that come the relay's own fields, then the
    // local and last the remote candidate's protocol.
    if (url && url->starts_with("turns:"))
      metrics.transportProtocol = "tls";
    else if (auto p = stringValue("relayProtocol", relay->values))
      metrics.transportProtocol = p;
    else if (auto p2 = protocolOf(relay))
      metrics.transportProtocol = p2;
    else if (auto p3 = protocolOf(local))
      metrics.transportProtocol = p3;
    else
      metrics.transportProtocol = protocolOf(remote);
  } else if (!local && !remote) {
    // Neither candidate entry is in the report, so nothing can be said about the path; calling it
    // direct would lift the cap meant for other routes.
    metrics.route = WebRTCConnectionRoute::unknown;
  } else {
    // At least one candidate is known and none is a relay. The local protocol is preferred, and
    // the remote one fills in when it is absent.
    metrics.route = WebRTCConnectionRoute::direct;
    metrics.transportProtocol = protocolOf(local);
    if (!metrics.transportProtocol) metrics.transportProtocol = protocolOf(remote);
  }

  auto rtt = pair->values.find("currentRoundTripTime");
  if (rtt != pair->values.end() && rtt->is_number()) {
    double ms = std::round(rtt->get<double>() * 1000.0);  // halves away from zero
    // The statistic is in seconds, so 0.0426 becomes 42.6 and is stored as 43. The upper bound
    // lies just below the largest signed 64-bit value, which keeps the cast defined; infinite, NaN
    // or larger values leave the field unset, and negative ones become 0.
    if (std::isfinite(ms) && ms < 9.2e18) metrics.currentRoundTripTimeMilliseconds = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }
  metrics.bytesSent = unsignedValue("bytesSent", pair->values);
  metrics.bytesReceived = unsignedValue("bytesReceived", pair->values);
  return metrics;
}

}  // namespace tessary
