/*
 * Replays a phone's pointer, button, key, scroll and text events on an X display, one at a time on
 * a worker thread. The enqueue functions put jobs on a bounded queue; run takes them off and
 * runJob carries them out through injector_, handing the resulting pointer position to the job's
 * callback. queueLock_ guards the queue, the generations and the stop flag, injectLock_ guards
 * injector_ and pointerLocation, and probeLock_ guards the separate probe_, so asking for
 * availability does not wait for typing. Giving up a source raises its generation, which makes its
 * queued, running and half-typed jobs stop. Functions ending in Locked, and type, scroll, key and
 * currentLocation, expect the caller to hold injectLock_.
 */
#include "Tessary/session/MacInputController.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <pthread.h>

#include "platform/input/X11InputInjector.hpp"

namespace tessary {
namespace {

// Mac virtual key code → Linux evdev key code (X keycode − 8); 0: no counterpart.
constexpr std::array<std::uint8_t, 0x80> kEvdevForMacKey = [] {
  std::array<std::uint8_t, 0x80> t{};
  const std::pair<int, int> pairs[] = {
      {0x00, 30},  {0x01, 31},  {0x02, 32},  {0x03, 33},  {0x04, 35},  {0x05, 34},  {0x06, 44},  {0x07, 45},
      {0x08, 46},  {0x09, 47},  {0x0A, 86},  {0x0B, 48},  {0x0C, 16},  {0x0D, 17},  {0x0E, 18},  {0x0F, 19},
      {0x10, 21},  {0x11, 20},  {0x12, 2},   {0x13, 3},   {0x14, 4},   {0x15, 5},   {0x16, 7},   {0x17, 6},
      {0x18, 13},  {0x19, 10},  {0x1A, 8},   {0x1B, 12},  {0x1C, 9},   {0x1D, 11},  {0x1E, 27},  {0x1F, 24},
      {0x20, 22},  {0x21, 26},  {0x22, 23},  {0x23, 25},  {0x24, 28},  {0x25, 38},  {0x26, 36},  {0x27, 40},
      {0x28, 37},  {0x29, 39},  {0x2A, 43},  {0x2B, 51},  {0x2C, 53},  {0x2D, 49},  {0x2E, 50},  {0x2F, 52},
      {0x30, 15},  {0x31, 57},  {0x32, 41},  {0x33, 14},  {0x35, 1},
      {0x36, 97},   // right Command → right Control
      {0x37, 29},   // Command → Control
      {0x38, 42},  {0x39, 58},
      {0x3A, 56},   // Option → Alt
      {0x3B, 29},  {0x3C, 54},
      {0x3D, 100},  // right Option → right Alt
      {0x3E, 97},  {0x40, 187}, {0x41, 83},  {0x43, 55},  {0x45, 78},  {0x47, 69},  {0x48, 115}, {0x49, 114},
      {0x4A, 113}, {0x4B, 98},  {0x4C, 96},  {0x4E, 74},  {0x4F, 188}, {0x50, 189}, {0x51, 117}, {0x52, 82},
      {0x53, 79},  {0x54, 80},  {0x55, 81},  {0x56, 75},  {0x57, 76},  {0x58, 77},  {0x59, 71},  {0x5A, 190},
      {0x5B, 72},  {0x5C, 73},  {0x5D, 124}, {0x5E, 89},  {0x5F, 121}, {0x60, 63},  {0x61, 64},  {0x62, 65},
      {0x63, 61},  {0x64, 66},  {0x65, 67},  {0x66, 123}, {0x67, 87},  {0x68, 122}, {0x69, 183}, {0x6A, 186},
      {0x6B, 184}, {0x6D, 68},  {0x6E, 127}, {0x6F, 88},  {0x71, 185}, {0x72, 110}, {0x73, 102}, {0x74, 104},
      {0x75, 111}, {0x76, 62},  {0x77, 107}, {0x78, 60},  {0x79, 109}, {0x7A, 59},  {0x7B, 105}, {0x7C, 106},
      {0x7D, 108}, {0x7E, 103},
  };
  // Slots not listed stay 0, which x11Keycode reads as "no counterpart". The largest evdev code
  // here is 190, so adding 8 later still fits a byte.
  for (auto [mac, evdev] : pairs) t[static_cast<std::size_t>(mac)] = static_cast<std::uint8_t>(evdev);
  return t;
}();

// X keycodes 37, 64 and 50, the same values x11Keycode gives for the left modifier keys; key()
// relies on that match to notice when the pressed key is itself the modifier.
constexpr std::uint8_t kLeftControl = 29 + 8;
constexpr std::uint8_t kLeftAlt = 56 + 8;
constexpr std::uint8_t kLeftShift = 42 + 8;

// Decodes UTF-8 (already valid: it came through the JSON layer) into scalar values.
std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length. A stray continuation byte, or a
    // sequence cut off by the end of the text, is skipped one byte at a time instead of being read
    // past the end.
    int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte, then each continuation byte adds six
    // bits. For C3 A9: 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is 0xE9, "é".
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace

MacInputController::MacInputController(std::string displayName)
    : MacInputController(std::make_unique<X11InputInjector>(displayName),
                         std::make_unique<X11InputInjector>(displayName)) {}

// The pointer position is read before the worker exists, and the worker starts last, so it never
// sees half-built state.
MacInputController::MacInputController(std::unique_ptr<InputInjector> injector, std::unique_ptr<InputInjector> probe)
    : injector_(std::move(injector)), probe_(std::move(probe)) {
  refreshPointerLocation();
  worker_ = std::thread([this] { run(); });
}

// Waiting jobs are discarded without their callbacks being called. The join waits for the job in
// hand; a long text notices stopping_ after its current slice, so the wait does not cover the
// whole text.
MacInputController::~MacInputController() {
  {
    std::lock_guard guard(queueLock_);
    stopping_ = true;
    jobs_.clear();
    wake_.notify_all();
  }
  worker_.join();
}

void MacInputController::push(Job job) {
  {
    std::lock_guard guard(queueLock_);
    // Stamped under the same lock that abandon() takes to raise the generation, so a job falls
    // clearly before or after the abandonment.
    if (job.source) job.generation = generations_[static_cast<int>(*job.source)];
    if (!stopping_ && jobs_.size() < maximumQueuedEvents &&
        queuedTextBytes_ + job.textBytes <= maximumQueuedTextBytes) {
      queuedTextBytes_ += job.textBytes;
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // A phone that sends faster than this machine can type loses what does not fit.
  if (job.done) job.done(std::nullopt);
}

void MacInputController::enqueue(RemoteInputEvent event, PositionCallback done, Source source) {
  Job job;
  job.source = source;
  // The size must be read before the event is moved into the job below; it is what push() charges
  // against the text budget.
  if (auto* text = std::get_if<RemoteInputEvent::Text>(&event.value)) job.textBytes = text->text.size();
  job.event = std::move(event);
  job.done = std::move(done);
  push(std::move(job));
}

void MacInputController::enqueuePointerPosition(PositionCallback done, Source source) {
  Job job;
  job.source = source;
  job.kind = Job::Kind::position;
  job.done = std::move(done);
  push(std::move(job));
}

void MacInputController::enqueueReleaseAll() {
  Job job;
  job.kind = Job::Kind::release;
  push(std::move(job));
}

// Drops what the source still has queued and makes its running job count as abandoned, while jobs
// of other sources keep their order. Callbacks of the dropped jobs are destroyed, not called.
void MacInputController::abandon(Source source) {
  std::deque<Job> dropped;
  {
    std::lock_guard guard(queueLock_);
    if (stopping_) return;
    ++generations_[static_cast<int>(source)];
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->source == source) {
        queuedTextBytes_ -= it->textBytes;
        dropped.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    Job release;
    release.kind = Job::Kind::release;
    // The release goes in at the front and past the queue limits, so keys and buttons held for the
    // source are let go before another source's waiting events run, even when the queue is full.
    jobs_.push_front(std::move(release));
    wake_.notify_one();
  }
  // Destroyed outside the lock: a callback may hold what calls back in here.
  dropped.clear();
}

std::size_t MacInputController::queuedCount() {
  std::lock_guard guard(queueLock_);
  return jobs_.size();
}

// Jobs without a source, such as releases, are never abandoned.
bool MacInputController::isAbandoned(const Job& job) {
  std::lock_guard guard(queueLock_);
  return job.source && job.generation != generations_[static_cast<int>(*job.source)];
}

void MacInputController::run() {
  // Linux limits thread names to 15 characters plus the terminator; a longer one would be refused.
  pthread_setname_np(pthread_self(), "tessary.input");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queueLock_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Tested before the queue is looked at, so stopping wins over jobs still waiting.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Text counts against the budget only while it waits. The lock is let go before the job
      // runs, so callers can go on queueing during slow typing.
      queuedTextBytes_ -= job.textBytes;
    }
    runJob(job);
  }
}

void MacInputController::runJob(Job& job) {
  // Taken off the queue just before its phone was given up.
  if (isAbandoned(job)) return;
  std::optional<RemotePointerPosition> position;
  switch (job.kind) {
    case Job::Kind::release: releaseAll(); break;
    case Job::Kind::position:
      refreshPointerLocation();
      position = currentPointerPosition();
      break;
    case Job::Kind::event: {
      auto* text = std::get_if<RemoteInputEvent::Text>(&job.event->value);
      // Short text takes the ordinary path. Longer text bypasses handle(), so the availability
      // check and the validation are repeated here before typing starts.
      if (!text || text->text.size() <= textSliceLength) {
        position = handle(*job.event);
        break;
      }
      if (!isTrusted()) break;
      try {
        job.event->validated();
      } catch (const Error<RemoteInputValidationError>&) {
        break;
      }
      typeInSlices(text->text, job);
      position = currentPointerPosition();
      break;
    }
  }
  // Called with none of the controller's locks held, so the callback may queue further events. The
  // position is empty when the event could not be carried out, and a job abandoned while it ran
  // gets no call.
  if (job.done && !isAbandoned(job)) job.done(position);
}

// Types long text in pieces of textSliceLength characters, letting pointer moves through between
// them so the pointer does not freeze. Abandonment is checked before each slice, so at most the
// current one is still typed.
void MacInputController::typeInSlices(const std::string& text, const Job& job) {
  auto all = codePoints(text);
  for (std::size_t offset = 0; offset < all.size() && !isAbandoned(job); offset += textSliceLength) {
    std::vector<char32_t> slice(all.begin() + static_cast<std::ptrdiff_t>(offset),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), offset + textSliceLength)));
    {
      // Held for one slice only: the moves run below take this non-recursive mutex themselves and
      // would deadlock if it were still held.
      std::lock_guard guard(injectLock_);
      type(slice);
    }
    Job move;
    // The bound keeps a steady stream of moves from holding up the rest of the text forever. Only
    // moves are taken, so runJob does not come back into this function.
    for (int i = 0; i < 1024 && takeMoveBehindText(move); ++i) runJob(move);
    std::lock_guard guard(queueLock_);
    if (stopping_) return;
  }
}

