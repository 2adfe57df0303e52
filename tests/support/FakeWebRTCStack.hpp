#pragma once

// A scripted WebRTC stack for tests of the peer transport and of what sits on top of it.
//
//   auto stack = std::make_shared<FakeWebRTCStack>();
//   auto transport = WebRTCPeerTransport::make(WebRTCPeerRole::host, ice, stack);
//   auto pc = stack->lastPeerConnection();
//   pc->script.remoteTransceivers = {WebRTCStackMediaType::video};   // what the offer holds
//   transport->applyRemoteDescription(offer, ...);
//   stack->drain();                                                  // completions have run
//   auto control = pc->openRemoteDataChannel("control");             // phone opens "control"
//   pc->emitConnectionState(WebRTCStackConnectionState::connected);
//
// Like the real stack, completions and events run on a thread of the fake's own (never
// inside the call that caused them); drain() waits until everything posted so far ran.
// Every call into the fake is logged (FakePeerConnection::calls()).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/WebRTCStack.hpp"

namespace tessary::testing {

class FakeWebRTCStack;

// Records accepted messages instead of transmitting them. Opening, closing and sending raise no
// observer events by themselves; FakePeerConnection's emit methods do that.
class FakeDataChannel final : public WebRTCStackDataChannel {
 public:
  FakeDataChannel(std::string label, WebRTCStackDataChannelOptions options, bool open)
      : label_(std::move(label)), options_(options), open_(open) {}
  std::string label() const override { return label_; }
  bool isOpen() const override { return open_.load(); }
  bool send(std::span<const std::uint8_t> bytes) override;
  void close() override;

  const WebRTCStackDataChannelOptions& options() const { return options_; }
  // Changes the flag silently. Use FakePeerConnection::emitDataChannelState when the observer
  // should hear of it.
  void setOpen(bool open) { open_.store(open); }
  std::vector<Bytes> sent() const;
  bool isClosed() const { return closed_.load(); }
  // The stack refuses every send after this many more were accepted.
  void refuseSendsAfter(std::size_t accepted);

 private:
  const std::string label_;
  const WebRTCStackDataChannelOptions options_;
  // Atomic, so isOpen() and isClosed() need no lock and can be polled from any thread.
  std::atomic<bool> open_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> sent_;
  // Sends still allowed; empty means no limit, which differs from 0, where each send is refused.
  std::optional<std::size_t> acceptLimit_;
};

class FakeVideoSource final : public WebRTCStackVideoSource {
 public:
  void adaptOutputFormat(int width, int height, int framesPerSecond) override;
  void capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) override;
  void requestKeyFrame() override;
  int keyFrameRequests() const;
  void captureStopped() override;
  int captureStops() const;

  struct Format {
    int width = 0, height = 0, framesPerSecond = 0;
  };
  std::optional<Format> adaptedFormat() const;
  std::vector<std::pair<PixelBufferRef, std::int64_t>> frames() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Format> format_;
  std::vector<std::pair<PixelBufferRef, std::int64_t>> frames_;
  int keyFrameRequests_ = 0;
  int captureStops_ = 0;
};

// Serves both as the local track made by createVideoTrack and as the remote track inside a video
// transceiver, which has no source. Frames captured by the source are not passed on to renderers;
// a test calls render() itself.
class FakeVideoTrack final : public WebRTCStackVideoTrack {
 public:
  explicit FakeVideoTrack(std::string id, std::shared_ptr<WebRTCStackVideoSource> source = nullptr)
      : id_(std::move(id)), source_(std::move(source)) {}
  std::string trackID() const override { return id_; }
  void addRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) override;
  void removeRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) override;

  std::shared_ptr<WebRTCStackVideoSource> source() const { return source_; }
  std::size_t rendererCount() const;
  // Renders one frame to every renderer, on the calling thread.
  void render(int width, int height);

 private:
  const std::string id_;
  const std::shared_ptr<WebRTCStackVideoSource> source_;
  mutable std::mutex mutex_;
  // Strong references: an observer stays alive until it is removed or the track is destroyed.
  std::vector<std::shared_ptr<WebRTCVideoFrameObserver>> renderers_;
};

