#include "platform/capture/PipeWireCaptureStream.hpp"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tessary {
namespace {

constexpr int maximumSide = 16384;
// Regions of damage a buffer may carry; a compositor folds more into fewer.
constexpr int damageRegions = 16;
// A buffer's worth of loop work at most per turn of the queue, so frames and other
// tasks on the queue interleave.
constexpr int iterationsPerTurn = 16;

std::int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void initialisePipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Safe on a hook never added or already removed.
void removeHook(spa_hook& hook) {
  if (!hook.link.next) return;
  spa_hook_remove(&hook);
  hook = spa_hook{};
}

struct Image {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
};

// The picture of a buffer, when its memory is mapped and holds the whole picture.
std::optional<Image> imageOf(const pw_buffer* buffer, int width, int height) {
  const spa_buffer* b = buffer ? buffer->buffer : nullptr;
  if (!b || b->n_datas < 1) return std::nullopt;
  const spa_data& data = b->datas[0];
  if (!data.data || !data.chunk) return std::nullopt;
  std::int64_t row = std::int64_t(width) * 4;
  std::int64_t stride = data.chunk->stride != 0 ? data.chunk->stride : row;
  std::int64_t offset = data.chunk->offset;
  if (stride < row || offset < 0) return std::nullopt;
  if (offset + stride * (height - 1) + row > std::int64_t(data.maxsize)) return std::nullopt;
  return Image{static_cast<const std::uint8_t*>(data.data) + offset, int(stride)};
}

}  // namespace

struct PipeWireCaptureStream::PipeWire {
  explicit PipeWire(boost::asio::io_context& context) : timer(context) {}
  ~PipeWire() {
    if (descriptor) {
      boost::system::error_code ignored;
      descriptor->cancel(ignored);
      descriptor->release();  // the loop owns its descriptor
    }
    if (stream) pw_stream_destroy(stream);
    if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_loop_destroy(loop);
  }
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
  boost::asio::steady_timer timer;
};

// PipeWire's hooks, and the event tables they point into.
struct PipeWireCaptureStream::Listeners {
  spa_hook core{};
  spa_hook registry{};
  spa_hook stream{};
  pw_core_events coreEvents{};
  pw_registry_events registryEvents{};
  pw_stream_events streamEvents{};
  // For the round trip that make() waits on.
  int syncSequence = -1;
  bool synced = false;
  bool nodeSeen = false;
  bool connected = false;  // the stream went past connecting
};

PipeWireCaptureStream::PipeWireCaptureStream(const Configuration& configuration, SerialQueue& queue)
    : configuration_(configuration), queue_(queue) {}

PipeWireCaptureStream::~PipeWireCaptureStream() {
  if (entered_) {
    // Dropped while running: the loop is left by the thread that entered it.
    auto leave = [this] {
      disconnectStream();
      pw_loop_leave(pw_->loop);
    };
    if (queue_.isCurrent()) {
      leave();
    } else {
      queue_.sync(leave);
    }
  }
  if (listeners_) {
    removeHook(listeners_->stream);
    removeHook(listeners_->registry);
    removeHook(listeners_->core);
  }
  pw_.reset();
}