// The pointer moves queued directly behind the text; nothing else may pass it.
bool MacInputController::takeMoveBehindText(Job& job) {
  std::lock_guard guard(queueLock_);
  if (jobs_.empty() || stopping_) return false;
  // Only the front job is considered. With move, click, move queued, the first move passes the
  // text, but the click and the move after it wait until the text is done. Moves carry no text
  // bytes, so the budget needs no change.
  auto& next = jobs_.front();
  if (next.kind != Job::Kind::event || !next.event) return false;
  const auto& value = next.event->value;
  if (!std::holds_alternative<RemoteInputEvent::PointerAbsolute>(value) &&
      !std::holds_alternative<RemoteInputEvent::PointerDelta>(value))
    return false;
  job = std::move(next);
  jobs_.pop_front();
  return true;
}

// Returns 0 for a key without a counterpart. Mac key 0x08, for example, maps to evdev 46 and so to
// X keycode 54.
std::uint8_t MacInputController::x11Keycode(std::uint16_t virtualKey) {
  if (virtualKey >= kEvdevForMacKey.size() || kEvdevForMacKey[virtualKey] == 0) return 0;
  return static_cast<std::uint8_t>(kEvdevForMacKey[virtualKey] + 8);
}

bool MacInputController::isTrusted() {
  std::lock_guard guard(probeLock_);
  return probe_->isAvailable();
}

