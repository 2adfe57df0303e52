/*
 * Turns queued pixel buffers into H.264 packets on one output thread and holds the stream to a bit
 * rate by delaying and dropping frames. Callers change the queue, the flags and the rate under the
 * mutex in State; run() takes one job at a time, encodes it without the lock and passes the
 * results through deliver() to the callback. The session, the packet numbers and the pacing budget
 * belong to the output thread once it has started. After close() the thread encodes what is left,
 * flushes and exits, and State is shared so that it lives as long as the thread does.
 */
#include "Tessary/session/H264Encoder.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/video/X264Session.hpp"

namespace tessary {

struct H264Encoder::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<PixelBufferRef, std::int64_t>> frames;
  bool isClosed = false;
  // Copied from the encoder's public member once, at the first encode() or at close(). The output
  // thread uses this copy, so assigning onPacket later has no effect.
  std::function<void(const VideoPacket&)> onPacket;
  bool callbackTaken = false;
  bool keyFrameRequested = false;
  // Set before the thread starts and not changed afterwards, which is why run() may read it
  // without the lock.
  std::int64_t profileBitrate = 0;
  std::int64_t bitrate = 0;  // what the stream may use now, at most profileBitrate
  std::thread thread;

  // Output thread only.
  std::unique_ptr<X264Session> session;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint64_t sequence = 0;
  bool sentParameterSets = false;

  void deliver(X264Session::Output&& out, const std::function<void(const VideoPacket&)>& callback) {
    if (out.accessUnit.empty()) return;
    VideoPacket packet;
    packet.isKeyFrame = out.isKeyFrame;
    // Until one packet has carried two non-empty parameter sets, each packet brings them, key
    // frame or not; a decoder cannot start without them.
    if (packet.isKeyFrame || !sentParameterSets) {
      packet.sps = session->sps();
      packet.pps = session->pps();
      sentParameterSets = !packet.sps->empty() && !packet.pps->empty();
    }
    // Nanoseconds are rounded to the nearest millisecond: 16,666,667 becomes 17. The range check
    // keeps llround within 64 bits, and a packet dropped here uses no sequence number.
    double milliseconds = static_cast<double>(out.presentationTimeNanoseconds) / 1e9 * 1000.0;
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9.2e18) return;
    packet.presentationTimeMilliseconds = std::llround(milliseconds);
    packet.sequence = ++sequence;
    packet.accessUnit = std::move(out.accessUnit);
    packet.width = width;
    packet.height = height;
    if (callback) callback(packet);
  }

  // Output thread only: the pacing budget in bits, refilled at the current rate.
  using SteadyClock = std::chrono::steady_clock;
  double budget = 0;
  SteadyClock::time_point refilledAt = SteadyClock::now();
  std::int64_t appliedBitrate = 0;

  // Half a second of the rate may go out at once.
  double budgetCap(std::int64_t rate) const { return static_cast<double>(rate) * 0.5; }

  // Adds the bits earned since the last call, within two bounds. At 4,000,000 bit/s a budget of
  // -1,000,000 is -600,000 after 100 ms and can grow to 2,000,000. If the rate then falls to
  // 500,000, a debt of 600,000 is cut to 500,000.
  void refill(std::int64_t rate) {
    auto now = SteadyClock::now();
    budget = std::min(budgetCap(rate),
                      budget + std::chrono::duration<double>(now - refilledAt).count() * static_cast<double>(rate));
    // A debt from a faster rate is not carried for more than a second of the new one.
    budget = std::max(budget, -static_cast<double>(rate));
    refilledAt = now;
  }

  void run() {
    pthread_setname_np(pthread_self(), "tessary.h264");
    std::function<void(const VideoPacket&)> callback;
    // Starting with a full budget lets the first key frame, usually the largest, go out without a
    // wait.
    budget = budgetCap(profileBitrate);
    for (;;) {
      std::pair<PixelBufferRef, std::int64_t> job;
      bool keyFrame;
      std::int64_t rate;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return isClosed || !frames.empty(); });
        // Copied under the lock and called without it, so onPacket may itself call encode(),
        // setBitrate() or close() without a deadlock.
        callback = onPacket;
        if (frames.empty()) break;  // closed and drained
        rate = bitrate;
        refill(rate);
        // Pacing works only below the profile's rate. Closing turns it off, so the frames still
        // queued are encoded without further waits.
        if (rate < profileBitrate && budget < 0 && !isClosed) {
          // Over the rate: the newest frame waits for the budget; older ones add nothing.
          while (frames.size() > 1) frames.pop_front();
          auto due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                               std::chrono::duration<double>(-budget / static_cast<double>(rate)));
          // Sleeps until the debt is repaid: 500,000 bits at 1,000,000 bit/s take half a second. A
          // new frame does not end the wait, but a changed rate or a close does, and the loop then
          // weighs everything afresh.
          wake.wait_until(lock, due, [&] { return isClosed || bitrate != rate; });
          continue;
        }
        job = std::move(frames.front());
        frames.pop_front();
        // One frame answers all requests made so far; the flag is cleared together with taking the
        // job.
        keyFrame = std::exchange(keyFrameRequested, false);
      }
      if (rate != appliedBitrate) {
        // A refused change leaves appliedBitrate as it was, so it is tried again with the next
        // frame.
        if (session->setBitrate(rate)) appliedBitrate = rate;
      }
      std::size_t bytes = 0;
      for (auto& out : session->encode(*job.first, job.second, keyFrame)) {
        bytes += out.accessUnit.size();
        deliver(std::move(out), callback);
      }
      // The size is known only after encoding, so a frame is charged afterwards and may overdraw:
      // 50,000 bytes cost 400,000 bits, which later frames wait for.
      budget -= static_cast<double>(bytes) * 8.0;
    }
    // Frames the session still holds back come out here, before it is released on the thread that
    // used it.
    for (auto& out : session->flush()) deliver(std::move(out), callback);
    session.reset();
  }
};