std::shared_ptr<PipeWireCaptureStream> PipeWireCaptureStream::make(const Configuration& configuration,
                                                                   SerialQueue& queue) {
  if (configuration.width < 0 || configuration.height < 0 || configuration.width > maximumSide ||
      configuration.height > maximumSide || (configuration.width == 0) != (configuration.height == 0))
    return nullptr;
  initialisePipeWire();
  std::shared_ptr<PipeWireCaptureStream> self(new PipeWireCaptureStream(configuration, queue));
  self->pw_ = std::make_unique<PipeWire>(queue.context());
  self->listeners_ = std::make_unique<Listeners>();
  PipeWire& pw = *self->pw_;
  Listeners& l = *self->listeners_;

  pw.loop = pw_loop_new(nullptr);
  if (!pw.loop) return nullptr;
  pw.context = pw_context_new(pw.loop, nullptr, 0);
  if (!pw.context) return nullptr;
  if (configuration.pipeWireFd >= 0) {
    int fd = fcntl(configuration.pipeWireFd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;
    pw.core = pw_context_connect_fd(pw.context, fd, nullptr, 0);
    if (!pw.core) {
      close(fd);
      return nullptr;
    }
  } else {
    pw.core = pw_context_connect(pw.context, nullptr, 0);
    if (!pw.core) return nullptr;
  }

  l.coreEvents.version = PW_VERSION_CORE_EVENTS;
  l.coreEvents.done = [](void* data, std::uint32_t id, int seq) {
    auto* s = static_cast<PipeWireCaptureStream*>(data);
    if (id == PW_ID_CORE && seq == s->listeners_->syncSequence) s->listeners_->synced = true;
  };
  l.coreEvents.error = [](void* data, std::uint32_t id, int, int, const char*) {
    // Errors of the connection itself; a stream's own come through its state.
    if (id == PW_ID_CORE) static_cast<PipeWireCaptureStream*>(data)->connectionFailed();
  };
  pw_core_add_listener(pw.core, &l.core, &l.coreEvents, self.get());

  pw.registry = pw_core_get_registry(pw.core, PW_VERSION_REGISTRY, 0);
  if (!pw.registry) return nullptr;
  l.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
  l.registryEvents.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                               const spa_dict*) {
    auto* s = static_cast<PipeWireCaptureStream*>(data);
    if (id == s->configuration_.nodeId && type && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
      s->listeners_->nodeSeen = true;
  };
  l.registryEvents.global_remove = [](void* data, std::uint32_t id) {
    static_cast<PipeWireCaptureStream*>(data)->nodeRemoved(id);
  };
  pw_registry_add_listener(pw.registry, &l.registry, &l.registryEvents, self.get());

  // One round trip: the daemon answers, and the node is among the objects it lists.
  l.syncSequence = pw_core_sync(pw.core, PW_ID_CORE, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  pw_loop_enter(pw.loop);
  while (!l.synced && !self->failed_ && std::chrono::steady_clock::now() < deadline) {
    if (pw_loop_iterate(pw.loop, 50) < 0 && errno != EINTR) break;
  }
  pw_loop_leave(pw.loop);
  if (!l.synced || self->failed_ || !l.nodeSeen) return nullptr;

  l.streamEvents.version = PW_VERSION_STREAM_EVENTS;
  l.streamEvents.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
    static_cast<PipeWireCaptureStream*>(data)->streamStateChanged(state);
  };
  l.streamEvents.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) static_cast<PipeWireCaptureStream*>(data)->formatChanged(param);
  };
  l.streamEvents.remove_buffer = [](void* data, pw_buffer* buffer) {
    static_cast<PipeWireCaptureStream*>(data)->bufferRemoved(buffer);
  };
  l.streamEvents.process = [](void* data) { static_cast<PipeWireCaptureStream*>(data)->buffersArrived(); };
  return self;
}

std::optional<std::pair<int, int>> PipeWireCaptureStream::sourceSize() const {
  if (sourceWidth_ <= 0 || sourceHeight_ <= 0) return std::nullopt;
  return std::pair{sourceWidth_, sourceHeight_};
}

void PipeWireCaptureStream::start() {
  if (running_ || !pw_) return;
  running_ = true;
  ++run_;
  // While entered, work that PipeWire's own threads hand to this loop waits for it to run
  // here; otherwise they would run it themselves, beside the queue.
  if (!entered_) {
    pw_loop_enter(pw_->loop);
    entered_ = true;
  }
  if (failed_ || !connectStream()) return lost();
  if (!pw_->descriptor)
    pw_->descriptor =
        std::make_unique<boost::asio::posix::stream_descriptor>(queue_.context(), pw_loop_get_fd(pw_->loop));
  waitForEvents();
  iterate();
}