void MacInputController::refreshPointerLocation() {
  std::lock_guard guard(injectLock_);
  // When the server gives no answer, the last known position stays.
  if (auto p = injector_->pointerLocation()) pointerLocation = Point{double(p->first), double(p->second)};
}

MacInputController::Point MacInputController::currentLocation() {
  auto p = injector_->pointerLocation();
  if (!p) return pointerLocation;
  // The server keeps whole pixels; while the pointer sits where we put it, keep our fractions.
  if (std::lround(pointerLocation.x) == p->first && std::lround(pointerLocation.y) == p->second) return pointerLocation;
  return Point{double(p->first), double(p->second)};
}

std::optional<RemotePointerPosition> MacInputController::handle(const RemoteInputEvent& event) {
  if (!isTrusted()) return std::nullopt;
  std::lock_guard guard(injectLock_);
  return handleLocked(event);
}

std::optional<RemotePointerPosition> MacInputController::handleLocked(const RemoteInputEvent& event) {
  try {
    event.validated();
  } catch (const Error<RemoteInputValidationError>&) {
    return std::nullopt;
  }
  using R = RemoteInputEvent;
  if (auto* e = std::get_if<R::PointerAbsolute>(&event.value)) {
    if (auto d = injector_->mainDisplay()) {
      // The event gives fractions of the main display, whose origin need not be 0: with an origin
      // of 1920 and a width of 1000, x = 0.5 lands on 2420. currentPointerPositionLocked() does
      // the reverse.
      pointerLocation = Point{d->x + d->width * e->x, d->y + d->height * e->y};
      injector_->movePointer(pointerLocation.x, pointerLocation.y);
    }
  } else if (auto* e = std::get_if<R::PointerDelta>(&event.value)) {
    pointerLocation = currentLocation();
    if (auto d = injector_->mainDisplay()) {
      // Kept on the display's last pixel at most: a display 1920 wide starting at 0 stops at 1919.
      // The clamped value is stored, so pushing on against an edge builds up no distance to undo.
      double x = std::min(std::max(pointerLocation.x + e->dx, d->x), d->x + d->width - 1);
      double y = std::min(std::max(pointerLocation.y + e->dy, d->y), d->y + d->height - 1);
      pointerLocation = Point{x, y};
      injector_->movePointer(x, y);
    }
  } else if (auto* e = std::get_if<R::Button>(&event.value)) {
    // Nothing is moved here; this takes in pointer movement from elsewhere so that the returned
    // position is where the click happened.
    pointerLocation = currentLocation();
    // X counts clicks itself from their timing; the click count needs no carrier.
    injector_->button(e->button == PointerButton::left ? 1 : 3, e->phase == ButtonPhase::down);
  } else if (auto* e = std::get_if<R::Scroll>(&event.value)) {
    scroll(e->dx, e->dy);
  } else if (auto* e = std::get_if<R::Key>(&event.value)) {
    key(*e);
  } else if (auto* e = std::get_if<R::Text>(&event.value)) {
    type(codePoints(e->text));
  }
  return currentPointerPositionLocked();
}

