/*
 * Feeds captured NV12 frames into a GStreamer appsrc and sets the caps that limit their scaled
 * size. attach() takes its own references to the two elements, capturedFrame() paces, drops or
 * pushes each frame, and detach() gives the references up. Frames that arrive while nothing is
 * attached are ignored and not counted. One mutex guards the elements, bounds and pacing state, so
 * frames and format changes may come from different threads.
 */
#include "platform/webrtc/GstScreenVideoSource.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>

#include "platform/webrtc/GstTeardown.hpp"

namespace tessary {

GstScreenVideoSource::~GstScreenVideoSource() { detach(); }

void GstScreenVideoSource::adaptOutputFormat(int width, int height, int framesPerSecond) {
  std::lock_guard guard(mutex_);
  // The minimums keep the bounds usable for even sizes and the frame interval free of a division
  // by zero.
  bounds_ = {std::max(2, width), std::max(2, height)};
  framesPerSecond_ = std::max(1, framesPerSecond);
  inputSize_ = {};  // caps are set again with the next frame
}

// Keeps the aspect ratio, never enlarges, and rounds each side down to an even number of at least
// 2. A 2562x1602 frame in 1281x1000 bounds scales by 0.5 to 1281x801, giving 1280x800.
GstScreenVideoSource::Size GstScreenVideoSource::fitted(Size frame, Size bounds) {
  if (frame.width <= 0 || frame.height <= 0) return {};
  const double scale = std::min({1.0, static_cast<double>(bounds.width) / frame.width,
                                 static_cast<double>(bounds.height) / frame.height});
  auto even = [](double v) { return std::max(2, static_cast<int>(v) & ~1); };
  return {even(frame.width * scale), even(frame.height * scale)};
}

void GstScreenVideoSource::attach(GstElement* appsrc, GstElement* scaledCaps) {
  std::lock_guard guard(mutex_);
  // A second attach is ignored until detach() has run.
  if (appsrc_ || scaledCaps_) return;
  appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
  scaledCaps_ = GST_ELEMENT(gst_object_ref(scaledCaps));
  inputSize_ = {};
  lastTimestamp_.reset();
}

void GstScreenVideoSource::detach() {
  GstElement* appsrc;
  GstElement* caps;
  {
    std::lock_guard guard(mutex_);
    // Emptying the members under the lock makes a repeated detach harmless; the unrefs then run
    // through GstTeardown, outside the lock.
    appsrc = std::exchange(appsrc_, nullptr);
    caps = std::exchange(scaledCaps_, nullptr);
  }
  if (appsrc || caps)
    GstTeardown::run([appsrc, caps] {
      if (appsrc) gst_object_unref(appsrc);
      if (caps) gst_object_unref(caps);
    });
}

void GstScreenVideoSource::capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) {
  if (!frame) return;
  std::lock_guard guard(mutex_);
  if (!appsrc_) return;
  // Pacing: a frame closer than ~1/fps to the last one taken is skipped.
  const std::int64_t interval = 1'000'000'000LL / framesPerSecond_;
  // At 30 fps the interval is 33333333 ns, so gaps under 29999999 ns are skipped. A timestamp that
  // runs backwards is accepted and restarts the pacing.
  if (lastTimestamp_ && timestampNs >= *lastTimestamp_ && timestampNs - *lastTimestamp_ < interval * 9 / 10) {
    dropped_.fetch_add(1);
    return;
  }
  // The encoder has not taken the previous frame yet: this one goes.
  if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) > 0) {
    dropped_.fetch_add(1);
    return;
  }
  // Set only after both checks, so a dropped frame does not delay the next one.
  lastTimestamp_ = timestampNs;

  const Size size{frame->width(), frame->height()};
  if (!(size == inputSize_)) {
    inputSize_ = size;
    const Size out = fitted(size, bounds_);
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
  // This heap-held reference is deleted by the callback when GStreamer frees the wrapped memory.
  auto* keep = new PixelBufferRef(frame);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(luma), total, 0, total, keep,
      [](gpointer p) { delete static_cast<PixelBufferRef*>(p); });
  // Strides may exceed the width, so the real plane layout travels with the buffer.
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, static_cast<gsize>(frame->chroma() - frame->luma())};
  gint strides[GST_VIDEO_MAX_PLANES] = {frame->lumaStride(), frame->chromaStride()};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, static_cast<guint>(size.width),
                                 static_cast<guint>(size.height), 2, offsets, strides);
  // The push takes ownership of the buffer even when it fails, so no unref follows.
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK)
    pushed_.fetch_add(1);
  else
    dropped_.fetch_add(1);
}

}  // namespace tessary