void PipeWireCaptureStream::stop() {
  running_ = false;
  if (!pw_) return;
  boost::system::error_code ignored;
  if (pw_->descriptor) pw_->descriptor->cancel(ignored);
  pw_->timer.cancel();
  waiting_ = false;  // the cancelled wait's handler belongs to this run and does nothing
  disconnectStream();
  if (entered_) {
    pw_loop_leave(pw_->loop);
    entered_ = false;
  }
}

void PipeWireCaptureStream::captureNow() {
  if (!running_) return;
  if (held_ && converter_) {
    convertHeld(true);
  } else {
    wholeWanted_ = true;  // the first buffer is converted whole anyway
  }
}

bool PipeWireCaptureStream::connectStream() {
  PipeWire& pw = *pw_;
  Listeners& l = *listeners_;
  pw_properties* properties =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                        // Only this node: when it goes, the capture ends instead of moving elsewhere.
                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  pw.stream = pw_stream_new(pw.core, "tessary-capture", properties);
  if (!pw.stream) return false;
  l.connected = false;
  pw_stream_add_listener(pw.stream, &l.stream, &l.streamEvents, this);

  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle defaultSize{1920, 1080}, smallest{1, 1}, largest{maximumSide, maximumSide};
  spa_fraction defaultRate{0, 1}, slowest{0, 1}, fastest{1000, 1};
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
                      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
                      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &slowest, &fastest), 0);
  // Frames past the stream's rate would only be dropped here: a compositor that throttles
  // its cast to this rate spares copying them.
  auto interval = configuration_.minimumFrameInterval.count();
  if (interval > 0) {
    std::uint32_t rate = std::uint32_t(std::clamp<std::int64_t>(1'000'000'000 / interval, 1, 1000));
    spa_fraction most{rate, 1}, least{1, 1};
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most),
                        0);
  }
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(pw.stream, PW_DIRECTION_INPUT, configuration_.nodeId, flags, params, 1) < 0) return false;
  return true;
}

void PipeWireCaptureStream::disconnectStream() {
  // The stream's buffers go with it, the held one too.
  if (held_ && pw_->stream) pw_stream_queue_buffer(pw_->stream, held_);
  held_ = nullptr;
  if (pw_->stream) {
    removeHook(listeners_->stream);
    pw_stream_destroy(pw_->stream);
    pw_->stream = nullptr;
  }
  converter_.reset();
  damage_.reset();
  reordered_ = {};
  sourceWidth_ = sourceHeight_ = 0;
  dirty_ = false;
  wholeWanted_ = true;
  wholeNext_ = false;
  lastSequence_.reset();
  timerArmed_ = false;
}

// The loop's descriptor is waited on before the loop runs, so an event that comes while
// it runs wakes the next turn instead of slipping between the run and the wait.
void PipeWireCaptureStream::waitForEvents() {
  if (!running_ || waiting_ || !pw_->descriptor) return;
  waiting_ = true;
  std::weak_ptr<PipeWireCaptureStream> weak = weak_from_this();
  pw_->descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [weak, run = run_](const boost::system::error_code& error) {
                                auto self = weak.lock();
                                // A wait of an earlier run, cancelled by its stop().
                                if (!self || run != self->run_) return;
                                self->waiting_ = false;
                                if (error || !self->running_) return;
                                self->waitForEvents();
                                self->iterate();
                              });
}

void PipeWireCaptureStream::iterate() {
  if (!running_) return;
  int dispatched = 0;
  int turns = 0;
  while (turns++ < iterationsPerTurn && (dispatched = pw_loop_iterate(pw_->loop, 0)) > 0) {
  }
  if (dispatched > 0) {
    // More is waiting than one turn takes: the rest in a turn of its own.
    std::weak_ptr<PipeWireCaptureStream> weak = weak_from_this();
    boost::asio::post(queue_.context(), [weak] {
      if (auto self = weak.lock()) self->iterate();
    });
  }
  afterEvents();
}