// Characters the injector could not type are encoded back to UTF-8 and reported together. The
// callback runs with injectLock_ held, so it must not call back into anything that takes that
// lock.
void MacInputController::type(const std::vector<char32_t>& text) {
  auto untyped = injector_->typeText(text);
  if (untyped.empty() || !onUntypedText) return;
  std::string utf8;
  for (char32_t c : untyped) {
    if (c < 0x80) {
      utf8 += char(c);
    } else if (c < 0x800) {
      utf8 += char(0xC0 | (c >> 6));
      utf8 += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += char(0xE0 | (c >> 12));
      utf8 += char(0x80 | ((c >> 6) & 0x3F));
      utf8 += char(0x80 | (c & 0x3F));
    } else {
      utf8 += char(0xF0 | (c >> 18));
      utf8 += char(0x80 | ((c >> 12) & 0x3F));
      utf8 += char(0x80 | ((c >> 6) & 0x3F));
      utf8 += char(0x80 | (c & 0x3F));
    }
  }
  onUntypedText(utf8);
}

void MacInputController::scroll(double dx, double dy) {
  // Rounded and clamped to what a 32-bit wheel delta can carry.
  auto pixels = [](double v) {
    double r = std::round(v);
    // The clamp must come before the cast, since converting a double outside the integer's range
    // is undefined. 2.5 becomes 3, and 1e12 becomes 2147483647.
    return static_cast<long long>(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                             double(std::numeric_limits<std::int32_t>::max())));
  };
  injector_->scroll(pixels(dx), pixels(dy));
}