// Parameters are stored exactly as written, without validation, so a read followed by a write
// behaves predictably in tests.
class FakeRtpSender final : public WebRTCStackRtpSender {
 public:
  void setTrack(std::shared_ptr<WebRTCStackVideoTrack> track) override;
  void setStreamIDs(std::vector<std::string> ids) override;
  WebRTCStackRtpParameters parameters() const override;
  void setParameters(const WebRTCStackRtpParameters& parameters) override;

  std::shared_ptr<WebRTCStackVideoTrack> track() const;
  std::vector<std::string> streamIDs() const;
  // Every setParameters so far.
  std::vector<WebRTCStackRtpParameters> parameterWrites() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<WebRTCStackVideoTrack> track_;
  std::vector<std::string> streamIDs_;
  // Starts with one default encoding, so code that reads the parameters, edits the first encoding
  // and writes them back has something to edit.
  WebRTCStackRtpParameters parameters_{{WebRTCStackRtpEncoding{}}};
  std::vector<WebRTCStackRtpParameters> writes_;
};

// Needs no lock, since the track is fixed at construction. It may be null.
class FakeRtpReceiver final : public WebRTCStackRtpReceiver {
 public:
  explicit FakeRtpReceiver(std::shared_ptr<WebRTCStackVideoTrack> track) : track_(std::move(track)) {}
  std::shared_ptr<WebRTCStackVideoTrack> track() const override { return track_; }

 private:
  std::shared_ptr<WebRTCStackVideoTrack> track_;
};

// Offers its sender and receiver twice: through the interface for the code under test, and as fake
// types through fakeSender() and receiverTrack() for the test. Both views refer to the same
// objects, so what one side sets the other sees.
class FakeTransceiver final : public WebRTCStackTransceiver {
 public:
  FakeTransceiver(WebRTCStackMediaType type, WebRTCStackDirection direction);
  WebRTCStackMediaType mediaType() const override { return type_; }
  WebRTCStackError setDirection(WebRTCStackDirection direction) override;
  WebRTCStackError setCodecPreferences(const std::vector<WebRTCStackCodec>& codecs) override;
  std::shared_ptr<WebRTCStackRtpSender> sender() const override { return sender_; }
  std::shared_ptr<WebRTCStackRtpReceiver> receiver() const override { return receiver_; }

  WebRTCStackDirection direction() const;
  std::vector<WebRTCStackCodec> codecPreferences() const;
  std::shared_ptr<FakeRtpSender> fakeSender() const { return sender_; }
  std::shared_ptr<FakeVideoTrack> receiverTrack() const { return receiverTrack_; }

  // Scripted refusals (the stack's text).
  WebRTCStackError directionError;
  // Empty means accept. When set, setCodecPreferences returns this text on each call and keeps the
  // earlier list, until a test clears it.
  WebRTCStackError codecPreferencesError;

 private:
  const WebRTCStackMediaType type_;
  mutable std::mutex mutex_;
  WebRTCStackDirection direction_;
  std::vector<WebRTCStackCodec> codecs_;
  // One sender for the transceiver's whole life, so a pointer obtained early stays current.
  std::shared_ptr<FakeRtpSender> sender_ = std::make_shared<FakeRtpSender>();
  std::shared_ptr<FakeVideoTrack> receiverTrack_;
  std::shared_ptr<FakeRtpReceiver> receiver_;
};