// What the callbacks recorded, acted on outside PipeWire's own dispatch.
void PipeWireCaptureStream::afterEvents() {
  if (!running_) return;
  if (failed_) return lost();
  schedule();
}

void PipeWireCaptureStream::schedule() {
  if (!running_ || !dirty_ || timerArmed_ || !held_) return;
  auto due = lastFrame_ + configuration_.minimumFrameInterval;
  auto now = std::chrono::steady_clock::now();
  if (now >= due) {
    convertHeld(false);
    return;
  }
  timerArmed_ = true;
  pw_->timer.expires_at(due);
  std::weak_ptr<PipeWireCaptureStream> weak = weak_from_this();
  pw_->timer.async_wait([weak, run = run_](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || run != self->run_) return;
    self->timerArmed_ = false;
    if (error || !self->running_) return;
    // A whole conversion asked for meanwhile may already have covered the change.
    if (self->dirty_) self->convertHeld(false);
  });
}

void PipeWireCaptureStream::convertHeld(bool whole) {
  if (!running_ || !held_ || !converter_ || !damage_) return;
  auto image = imageOf(held_, sourceWidth_, sourceHeight_);
  if (!image) return;
  auto now = std::chrono::steady_clock::now();
  std::int64_t capturedAt = whole ? monotonicNow() : heldArrival_;
  // A whole conversion now and then mends whatever a producer changed without saying.
  if (wholeWanted_ || lastWholeConversion_ + wholeConversionInterval <= now) whole = true;
  if (whole) damage_->addAll();
  const std::uint8_t* pixels = image->pixels;
  int stride = image->stride;
  if (redBlueSwapped_) {
    // The converter reads BGRX: the parts it is about to read, reordered into a copy of
    // the picture that is kept up to date between buffers. It reads whole 2x2 blocks.
    const int row = sourceWidth_ * 4;
    reordered_.resize(std::size_t(row) * sourceHeight_);
    for (const ImageRect& rect : damage_->rects()) {
      int left = std::max(0, rect.left & ~1), right = std::min(sourceWidth_, (rect.right + 1) & ~1);
      int top = std::max(0, rect.top & ~1), bottom = std::min(sourceHeight_, (rect.bottom + 1) & ~1);
      for (int y = top; y < bottom; ++y) {
        const std::uint8_t* from = pixels + std::ptrdiff_t(y) * stride;
        std::uint8_t* to = reordered_.data() + std::ptrdiff_t(y) * row;
        for (int x = left; x < right; ++x) {
          const std::uint8_t* p = from + std::ptrdiff_t(x) * 4;
          std::uint8_t* q = to + std::ptrdiff_t(x) * 4;
          q[0] = p[2];
          q[1] = p[1];
          q[2] = p[0];
          q[3] = p[3];
        }
      }
    }
    pixels = reordered_.data();
    stride = row;
  }
  PixelBufferRef frame =
      whole ? converter_->convert(pixels, stride) : converter_->convertChanged(pixels, stride, damage_->rects());
  damage_->clear();
  dirty_ = false;
  wholeWanted_ = false;
  lastFrame_ = now;
  if (whole) lastWholeConversion_ = now;
  if (frame && onFrame) onFrame(std::move(frame), capturedAt);
}

void PipeWireCaptureStream::lost() {
  if (!running_) return;
  stop();
  failed_ = true;
  if (auto callback = std::move(onStop)) callback();
}