H264Encoder::H264Encoder(std::int64_t width, std::int64_t height, const CaptureProfile& profile)
    : state_(std::make_shared<State>()), width_(width), height_(height) {
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  auto invalid = [] { return Error(EncoderError::creationFailed, std::nullopt, -EINVAL); };
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || (width & 1) || (height & 1)) throw invalid();
  if (profile.framesPerSecond <= 0 || profile.framesPerSecond > kInt32Max || profile.averageBitrate <= 0 ||
      profile.keyFrameInterval <= 0 || profile.keyFrameInterval > kInt32Max)
    throw invalid();
  X264Session::Settings settings;
  settings.width = static_cast<int>(width);
  settings.height = static_cast<int>(height);
  // The checks above bound the sizes, the frame rate and the key frame interval, so these casts to
  // int lose nothing.
  settings.framesPerSecond = static_cast<int>(profile.framesPerSecond);
  settings.averageBitrate = profile.averageBitrate;
  settings.keyFrameInterval = static_cast<int>(profile.keyFrameInterval);
  state_->session = X264Session::open(settings);
  if (!state_->session) throw Error(EncoderError::creationFailed, std::nullopt, 0);
  state_->width = width;
  state_->height = height;
  state_->profileBitrate = state_->bitrate = state_->appliedBitrate = profile.averageBitrate;
  // Started last, when the fields the thread reads are set. The lambda holds State and not the
  // encoder, so the thread can finish after the encoder is gone.
  state_->thread = std::thread([state = state_] { state->run(); });
}

H264Encoder::~H264Encoder() { close(); }

void H264Encoder::encode(PixelBufferRef frame, std::int64_t presentationTimeNanoseconds) {
  if (!frame) return;
  if (frame->width() != width_ || frame->height() != height_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->isClosed) return;
  if (!state_->callbackTaken) {
    state_->onPacket = onPacket;
    state_->callbackTaken = true;
  }
  if (state_->frames.size() >= maximumQueuedFrames) state_->frames.pop_front();
  state_->frames.emplace_back(std::move(frame), presentationTimeNanoseconds);
  state_->wake.notify_one();
}

// Wakes nobody: the flag applies to the next frame taken from the queue, which may already be
// waiting there.
void H264Encoder::requestKeyFrame() {
  std::lock_guard lock(state_->mutex);
  state_->keyFrameRequested = true;
}

void H264Encoder::setBitrate(std::int64_t bitsPerSecond) {
  std::lock_guard lock(state_->mutex);
  state_->bitrate = std::clamp<std::int64_t>(bitsPerSecond, 1000, state_->profileBitrate);
  // Ends a pacing wait early, so the remaining debt is weighed at the new rate.
  state_->wake.notify_one();
}

std::int64_t H264Encoder::bitrate() const {
  std::lock_guard lock(state_->mutex);
  return state_->bitrate;
}

void H264Encoder::close() {
  {
    std::lock_guard lock(state_->mutex);
    // Only the first caller goes on to end the thread. A later one returns at once, possibly while
    // the last frames are still being encoded.
    if (state_->isClosed) return;
    state_->isClosed = true;
    // A close before any frame still lets the output thread see the callback.
    if (!state_->callbackTaken) {
      state_->onPacket = onPacket;
      state_->callbackTaken = true;
    }
    state_->wake.notify_one();
  }
  if (!state_->thread.joinable()) return;
  // From inside onPacket the output thread cannot be joined; it ends by itself and
  // owns everything it still touches.
  if (state_->thread.get_id() == std::this_thread::get_id())
    state_->thread.detach();
  else
    state_->thread.join();
}

}  // namespace tessary