class FakePeerConnection final : public WebRTCStackPeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(FakeWebRTCStack& stack, WebRTCStackConfiguration configuration);

  // What the fake answers; set before the call. Read under the fake's lock.
  struct Script {
    // createOffer / createAnswer: a description, or else the error text, or else neither.
    std::optional<WebRTCStackSessionDescription> offer =
        WebRTCStackSessionDescription{WebRTCStackSessionDescription::Type::offer, "v=0\r\nfake offer\r\n"};
    std::optional<WebRTCStackSessionDescription> answer =
        WebRTCStackSessionDescription{WebRTCStackSessionDescription::Type::answer, "v=0\r\nfake answer\r\n"};
    // In each of these error fields, empty means success. A set error is returned on each matching
    // call until it is cleared, not just once.
    WebRTCStackError offerError;
    WebRTCStackError answerError;
    WebRTCStackError setLocalError;
    WebRTCStackError setRemoteError;
    WebRTCStackError addCandidateError;
    // Transceivers that a remote offer brings (in m-line order).
    std::vector<WebRTCStackMediaType> remoteTransceivers{WebRTCStackMediaType::video};
    // Refuses every channel while set, whatever refuseDataChannelAt holds. Refused attempts still
    // advance the index which that field is compared with.
    bool refuseDataChannels = false;
    // Refuse the n-th data channel (0-based) only.
    std::optional<int> refuseDataChannelAt;
    bool refuseTransceivers = false;
    WebRTCStatisticsReport statistics;
  };
  // Tests assign to it without the lock, so change it only while no call that reads it can be
  // running on another thread. After createPeerConnection it holds a copy of nextScript.
  Script script;
  // Replaces script.statistics while readings may be running.
  void setStatistics(WebRTCStatisticsReport report);

  void setObserver(std::weak_ptr<WebRTCStackObserver> observer) override;
  std::shared_ptr<WebRTCStackDataChannel> createDataChannel(const std::string& label,
                                                            const WebRTCStackDataChannelOptions& options) override;
  std::shared_ptr<WebRTCStackTransceiver> addTransceiver(WebRTCStackMediaType type, WebRTCStackDirection direction,
                                                         std::vector<std::string> streamIDs) override;
  std::vector<std::shared_ptr<WebRTCStackTransceiver>> transceivers() const override;
  void createOffer(WebRTCStackDescriptionCompletion completion) override;
  void createAnswer(WebRTCStackDescriptionCompletion completion) override;
  void setLocalDescription(const WebRTCStackSessionDescription& description,
                           WebRTCStackCompletion completion) override;
  void setRemoteDescription(const WebRTCStackSessionDescription& description,
                            WebRTCStackCompletion completion) override;
  void addIceCandidate(const std::string& line, int mediaLineIndex, const std::optional<std::string>& mediaStreamID,
                       WebRTCStackCompletion completion) override;
  void restartIce() override;
  WebRTCStackConnectionState connectionState() const override;
  void statistics(std::function<void(WebRTCStatisticsReport)> completion) override;
  void close() override;

  // Test side.
  const WebRTCStackConfiguration& configuration() const { return configuration_; }
  std::vector<std::string> calls() const;
  // Counts entries equal to the whole text. For a data channel the label belongs to it: after
  // creating "control", callCount("createDataChannel control") is 1 and
  // callCount("createDataChannel") is 0.
  std::size_t callCount(const std::string& name) const;
  // In order of attempts, with null for each refused one, so check an element before using it.
  std::vector<std::shared_ptr<FakeDataChannel>> createdDataChannels() const;
  std::vector<std::shared_ptr<FakeTransceiver>> fakeTransceivers() const;
  struct AddedCandidate {
    std::string line;
    int mediaLineIndex;
    std::optional<std::string> mediaStreamID;
  };
  std::vector<AddedCandidate> addedCandidates() const;
  std::optional<WebRTCStackSessionDescription> localDescription() const;
  std::optional<WebRTCStackSessionDescription> remoteDescription() const;
  // Counts requests when they are made, not when their completions run.
  std::size_t statisticsRequests() const;
  bool isClosed() const;

  // Events, delivered on the fake's thread (posted; drain() to wait).
  void emitConnectionState(WebRTCStackConnectionState state);  // also sets connectionState()
  void emitIceConnectionState(WebRTCStackIceConnectionState state);
  void emitIceGatheringState(WebRTCStackIceGatheringState state);
  void emitLocalCandidate(std::string line, std::optional<std::string> mid, int mediaLineIndex);
  // The peer opens a channel: dataChannelOpened, then (when open) dataChannelStateChanged.
  std::shared_ptr<FakeDataChannel> openRemoteDataChannel(const std::string& label, bool open = true);
  // The channels the phone's side opened so far, in order.
  std::vector<std::shared_ptr<FakeDataChannel>> remoteDataChannels() const;
  void emitDataChannelState(const std::shared_ptr<FakeDataChannel>& channel, bool open);
  void emitMessage(const std::shared_ptr<FakeDataChannel>& channel, Bytes message);
  void emitRemoteTrack(std::shared_ptr<WebRTCStackVideoTrack> track);

 private:
  void log(std::string call);
  void post(std::function<void(WebRTCStackObserver&)> event);

  FakeWebRTCStack& stack_;
  const WebRTCStackConfiguration configuration_;
  mutable std::mutex mutex_;
  std::weak_ptr<WebRTCStackObserver> observer_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::vector<std::shared_ptr<FakeDataChannel>> remoteChannels_;
  std::vector<std::shared_ptr<FakeTransceiver>> transceivers_;
  std::vector<AddedCandidate> candidates_;
  std::optional<WebRTCStackSessionDescription> local_;
  std::optional<WebRTCStackSessionDescription> remote_;
  WebRTCStackConnectionState state_ = WebRTCStackConnectionState::newState;
  std::size_t statisticsRequests_ = 0;
  bool closed_ = false;
};

