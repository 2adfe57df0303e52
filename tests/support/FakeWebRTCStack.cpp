/*
 * Stands in for a WebRTC stack in tests: calls are recorded, results come from a script the test
 * sets, and nothing touches a network. Code under test creates connections, channels, sources and
 * tracks through the stack, while the test reads the same objects back and plays the remote side
 * with the emit functions. Completions and observer events do not run inside the call that causes
 * them but go through the stack's one queue, which drain() waits for. Each object guards its
 * records with its own mutex, and getters return copies taken under it.
 */
#include "tests/support/FakeWebRTCStack.hpp"

#include <algorithm>

#include "TessaryCore/internet/WebRTCVideoFrameObserver.hpp"

namespace tessary::testing {

// --- FakeDataChannel

bool FakeDataChannel::send(std::span<const std::uint8_t> bytes) {
  // A refused send is not recorded, and one refused because the channel is not open does not use
  // up the accept limit.
  std::lock_guard guard(mutex_);
  if (!open_.load() || closed_.load()) return false;
  if (acceptLimit_) {
    if (*acceptLimit_ == 0) return false;
    --*acceptLimit_;
  }
  sent_.emplace_back(bytes.begin(), bytes.end());
  return true;
}

// Posts no event. A test that wants the observer to hear of a state change uses
// emitDataChannelState().
void FakeDataChannel::close() {
  closed_.store(true);
  open_.store(false);
}

std::vector<Bytes> FakeDataChannel::sent() const {
  std::lock_guard guard(mutex_);
  return sent_;
}

// Counts from this call on, whatever was sent before: after refuseSendsAfter(2) the next two sends
// succeed and the third returns false. While no limit is set, an open channel accepts everything.
void FakeDataChannel::refuseSendsAfter(std::size_t accepted) {
  std::lock_guard guard(mutex_);
  acceptLimit_ = accepted;
}

// --- FakeVideoSource

void FakeVideoSource::adaptOutputFormat(int width, int height, int framesPerSecond) {
  // Only the latest format is kept, while key frame requests and capture stops are counted and
  // frames are all stored.
  std::lock_guard guard(mutex_);
  format_ = Format{width, height, framesPerSecond};
}

void FakeVideoSource::requestKeyFrame() {
  std::lock_guard guard(mutex_);
  ++keyFrameRequests_;
}

int FakeVideoSource::keyFrameRequests() const {
  std::lock_guard guard(mutex_);
  return keyFrameRequests_;
}

void FakeVideoSource::captureStopped() {
  std::lock_guard guard(mutex_);
  ++captureStops_;
}

int FakeVideoSource::captureStops() const {
  std::lock_guard guard(mutex_);
  return captureStops_;
}

// Every frame stays referenced here for the life of the source, so its pixel buffer is held that
// long too.
void FakeVideoSource::capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) {
  std::lock_guard guard(mutex_);
  frames_.emplace_back(std::move(frame), timestampNs);
}

std::optional<FakeVideoSource::Format> FakeVideoSource::adaptedFormat() const {
  std::lock_guard guard(mutex_);
  return format_;
}

std::vector<std::pair<PixelBufferRef, std::int64_t>> FakeVideoSource::frames() const {
  std::lock_guard guard(mutex_);
  return frames_;
}

// --- FakeVideoTrack

void FakeVideoTrack::addRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) {
  // Duplicates are not filtered: an observer added twice is rendered to twice per frame, and one
  // removeRenderer() call takes out both entries.
  std::lock_guard guard(mutex_);
  renderers_.push_back(observer);
}

void FakeVideoTrack::removeRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) {
  std::lock_guard guard(mutex_);
  renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), observer), renderers_.end());
}

std::size_t FakeVideoTrack::rendererCount() const {
  std::lock_guard guard(mutex_);
  return renderers_.size();
}

// Calls the renderers on the caller's thread, not on the stack's queue. The list is copied first
// so that no lock is held during the calls: a renderer may add or remove renderers meanwhile. One
// removed during the loop still gets this frame, and the copy keeps it alive until then.
void FakeVideoTrack::render(int width, int height) {
  std::vector<std::shared_ptr<WebRTCVideoFrameObserver>> renderers;
  {
    std::lock_guard guard(mutex_);
    renderers = renderers_;
  }
  for (const auto& r : renderers) r->renderFrame(width, height);
}