void MacInputController::key(const RemoteInputEvent::Key& event) {
  std::uint8_t keycode = x11Keycode(event.virtualKey);
  if (!keycode) return;
  // A key-up touches no modifiers, since those pressed for the key-down were already released with
  // it.
  if (!event.isDown) {
    injector_->key(keycode, false);
    return;
  }
  // Modifiers go down just around the key, except those the phone already holds.
  std::vector<std::uint8_t> pressed;
  auto hold = [&](KeyModifiers m, std::uint8_t code) {
    // Skipping modifiers that are already down also means they are not released below, so one the
    // phone holds stays held. Command and Control share left Control, which is therefore pressed
    // once even when both are set.
    if (!event.modifiers.contains(m) || code == keycode || injector_->isKeyDown(code)) return;
    if (std::find(pressed.begin(), pressed.end(), code) != pressed.end()) return;
    injector_->key(code, true);
    pressed.push_back(code);
  };
  hold(KeyModifiers::command, kLeftControl);
  hold(KeyModifiers::control, kLeftControl);
  hold(KeyModifiers::option, kLeftAlt);
  hold(KeyModifiers::shift, kLeftShift);
  injector_->key(keycode, true);
  // Released in reverse order, while the key itself stays down until its own key-up. Command+C
  // sends 37 down, 54 down, 37 up.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) injector_->key(*it, false);
}

std::optional<RemotePointerPosition> MacInputController::currentPointerPosition() {
  std::lock_guard guard(injectLock_);
  return currentPointerPositionLocked();
}

// Computed from the stored pointerLocation without asking the server where the pointer is. Empty
// when there is no display or its size is not positive, which also rules out dividing by zero.
std::optional<RemotePointerPosition> MacInputController::currentPointerPositionLocked() {
  auto d = injector_->mainDisplay();
  if (!d || d->width <= 0 || d->height <= 0) return std::nullopt;
  double x = (pointerLocation.x - d->x) / d->width;
  double y = (pointerLocation.y - d->y) / d->height;
  // Limits the fraction to 0 through 1, for a pointer that sits outside the main display. Written
  // this way round, a NaN fails the comparison and becomes 0.
  x = x > 0 ? std::min(x, 1.0) : 0.0;
  y = y > 0 ? std::min(y, 1.0) : 0.0;
  try {
    return RemotePointerPosition::make(x, y);
  } catch (const Error<RemoteInputValidationError>&) {
    return std::nullopt;
  }
}

// Unlike events, a release does not first ask isTrusted().
void MacInputController::releaseAll() {
  std::lock_guard guard(injectLock_);
  injector_->releaseAll();
}

}  // namespace tessary