void PipeWireCaptureStream::formatChanged(const spa_pod* format) {
  // Buffers of the old format are about to go; so are the held one and the converter.
  held_ = nullptr;
  converter_.reset();
  damage_.reset();
  sourceWidth_ = sourceHeight_ = 0;
  if (!format || !pw_->stream) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    failed_ = true;
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(format, &info) < 0) {
    failed_ = true;
    return;
  }
  int width = int(info.size.width), height = int(info.size.height);
  bool known = info.format == SPA_VIDEO_FORMAT_BGRx || info.format == SPA_VIDEO_FORMAT_BGRA ||
               info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
  if (!known || width <= 0 || height <= 0 || width > maximumSide || height > maximumSide) {
    failed_ = true;
    return;
  }
  redBlueSwapped_ = info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
  // NV12 wants even sides: an odd source loses its last column or row.
  int outWidth = configuration_.width ? configuration_.width : width & ~1;
  int outHeight = configuration_.height ? configuration_.height : height & ~1;
  converter_ = NV12Converter::make(width, height, outWidth, outHeight);
  if (!converter_) {
    failed_ = true;
    return;
  }
  sourceWidth_ = width;
  sourceHeight_ = height;
  damage_.emplace(width, height);
  reordered_ = {};
  wholeWanted_ = true;

  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      // One buffer stays with the stream between frames; the producer keeps the others.
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 3, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * damageRegions, sizeof(spa_meta_region),
                               sizeof(spa_meta_region) * damageRegions)));
  pw_stream_update_params(pw_->stream, params, 3);
}

void PipeWireCaptureStream::buffersArrived() {
  if (!pw_->stream) return;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(pw_->stream)) {
    const spa_buffer* b = buffer->buffer;
    auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
    // Damage counts from the buffer before. A buffer the graph dropped on the way (a gap
    // in the producer's numbering) took its damage with it: the next picture is whole.
    if (header) {
      if (lastSequence_ && header->seq > *lastSequence_ + 1) wholeNext_ = true;
      lastSequence_ = std::max(lastSequence_.value_or(0), header->seq);
    }
    // An empty chunk carries metadata alone (a cursor update): no new picture.
    bool picture = !corrupted && b->n_datas >= 1 && b->datas[0].chunk && b->datas[0].chunk->size > 0 &&
                   !(b->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
                   imageOf(buffer, sourceWidth_, sourceHeight_).has_value();
    if (!picture || !damage_) {
      pw_stream_queue_buffer(pw_->stream, buffer);
      continue;
    }
    // Buffers not converted add up.
    if (wholeNext_) {
      damage_->addAll();
      wholeNext_ = false;
    } else if (const spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
      const auto* region = static_cast<const spa_meta_region*>(meta->data);
      std::size_t count = meta->size / sizeof(spa_meta_region);
      for (std::size_t i = 0; i < count && spa_meta_region_is_valid(&region[i]); ++i) {
        const spa_region& r = region[i].region;
        auto clampSide = [](std::int64_t v) { return int(std::clamp<std::int64_t>(v, -maximumSide, 2 * maximumSide)); };
        damage_->add({clampSide(r.position.x), clampSide(r.position.y),
                      clampSide(std::int64_t(r.position.x) + r.size.width),
                      clampSide(std::int64_t(r.position.y) + r.size.height)});
      }
    } else {
      damage_->addAll();
    }
    if (held_) pw_stream_queue_buffer(pw_->stream, held_);
    held_ = buffer;
    heldArrival_ = monotonicNow();
    if (!damage_->empty() || wholeWanted_) dirty_ = true;
  }
}

void PipeWireCaptureStream::bufferRemoved(pw_buffer* buffer) {
  if (buffer == held_) held_ = nullptr;
}

void PipeWireCaptureStream::streamStateChanged(int state) {
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      failed_ = true;
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      if (listeners_->connected) failed_ = true;
      break;
    case PW_STREAM_STATE_PAUSED:
    case PW_STREAM_STATE_STREAMING:
      listeners_->connected = true;
      break;
    default:
      break;
  }
}

void PipeWireCaptureStream::nodeRemoved(std::uint32_t id) {
  if (id == configuration_.nodeId) failed_ = true;
}

void PipeWireCaptureStream::connectionFailed() { failed_ = true; }

}  // namespace tessary