// --- FakeRtpSender

void FakeRtpSender::setTrack(std::shared_ptr<WebRTCStackVideoTrack> track) {
  std::lock_guard guard(mutex_);
  track_ = std::move(track);
}

void FakeRtpSender::setStreamIDs(std::vector<std::string> ids) {
  std::lock_guard guard(mutex_);
  streamIDs_ = std::move(ids);
}

WebRTCStackRtpParameters FakeRtpSender::parameters() const {
  std::lock_guard guard(mutex_);
  return parameters_;
}

// Keeps the current value for parameters() and also the history of writes, so a test can see
// repeated or intermediate writes that the last value would hide.
void FakeRtpSender::setParameters(const WebRTCStackRtpParameters& parameters) {
  std::lock_guard guard(mutex_);
  parameters_ = parameters;
  writes_.push_back(parameters);
}

std::shared_ptr<WebRTCStackVideoTrack> FakeRtpSender::track() const {
  std::lock_guard guard(mutex_);
  return track_;
}

std::vector<std::string> FakeRtpSender::streamIDs() const {
  std::lock_guard guard(mutex_);
  return streamIDs_;
}

std::vector<WebRTCStackRtpParameters> FakeRtpSender::parameterWrites() const {
  std::lock_guard guard(mutex_);
  return writes_;
}

// --- FakeTransceiver

FakeTransceiver::FakeTransceiver(WebRTCStackMediaType type, WebRTCStackDirection direction)
    : type_(type), direction_(direction) {
  // Only a video transceiver has a receiver track; for other types the receiver is built around a
  // null one. The track must be made before the receiver that takes it.
  if (type == WebRTCStackMediaType::video) receiverTrack_ = std::make_shared<FakeVideoTrack>("remote-video");
  receiver_ = std::make_shared<FakeRtpReceiver>(receiverTrack_);
}

WebRTCStackError FakeTransceiver::setDirection(WebRTCStackDirection direction) {
  std::lock_guard guard(mutex_);
  // A scripted error is returned before anything is stored, so the old direction stays, as a
  // failed setCodecPreferences() keeps the old codecs.
  if (directionError) return directionError;
  direction_ = direction;
  return std::nullopt;
}

WebRTCStackError FakeTransceiver::setCodecPreferences(const std::vector<WebRTCStackCodec>& codecs) {
  std::lock_guard guard(mutex_);
  if (codecPreferencesError) return codecPreferencesError;
  codecs_ = codecs;
  return std::nullopt;
}

WebRTCStackDirection FakeTransceiver::direction() const {
  std::lock_guard guard(mutex_);
  return direction_;
}

std::vector<WebRTCStackCodec> FakeTransceiver::codecPreferences() const {
  std::lock_guard guard(mutex_);
  return codecs_;
}

// --- FakePeerConnection

FakePeerConnection::FakePeerConnection(FakeWebRTCStack& stack, WebRTCStackConfiguration configuration)
    : stack_(stack), configuration_(std::move(configuration)) {}

// Takes mutex_ itself, so the methods below call it before they take their own guard; calling it
// under that guard would lock the same mutex twice.
void FakePeerConnection::log(std::string call) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(call));
}

// Queues an event for whoever is the observer when the task runs, not when it was emitted; with no
// observer left, the event is dropped. The connection is captured weakly so that a queued event
// does not keep it alive. The observer is called after the lock is released, so it can call back
// into this connection. closed_ is not looked at: events emitted after close() are still
// delivered.
void FakePeerConnection::post(std::function<void(WebRTCStackObserver&)> event) {
  std::weak_ptr<FakePeerConnection> weak = weak_from_this();
  stack_.post([weak, event = std::move(event)] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<WebRTCStackObserver> observer;
    {
      std::lock_guard guard(self->mutex_);
      observer = self->observer_.lock();
    }
    if (observer) event(*observer);
  });
}

