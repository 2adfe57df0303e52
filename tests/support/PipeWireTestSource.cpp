/*
 * Feeds a PipeWire video stream from a picture kept in memory. The constructor starts a loop
 * thread, connects on the given descriptor and offers one fixed format; once a consumer settles
 * it, the format callback answers with the buffer layout and metadata. From then on send() copies
 * the picture into a free buffer and queues it. The callbacks run on the loop thread, so the other
 * methods take the loop lock before they touch the shared state.
 */
#include "tests/support/PipeWireTestSource.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace tessary::test {

// Handed to the stream callbacks as their user data, so its address must hold while the listener
// is attached. A null loop or stream means that setup failed or the stream was closed, and the
// methods test for that first.
struct PipeWireTestSource::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_events events{};
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  bool damageMeta = false;
  bool damageSeen = false;  // the last buffer sent carried damage metadata
  int sent = 0;
};

namespace {

spa_video_format formatOf(PipeWireTestSource::Format format) {
  switch (format) {
    case PipeWireTestSource::Format::bgrx:
      return SPA_VIDEO_FORMAT_BGRx;
    case PipeWireTestSource::Format::rgbx:
      return SPA_VIDEO_FORMAT_RGBx;
    case PipeWireTestSource::Format::bgra:
      return SPA_VIDEO_FORMAT_BGRA;
    case PipeWireTestSource::Format::rgba:
      return SPA_VIDEO_FORMAT_RGBA;
  }
  // Reached for a value outside the enumeration; the cases above return for the named ones.
  return SPA_VIDEO_FORMAT_BGRx;
}

}  // namespace