// Keeps strong references to every peer connection it made, so their queued events can still be
// delivered after the code under test has let go of them. For sources and tracks it remembers just
// the latest.
class FakeWebRTCStack final : public WebRTCStack {
 public:
  FakeWebRTCStack();
  ~FakeWebRTCStack() override;

  std::shared_ptr<WebRTCStackPeerConnection> createPeerConnection(
      const WebRTCStackConfiguration& configuration) override;
  std::shared_ptr<WebRTCStackVideoSource> createScreenVideoSource() override;
  std::shared_ptr<WebRTCStackVideoTrack> createVideoTrack(std::shared_ptr<WebRTCStackVideoSource> source,
                                                          const std::string& trackID) override;
  std::vector<WebRTCStackCodec> rtpSenderCapabilities(WebRTCStackMediaType type) override;

  // Scripted behaviour of the factory.
  std::atomic<bool> refusePeerConnections{false};
  // Set before creating a peer connection: its script starts as this one.
  FakePeerConnection::Script nextScript;
  // The two H264 entries differ in letter case as well as in packetization mode, so an exact
  // comparison of names treats them as different codecs. rtpSenderCapabilities returns the list in
  // this order.
  std::vector<WebRTCStackCodec> videoCapabilities{{"video/VP8", 90'000, ""},
                                                  {"video/H264", 90'000, "packetization-mode=1"},
                                                  {"video/VP9", 90'000, ""},
                                                  {"video/h264", 90'000, "packetization-mode=0"}};

  // Null until a connection has been created. A refused creation adds nothing, so the previous one
  // is still returned.
  std::shared_ptr<FakePeerConnection> lastPeerConnection() const;
  std::vector<std::shared_ptr<FakePeerConnection>> peerConnections() const;
  std::shared_ptr<FakeVideoSource> lastVideoSource() const;
  std::shared_ptr<FakeVideoTrack> lastVideoTrack() const;

  // Runs `task` on the fake's thread.
  void post(std::function<void()> task);
  // Waits until every task posted before the call (and the ones those posted) ran.
  void drain();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakePeerConnection>> peerConnections_;
  std::shared_ptr<FakeVideoSource> lastSource_;
  std::shared_ptr<FakeVideoTrack> lastTrack_;
  // Declared last and so destroyed first, while the members above still exist.
  SerialQueue queue_{"tessary.fake-webrtc"};
};

}  // namespace tessary::testing