// Held weakly: the caller must keep the observer alive, or events stop arriving without an error.
void FakePeerConnection::setObserver(std::weak_ptr<WebRTCStackObserver> observer) {
  log("setObserver");
  std::lock_guard guard(mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<WebRTCStackDataChannel> FakePeerConnection::createDataChannel(
    const std::string& label, const WebRTCStackDataChannelOptions& options) {
  log("createDataChannel " + label);
  std::lock_guard guard(mutex_);
  const int index = static_cast<int>(channels_.size());
  if (script.refuseDataChannels || script.refuseDataChannelAt == index) {
    // A refused channel leaves a null entry, so that the index goes on counting attempts. With
    // refuseDataChannelAt at 1, the first call succeeds, the second gets null and the third, at
    // index 2, succeeds again; createdDataChannels() then has three entries with null in the
    // middle. Without the entry, the third call would be index 1 again and be refused too.
    channels_.push_back(nullptr);
    return nullptr;
  }
  // Starts not open; the test opens it with emitDataChannelState().
  auto channel = std::make_shared<FakeDataChannel>(label, options, false);
  channels_.push_back(channel);
  return channel;
}

std::shared_ptr<WebRTCStackTransceiver> FakePeerConnection::addTransceiver(WebRTCStackMediaType type,
                                                                           WebRTCStackDirection direction,
                                                                           std::vector<std::string> streamIDs) {
  log("addTransceiver");
  std::lock_guard guard(mutex_);
  if (script.refuseTransceivers) return nullptr;
  auto transceiver = std::make_shared<FakeTransceiver>(type, direction);
  transceiver->fakeSender()->setStreamIDs(std::move(streamIDs));
  transceivers_.push_back(transceiver);
  return transceiver;
}

std::vector<std::shared_ptr<WebRTCStackTransceiver>> FakePeerConnection::transceivers() const {
  std::lock_guard guard(mutex_);
  return {transceivers_.begin(), transceivers_.end()};
}

// The result is picked from the script at the time of the call, so a later change to the script
// does not alter an answer already queued. On an error the description stays empty. The task holds
// nothing of this connection and so, unlike an event sent through post(), does not depend on it
// still existing.
void FakePeerConnection::createOffer(WebRTCStackDescriptionCompletion completion) {
  log("createOffer");
  std::optional<WebRTCStackSessionDescription> description;
  WebRTCStackError error;
  {
    std::lock_guard guard(mutex_);
    error = script.offerError;
    if (!error) description = script.offer;
  }
  stack_.post([completion = std::move(completion), description, error] {
    if (completion) completion(description, error);
  });
}

void FakePeerConnection::createAnswer(WebRTCStackDescriptionCompletion completion) {
  log("createAnswer");
  std::optional<WebRTCStackSessionDescription> description;
  WebRTCStackError error;
  {
    std::lock_guard guard(mutex_);
    error = script.answerError;
    if (!error) description = script.answer;
  }
  stack_.post([completion = std::move(completion), description, error] {
    if (completion) completion(description, error);
  });
}

void FakePeerConnection::setLocalDescription(const WebRTCStackSessionDescription& description,
                                             WebRTCStackCompletion completion) {
  log("setLocalDescription");
  WebRTCStackError error;
  {
    std::lock_guard guard(mutex_);
    error = script.setLocalError;
    // Stored at once, so localDescription() already shows it before the completion runs; a
    // scripted error leaves the previous one in place.
    if (!error) local_ = description;
  }
  stack_.post([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

void FakePeerConnection::setRemoteDescription(const WebRTCStackSessionDescription& description,
                                              WebRTCStackCompletion completion) {
  log("setRemoteDescription");
  WebRTCStackError error;
  {
    std::lock_guard guard(mutex_);
    error = script.setRemoteError;
    if (!error) {
      remote_ = description;
      // An accepted offer brings in the remote side's media: one receive-only transceiver for each
      // type in the script. With two types scripted, transceivers() grows by two before the
      // completion runs. An answer adds none.
      if (description.type == WebRTCStackSessionDescription::Type::offer)
        for (auto type : script.remoteTransceivers)
          transceivers_.push_back(std::make_shared<FakeTransceiver>(type, WebRTCStackDirection::recvOnly));
    }
  }
  stack_.post([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

void FakePeerConnection::addIceCandidate(const std::string& line, int mediaLineIndex,
                                         const std::optional<std::string>& mediaStreamID,
                                         WebRTCStackCompletion completion) {
  log("addIceCandidate");
  WebRTCStackError error;
  {
    std::lock_guard guard(mutex_);
    error = script.addCandidateError;
    // Recorded even when the script makes the call fail, unlike the descriptions, so
    // addedCandidates() shows every attempt.
    candidates_.push_back({line, mediaLineIndex, mediaStreamID});
  }
  stack_.post([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

void FakePeerConnection::restartIce() { log("restartIce"); }

WebRTCStackConnectionState FakePeerConnection::connectionState() const {
  std::lock_guard guard(mutex_);
  return state_;
}

void FakePeerConnection::statistics(std::function<void(WebRTCStatisticsReport)> completion) {
  log("statistics");
  WebRTCStatisticsReport report;
  {
    std::lock_guard guard(mutex_);
    ++statisticsRequests_;
    report = script.statistics;
  }
  stack_.post([completion = std::move(completion), report = std::move(report)] {
    if (completion) completion(report);
  });
}

// Replaces the report under the lock that statistics() copies it under, so a test can change it
// while the code under test keeps polling. Reports already queued keep their old values.
void FakePeerConnection::setStatistics(WebRTCStatisticsReport report) {
  std::lock_guard guard(mutex_);
  script.statistics = std::move(report);
}

void FakePeerConnection::close() {
  log("close");
  std::lock_guard guard(mutex_);
  closed_ = true;
  // Changes the state without telling the observer; a test that wants the event too calls
  // emitConnectionState().
  state_ = WebRTCStackConnectionState::closed;
}

std::vector<std::string> FakePeerConnection::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// Matches whole entries. Data channel entries include their label, so "createDataChannel" alone
// counts zero while "createDataChannel " followed by the label counts its calls.
std::size_t FakePeerConnection::callCount(const std::string& name) const {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::createdDataChannels() const {
  std::lock_guard guard(mutex_);
  return channels_;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::remoteDataChannels() const {
  std::lock_guard guard(mutex_);
  return remoteChannels_;
}

std::vector<std::shared_ptr<FakeTransceiver>> FakePeerConnection::fakeTransceivers() const {
  std::lock_guard guard(mutex_);
  return transceivers_;
}

std::vector<FakePeerConnection::AddedCandidate> FakePeerConnection::addedCandidates() const {
  std::lock_guard guard(mutex_);
  return candidates_;
}

std::optional<WebRTCStackSessionDescription> FakePeerConnection::localDescription() const {
  std::lock_guard guard(mutex_);
  return local_;
}

std::optional<WebRTCStackSessionDescription> FakePeerConnection::remoteDescription() const {
  std::lock_guard guard(mutex_);
  return remote_;
}

std::size_t FakePeerConnection::statisticsRequests() const {
  std::lock_guard guard(mutex_);
  return statisticsRequests_;
}

bool FakePeerConnection::isClosed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

// The state is stored before the event is queued, so an observer that asks connectionState() from
// the callback does not see an older one. When two states are emitted in a row, the callback for
// the first may already read the second.
void FakePeerConnection::emitConnectionState(WebRTCStackConnectionState state) {
  {
    std::lock_guard guard(mutex_);
    state_ = state;
  }
  post([state](WebRTCStackObserver& o) { o.connectionStateChanged(state); });
}

void FakePeerConnection::emitIceConnectionState(WebRTCStackIceConnectionState state) {
  post([state](WebRTCStackObserver& o) { o.iceConnectionStateChanged(state); });
}

void FakePeerConnection::emitIceGatheringState(WebRTCStackIceGatheringState state) {
  post([state](WebRTCStackObserver& o) { o.iceGatheringStateChanged(state); });
}

void FakePeerConnection::emitLocalCandidate(std::string line, std::optional<std::string> mid, int mediaLineIndex) {
  post([line = std::move(line), mid = std::move(mid), mediaLineIndex](WebRTCStackObserver& o) {
    o.iceCandidateGenerated(line, mid, mediaLineIndex);
  });
}

// Returns the channel at once, possibly before the observer has heard of it. The observer is told
// of the channel first and of its state after that, and of the state only when it starts open.
std::shared_ptr<FakeDataChannel> FakePeerConnection::openRemoteDataChannel(const std::string& label, bool open) {
  auto channel = std::make_shared<FakeDataChannel>(label, WebRTCStackDataChannelOptions{}, open);
  {
    std::lock_guard guard(mutex_);
    remoteChannels_.push_back(channel);
  }
  post([channel, open](WebRTCStackObserver& o) {
    o.dataChannelOpened(channel);
    if (open) o.dataChannelStateChanged(channel);
  });
  return channel;
}

void FakePeerConnection::emitDataChannelState(const std::shared_ptr<FakeDataChannel>& channel, bool open) {
  post([channel, open](WebRTCStackObserver& o) {
    // The flag changes inside the event, just before the observer hears of it, so send() keeps its
    // old answer until the queue gets there. If the observer is gone, the flag does not change at
    // all.
    channel->setOpen(open);
    o.dataChannelStateChanged(channel);
  });
}

void FakePeerConnection::emitMessage(const std::shared_ptr<FakeDataChannel>& channel, Bytes message) {
  // Mutable so that the message can be moved out to the observer; that is enough because each
  // queued event runs once.
  post([channel, message = std::move(message)](WebRTCStackObserver& o) mutable {
    o.dataChannelMessage(channel, std::move(message));
  });
}

void FakePeerConnection::emitRemoteTrack(std::shared_ptr<WebRTCStackVideoTrack> track) {
  post([track = std::move(track)](WebRTCStackObserver& o) { o.remoteTrackAdded(track); });
}

// --- FakeWebRTCStack

FakeWebRTCStack::FakeWebRTCStack() = default;

// Waits for queued tasks while the members still exist, since completions and events may call into
// connections that hold a reference to this stack.
FakeWebRTCStack::~FakeWebRTCStack() { drain(); }

std::shared_ptr<WebRTCStackPeerConnection> FakeWebRTCStack::createPeerConnection(
    const WebRTCStackConfiguration& configuration) {
  if (refusePeerConnections.load()) return nullptr;
  auto pc = std::make_shared<FakePeerConnection>(*this, configuration);
  std::lock_guard guard(mutex_);
  // The script is copied at creation: set nextScript before the code under test connects, and
  // change the connection's own script afterwards. The stack also keeps a reference to every
  // connection, so a test can inspect one that its user has already let go.
  pc->script = nextScript;
  peerConnections_.push_back(pc);
  return pc;
}

std::shared_ptr<WebRTCStackVideoSource> FakeWebRTCStack::createScreenVideoSource() {
  auto source = std::make_shared<FakeVideoSource>();
  std::lock_guard guard(mutex_);
  lastSource_ = source;
  return source;
}

std::shared_ptr<WebRTCStackVideoTrack> FakeWebRTCStack::createVideoTrack(std::shared_ptr<WebRTCStackVideoSource> source,
                                                                        const std::string& trackID) {
  auto track = std::make_shared<FakeVideoTrack>(trackID, std::move(source));
  std::lock_guard guard(mutex_);
  lastTrack_ = track;
  return track;
}

std::vector<WebRTCStackCodec> FakeWebRTCStack::rtpSenderCapabilities(WebRTCStackMediaType type) {
  if (type != WebRTCStackMediaType::video) return {};
  std::lock_guard guard(mutex_);
  return videoCapabilities;
}

std::shared_ptr<FakePeerConnection> FakeWebRTCStack::lastPeerConnection() const {
  std::lock_guard guard(mutex_);
  return peerConnections_.empty() ? nullptr : peerConnections_.back();
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeWebRTCStack::peerConnections() const {
  std::lock_guard guard(mutex_);
  return peerConnections_;
}

std::shared_ptr<FakeVideoSource> FakeWebRTCStack::lastVideoSource() const {
  std::lock_guard guard(mutex_);
  return lastSource_;
}

std::shared_ptr<FakeVideoTrack> FakeWebRTCStack::lastVideoTrack() const {
  std::lock_guard guard(mutex_);
  return lastTrack_;
}

void FakeWebRTCStack::post(std::function<void()> task) { queue_.async(std::move(task)); }

// Each round waits for what is queued at that point. If a completion queues another call's
// completion, the first round covers the former and the second the latter, so the fixed count
// bounds how long a chain is followed.
void FakeWebRTCStack::drain() {
  // A task may post further tasks; a few rounds reach the end of any such chain.
  for (int round = 0; round < 8; ++round) queue_.sync([] {});
}

}  // namespace tessary::testing