PipeWireTestSource::PipeWireTestSource(int fd, const Options& options)
    : options_(options),
      picture_(std::size_t(options.width) * options.height * 4, 0),
      state_(std::make_unique<State>()) {
  static std::once_flag once;
  // Library setup is needed once per process, however many sources a test creates.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  State& s = *state_;
  s.loop = pw_thread_loop_new("test-source", nullptr);
  // Until the descriptor is passed to PipeWire it belongs to this constructor, so the early exits
  // close it.
  if (!s.loop) {
    ::close(fd);
    return;
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) {
    ::close(fd);
    return;
  }
  pw_thread_loop_start(s.loop);
  // The loop thread is running now. Holding the lock until the stream is connected keeps callbacks
  // from seeing a half-built state.
  pw_thread_loop_lock(s.loop);
  // Takes over the descriptor, also on failure, so the exit below must not close it again.
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  if (!s.core) {
    pw_thread_loop_unlock(s.loop);
    return;
  }
  s.stream = pw_stream_new(s.core, "tessary-test-source",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                             PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
  s.events.version = PW_VERSION_STREAM_EVENTS;
  s.events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<State*>(data);
    self->state = state;
    pw_thread_loop_signal(self->loop, false);
  };
  s.events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<State*>(data);
    // Other parameters arrive here too, and a null format means that the format was cleared;
    // neither calls for buffers.
    if (id == SPA_PARAM_Format && param) {
      spa_video_info_raw info{};
      spa_format_video_raw_parse(param, &info);
      // The four formats offered all use 4 bytes a pixel: a 640x360 picture gives a stride of 2560
      // and a buffer of 921600 bytes.
      int stride = int(info.size.width) * 4;
      std::uint8_t storage[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
      const spa_pod* params[3];
      // Asks for 6 buffers but accepts 2 to 16, each with one block of memory backed by a memfd.
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(6, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
          SPA_POD_Int(stride * int(info.size.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
          SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
      params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
      // Asks for room for 16 damage regions and accepts as few as one.
      params[2] = static_cast<const spa_pod*>(
          spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                     SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                                     SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                                              sizeof(spa_meta_region) * 16)));
      // The damage entry is last in the array, so a count of 2 leaves it out.
      pw_stream_update_params(self->stream, params, self->damageMeta ? 3 : 2);
    }
  };
  s.damageMeta = options.damage;
  pw_stream_add_listener(s.stream, &s.listener, &s.events, &s);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle size{std::uint32_t(options.width), std::uint32_t(options.height)};
  // A rate of 0/1 declares a variable frame rate: frames come when the test sends them.
  spa_fraction rate{0, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(formatOf(options.format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
  // As the driver, this stream sets the pace of the graph rather than waiting for another node's
  // cycle. Mapped buffers give send() a pointer it can write pixels through.
  pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(s.loop);
}

// The stream goes first, under the lock while the loop still runs. Stopping the loop must happen
// without the lock, since it joins the thread; after that the core and context can be torn down
// with no callback running, and the loop they use goes last.
PipeWireTestSource::~PipeWireTestSource() {
  close();
  State& s = *state_;
  if (s.loop) pw_thread_loop_stop(s.loop);
  if (s.core) pw_core_disconnect(s.core);
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
}

std::uint32_t PipeWireTestSource::nodeId() const {
  State& s = *state_;
  if (!s.loop || !s.stream) return 0;
  pw_thread_loop_lock(s.loop);
  // The states are ordered, so this covers paused and streaming and leaves out error, unconnected
  // and connecting.
  std::uint32_t id = s.state >= PW_STREAM_STATE_PAUSED ? pw_stream_get_node_id(s.stream) : 0;
  pw_thread_loop_unlock(s.loop);
  return id == SPA_ID_INVALID ? 0 : id;
}

bool PipeWireTestSource::streaming() const {
  State& s = *state_;
  if (!s.loop || !s.stream) return false;
  pw_thread_loop_lock(s.loop);
  bool streaming = s.state == PW_STREAM_STATE_STREAMING;
  pw_thread_loop_unlock(s.loop);
  return streaming;
}

bool PipeWireTestSource::damageNegotiated() const {
  State& s = *state_;
  if (!s.loop) return false;
  pw_thread_loop_lock(s.loop);
  bool seen = s.damageSeen;
  pw_thread_loop_unlock(s.loop);
  return seen;
}

// Edges are clamped to the picture and right and bottom are exclusive, so an inverted or outside
// rectangle draws nothing. The colour is 0xRRGGBB stored blue first: 0x102030 becomes the bytes 30
// 20 10 FF.
void PipeWireTestSource::fill(ImageRect rect, std::uint32_t rgb) {
  rect.left = std::clamp(rect.left, 0, options_.width);
  rect.right = std::clamp(rect.right, 0, options_.width);
  rect.top = std::clamp(rect.top, 0, options_.height);
  rect.bottom = std::clamp(rect.bottom, 0, options_.height);
  for (int y = rect.top; y < rect.bottom; ++y)
    for (int x = rect.left; x < rect.right; ++x) {
      std::uint8_t* p = picture_.data() + (std::size_t(y) * options_.width + x) * 4;
      p[0] = std::uint8_t(rgb);
      p[1] = std::uint8_t(rgb >> 8);
      p[2] = std::uint8_t(rgb >> 16);
      p[3] = 0xFF;
    }
}

void PipeWireTestSource::pace() {
  // A compositor's frames come once per refresh at most; buffers queued back to back,
  // faster than the graph runs a cycle, may be held back or dropped on the way.
  auto due = lastSent_ + std::chrono::milliseconds(4);
  if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
  // Read again after the sleep, so the next gap counts from when this call really finished.
  lastSent_ = std::chrono::steady_clock::now();
}

bool PipeWireTestSource::send(const std::optional<std::vector<ImageRect>>& damage) {
  State& s = *state_;
  if (!s.loop || !s.stream) return false;
  // Waits before taking the lock, so the loop thread can go on working during the sleep.
  pace();
  pw_thread_loop_lock(s.loop);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
  // No buffer is free while the consumer holds them all or before any have been negotiated.
  if (!buffer) {
    pw_thread_loop_unlock(s.loop);
    return false;
  }
  spa_buffer* b = buffer->buffer;
  spa_data& data = b->datas[0];
  const int row = options_.width * 4;
  // The picture is stored blue first, so the red-first formats need bytes 0 and 2 exchanged: 30 20
  // 10 FF goes out as 10 20 30 FF.
  bool swap = options_.format == Format::rgbx || options_.format == Format::rgba;
  auto* out = static_cast<std::uint8_t*>(data.data);
  for (int y = 0; y < options_.height; ++y) {
    const std::uint8_t* from = picture_.data() + std::size_t(y) * row;
    std::uint8_t* to = out + std::size_t(y) * row;
    if (!swap) {
      std::memcpy(to, from, std::size_t(row));
      continue;
    }
    for (int x = 0; x < options_.width; ++x) {
      to[x * 4] = from[x * 4 + 2];
      to[x * 4 + 1] = from[x * 4 + 1];
      to[x * 4 + 2] = from[x * 4];
      to[x * 4 + 3] = from[x * 4 + 3];
    }
  }
  data.chunk->offset = 0;
  data.chunk->stride = row;
  data.chunk->size = std::uint32_t(row) * std::uint32_t(options_.height);
  data.chunk->flags = 0;
  if (auto* header =
          static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    // Numbers start at 0 and are shared with sendEmpty(), so they follow the order of queueing.
    header->seq = std::uint64_t(s.sent);
  }
  spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage);
  s.damageSeen = meta != nullptr;
  if (meta) {
    auto* regions = static_cast<spa_meta_region*>(meta->data);
    std::size_t capacity = meta->size / sizeof(spa_meta_region);
    // No value and an empty list differ: the first becomes one rectangle over the whole picture,
    // the second leaves no rectangles, so the end mark lands in slot 0.
    std::vector<ImageRect> rects = damage.value_or(std::vector<ImageRect>{{0, 0, options_.width, options_.height}});
    std::size_t n = 0;
    for (const ImageRect& r : rects) {
      // Keeps one slot for the end mark: with room for 16 regions, at most 15 rectangles are
      // written.
      if (n + 1 >= capacity) break;
      regions[n++].region = SPA_REGION(r.left, r.top, std::uint32_t(r.right - r.left), std::uint32_t(r.bottom - r.top));
    }
    // A region of zero size ends the list. Buffers are reused, so without it a reader could run on
    // into regions from an earlier frame.
    if (n < capacity) regions[n].region = SPA_REGION(0, 0, 0, 0);
  }
  // Gives the buffer back to the stream; its memory must not be written after this.
  pw_stream_queue_buffer(s.stream, buffer);
  ++s.sent;
  pw_thread_loop_unlock(s.loop);
  return true;
}

bool PipeWireTestSource::sendEmpty() {
  State& s = *state_;
  if (!s.loop || !s.stream) return false;
  pace();
  pw_thread_loop_lock(s.loop);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
  if (!buffer) {
    pw_thread_loop_unlock(s.loop);
    return false;
  }
  // A size of zero tells the consumer that there are no pixels to read; the old ones stay in the
  // buffer untouched.
  buffer->buffer->datas[0].chunk->size = 0;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->seq = std::uint64_t(s.sent);
  }
  pw_stream_queue_buffer(s.stream, buffer);
  ++s.sent;
  pw_thread_loop_unlock(s.loop);
  return true;
}

int PipeWireTestSource::sent() const {
  State& s = *state_;
  if (!s.loop) return 0;
  pw_thread_loop_lock(s.loop);
  int sent = s.sent;
  pw_thread_loop_unlock(s.loop);
  return sent;
}

// Safe to repeat, as the null stream ends a second call early. The listener is removed first so
// that destroying the stream calls nothing back. Afterwards sending fails and nodeId() gives 0,
// while sent() keeps its count.
void PipeWireTestSource::close() {
  State& s = *state_;
  if (!s.loop || !s.stream) return;
  pw_thread_loop_lock(s.loop);
  spa_hook_remove(&s.listener);
  pw_stream_destroy(s.stream);
  s.stream = nullptr;
  pw_thread_loop_unlock(s.loop);
}

}  // namespace tessary::test
