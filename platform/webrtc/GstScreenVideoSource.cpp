/*
 * Paces screen frames into a GStreamer appsrc. capturedFrame() sends a frame on the caller's
 * thread or parks it, while the thread in run() sends parked frames when due and repeats the last
 * one. Both go through push(), which renews the caps when needed and wraps the pixels in a buffer.
 * One mutex guards the elements, frames and due times. Frames are ignored until attach() supplies
 * the elements, and detach() returns the source to that state.
 */
#include "platform/webrtc/GstScreenVideoSource.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>

#include "platform/webrtc/GstTeardown.hpp"

namespace tessary {

// The thread uses the mutex, condition variable and state as soon as it starts, so thread_ has to
// stay the last member declared.
GstScreenVideoSource::GstScreenVideoSource() : thread_([this] { run(); }) {}

GstScreenVideoSource::~GstScreenVideoSource() {
  {
    // Without the lock the pacer could test the flag, miss the notify and sleep on, and join()
    // would hang.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  detach();
}

void GstScreenVideoSource::adaptOutputFormat(int width, int height, int framesPerSecond) {
  std::lock_guard guard(mutex_);
  bounds_ = {std::max(2, width), std::max(2, height)};
  framesPerSecond_ = std::max(1, framesPerSecond);
  inputSize_ = {};  // caps are set again with the next frame
}

void GstScreenVideoSource::limitSize(std::optional<Size> bounds) {
  std::lock_guard guard(mutex_);
  if (rateBounds_ == bounds) return;
  rateBounds_ = bounds;
  // An empty size matches no real frame, so the next push(), even of a repeat, works out the caps
  // again.
  inputSize_ = {};
}

GstScreenVideoSource::Size GstScreenVideoSource::sentSize() const {
  std::lock_guard guard(mutex_);
  return sentSize_;
}

std::chrono::nanoseconds GstScreenVideoSource::interval() const {
  return std::chrono::nanoseconds(1'000'000'000LL / framesPerSecond_);
}

// A request already pending keeps its time, so a burst is answered by one frame and cannot keep
// putting it off.
void GstScreenVideoSource::keyFrameRequested() {
  {
    std::lock_guard guard(mutex_);
    // A moment later, so the request reaches the encoder before the frame does; a held
    // frame goes within a frame interval anyway.
    if (!keyFrameDue_) keyFrameDue_ = Clock::now() + std::chrono::milliseconds(5);
  }
  wake_.notify_all();
}

void GstScreenVideoSource::run() {
  std::unique_lock guard(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (!appsrc_) {
      wake_.wait(guard);
      continue;
    }
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (held_) {
      if (now >= heldDue_) {
        lastTimestamp_ = heldTimestamp_;
        auto frame = std::move(held_);
        held_.reset();
        push(frame);
        keyFrameDue_.reset();
        continue;
      }
      consider(heldDue_);
    }
    if (keyFrameDue_ && !held_) {
      if (now >= *keyFrameDue_) {
        keyFrameDue_.reset();
        if (latest_) {
          repeated_.fetch_add(1);
          push(latest_);
        }
        continue;
      }
      consider(*keyFrameDue_);
    }
    // For a frame captured and sent at 0 ms, repeats fall due at 500 and 1000 ms; the next, at
    // 1500, is past 1005 and is not sent. The extra 5 ms let the second one through although each
    // push runs slightly late.
    if (latest_ && lastPush_ + repeatInterval <= lastCaptured_ + repeatFor + std::chrono::milliseconds(5)) {
      const auto due = lastPush_ + repeatInterval;
      if (now >= due) {
        repeated_.fetch_add(1);
        push(latest_);
        continue;
      }
      consider(due);
    }
    if (next)
      wake_.wait_until(guard, *next);
    else
      wake_.wait(guard);
  }
}

// The tighter side sets the scale: 1000x750 into 500x500 gives 0.5, so 500x375, and 375 is rounded
// down to 374 because NV12 halves the chroma in both directions. An empty frame gives 0x0.
GstScreenVideoSource::Size GstScreenVideoSource::fitted(Size frame, Size bounds) {
  if (frame.width <= 0 || frame.height <= 0) return {};
  const double scale = std::min({1.0, static_cast<double>(bounds.width) / frame.width,
                                 static_cast<double>(bounds.height) / frame.height});
  auto even = [](double v) { return std::max(2, static_cast<int>(v) & ~1); };
  return {even(frame.width * scale), even(frame.height * scale)};
}

void GstScreenVideoSource::attach(GstElement* appsrc, GstElement* scaledCaps, GstElement* encoder) {
  {
    std::lock_guard guard(mutex_);
    if (appsrc_ || scaledCaps_) return;
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    scaledCaps_ = GST_ELEMENT(gst_object_ref(scaledCaps));
    encoder_ = encoder ? GST_ELEMENT(gst_object_ref(encoder)) : nullptr;
    inputSize_ = {};
    lastTimestamp_.reset();
  }
  wake_.notify_all();
}

void GstScreenVideoSource::detach() {
  GstElement* appsrc;
  GstElement* caps;
  GstElement* encoder;
  PixelBufferRef latest, held;
  {
    std::lock_guard guard(mutex_);
    appsrc = std::exchange(appsrc_, nullptr);
    caps = std::exchange(scaledCaps_, nullptr);
    encoder = std::exchange(encoder_, nullptr);
    latest = std::move(latest_);
    held = std::move(held_);
    latest_.reset();
    held_.reset();
    keyFrameDue_.reset();
  }
  // These unrefs may be the last ones and destroy the elements, which is left to the teardown
  // thread.
  if (appsrc || caps || encoder)
    GstTeardown::run([appsrc, caps, encoder] {
      if (appsrc) gst_object_unref(appsrc);
      if (caps) gst_object_unref(caps);
      if (encoder) gst_object_unref(encoder);
    });
}

void GstScreenVideoSource::captureStopped() {
  // Declared before the guard because locals are destroyed in reverse order.
  PixelBufferRef latest, held;  // released outside the lock
  std::lock_guard guard(mutex_);
  latest = std::move(latest_);
  held = std::move(held_);
  latest_.reset();
  held_.reset();
  keyFrameDue_.reset();
}

void GstScreenVideoSource::requestKeyFrame() {
  GstElement* encoder;
  {
    std::lock_guard guard(mutex_);
    encoder = encoder_ ? GST_ELEMENT(gst_object_ref(encoder_)) : nullptr;
  }
  if (!encoder) {
    keyFrameRequested();
    return;
  }
  // Upstream from the encoder's output, where the branch's probe sees it too and calls
  // keyFrameRequested().
  GstPad* pad = gst_element_get_static_pad(encoder, "src");
  // Sent with mutex_ free: keyFrameRequested() locks it and would deadlock if the probe ran under
  // our lock.
  gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
  gst_object_unref(encoder);
}

void GstScreenVideoSource::capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) {
  if (!frame) return;
  {
    std::lock_guard guard(mutex_);
    if (!appsrc_) return;
    lastCaptured_ = Clock::now();
    // A tenth of the interval is allowed for jitter: at 30 fps a frame 30 ms after the last still
    // goes at once, while one 10 ms after it waits about 20 ms more. A timestamp that runs
    // backwards does not count as early.
    const std::int64_t spacing = interval().count() * 9 / 10;
    const bool early = lastTimestamp_ && timestampNs >= *lastTimestamp_ && timestampNs - *lastTimestamp_ < spacing;
    if (held_) dropped_.fetch_add(1);  // a newer one replaces it
    held_.reset();
    if (!early) {
      lastTimestamp_ = timestampNs;
      push(frame);
      keyFrameDue_.reset();
    } else {
      // Its turn comes when a frame interval has passed since the last one sent.
      held_ = std::move(frame);
      heldTimestamp_ = timestampNs;
      // Capture timestamps are compared only with each other; the remainder is added to the steady
      // clock, so the two clocks need not agree.
      heldDue_ = Clock::now() + std::chrono::nanoseconds(spacing - (timestampNs - *lastTimestamp_));
    }
  }
  // Either way the pacer's next moment changed (the held frame's turn, or the repeat).
  wake_.notify_all();
}

void GstScreenVideoSource::push(const PixelBufferRef& frame) {
  latest_ = frame;
  lastPush_ = Clock::now();
  const Size size{frame->width(), frame->height()};
  if (!(size == inputSize_)) {
    inputSize_ = size;
    Size bounds = bounds_;
    if (rateBounds_) bounds = {std::min(bounds.width, rateBounds_->width), std::min(bounds.height, rateBounds_->height)};
    const Size out = fitted(size, bounds);
    sentSize_ = out;
    GstCaps* in = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, size.width,
                                      "height", G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION,
                                      framesPerSecond_, 1, "colorimetry", G_TYPE_STRING, "bt709", NULL);
    GstCaps* scaled = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, out.width, "height", G_TYPE_INT,
                                          out.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
    g_object_set(scaledCaps_, "caps", scaled, NULL);
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), in);
    gst_caps_unref(in);
    gst_caps_unref(scaled);
  }

  // Wrap the frame's planes: the buffer keeps the frame alive until the encoder is done.
  const auto* luma = frame->luma();
  const gsize lumaBytes = static_cast<gsize>(frame->lumaStride()) * size.height;
  const gsize total = lumaBytes + static_cast<gsize>(frame->chromaStride()) * (size.height / 2);
  auto* keep = new PixelBufferRef(frame);
  // Read-only, because latest_ may send the same pixels again: an element that wants to write must
  // copy. The lambda runs when the memory is freed, possibly on another thread.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(luma), total, 0, total, keep,
      [](gpointer p) { delete static_cast<PixelBufferRef*>(p); });
  // The real offsets and strides; from the caps alone, elements would assume GStreamer's default
  // layout for this size.
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, static_cast<gsize>(frame->chroma() - frame->luma())};
  gint strides[GST_VIDEO_MAX_PLANES] = {frame->lumaStride(), frame->chromaStride()};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, static_cast<guint>(size.width),
                                 static_cast<guint>(size.height), 2, offsets, strides);
  // The encoder has not taken the waiting frame yet: the appsrc leaks it for this one.
  if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) > 0) dropped_.fetch_add(1);
  // The appsrc takes the buffer over even when it refuses it, so there is nothing to unref here.
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK)
    pushed_.fetch_add(1);
  else
    dropped_.fetch_add(1);
}

}  // namespace tessary
