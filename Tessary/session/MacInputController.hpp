#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"

namespace tessary {

class InputInjector;

// Turns the phone's input events into system input (XTest on X11, the portal's remote
// desktop devices on Wayland), on the main display's coordinates, and answers with the
// pointer's normalised position. Mac key codes map to evdev keys; Command acts as
// Control, Option as Alt.
//
// Injection runs on an input queue of its own ("tessary.input"), so the caller never
// waits for it: events are injected in the order they were queued, long texts a slice
// at a time. Pointer moves queued right behind a text are taken between its slices, so
// the pointer follows the phone while the text is still being typed; every other event
// waits for the text to finish.
class MacInputController {
 public:
  using PositionCallback = std::function<void(std::optional<RemotePointerPosition>)>;
  // Which road an event came by, so the input of a phone that left can be dropped
  // without touching the other road's.
  enum class Source { local, internet };

  // Code points typed per turn of the input queue.
  static constexpr std::size_t textSliceLength = 64;
  // The queue's bounds: events past them are dropped (their callback gets no position).
  static constexpr std::size_t maximumQueuedEvents = 1024;
  static constexpr std::size_t maximumQueuedTextBytes = 256 * 1024;

  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };

  // XTest on an X display (`displayName` empty: $DISPLAY).
  explicit MacInputController(std::string displayName = {});
  // `injector` does the input; `probe`, of the same kind, answers isTrusted() without
  // waiting for the input queue.
  MacInputController(std::unique_ptr<InputInjector> injector, std::unique_ptr<InputInjector> probe);
  // Drops what is still queued; the text being typed stops after its slice.
  ~MacInputController();

  // Any thread. Queues the event; `done` runs on the input queue once it was injected,
  // with the position handle() would give.
  void enqueue(RemoteInputEvent event, PositionCallback done = nullptr, Source source = Source::local);
  // Any thread. Queues a read of the system pointer; `done` gets the normalised position.
  void enqueuePointerPosition(PositionCallback done, Source source = Source::local);
  // Any thread. Queues releaseAll() behind what is already queued.
  void enqueueReleaseAll();
  // Any thread. The phone that sent `source`'s input is gone: what it still has queued
  // is dropped (no callback runs for it), a text of its being typed stops after the
  // current slice, and releaseAll() runs ahead of everything else queued.
  void abandon(Source source);
  // Jobs waiting on the input queue.
  std::size_t queuedCount();

  // The synchronous operations below are for the input queue, or for a caller that
  // uses the controller alone; they are guarded against the queue all the same.

  // The last pointer location the controller knows, in root-window pixels.
  Point pointerLocation;

  // Injection is possible (the X server has XTest, or the user allowed the portal's
  // devices); the counterpart of the Mac's accessibility trust. Any thread; does not
  // wait for the input queue.
  bool isTrusted();

  // Injects a valid event; none when injection is unavailable or the event is invalid.
  std::optional<RemotePointerPosition> handle(const RemoteInputEvent& event);
  // pointerLocation normalised to the main display, clamped into 0...1.
  std::optional<RemotePointerPosition> currentPointerPosition();
  // Reads the system pointer into pointerLocation (kept when it cannot be read).
  void refreshPointerLocation();

  // Releases every key and button the phone left down; the host calls it when the
  // connection that sent them ends.
  void releaseAll();

  // The X keycode for a Mac virtual key code, 0 when the key has no counterpart.
  static std::uint8_t x11Keycode(std::uint16_t virtualKey);
  // Called on the input queue with the characters of a text that this system cannot type
  // (its keyboard has no key for them); the rest of the text was typed.
  std::function<void(const std::string& untyped)> onUntypedText;

 private:
  struct Job {
    enum class Kind { event, position, release } kind = Kind::event;
    std::optional<RemoteInputEvent> event;
    PositionCallback done;
    std::size_t textBytes = 0;
    std::optional<Source> source;  // none: belongs to no phone
    std::uint64_t generation = 0;  // of its source when it was queued
  };
  bool isAbandoned(const Job& job);
  Point currentLocation();
  void scroll(double dx, double dy);
  void key(const RemoteInputEvent::Key& event);
  std::optional<RemotePointerPosition> handleLocked(const RemoteInputEvent& event);
  std::optional<RemotePointerPosition> currentPointerPositionLocked();
  void push(Job job);
  void run();
  void runJob(Job& job);
  void typeInSlices(const std::string& text, const Job& job);
  bool takeMoveBehindText(Job& job);

  std::mutex injectLock_;  // guards the injector and the fields it drives
  void type(const std::vector<char32_t>& codePoints);

  std::unique_ptr<InputInjector> injector_;

  std::mutex probeLock_;
  std::unique_ptr<InputInjector> probe_;  // answers isTrusted() without the queue

  std::mutex queueLock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t queuedTextBytes_ = 0;
  std::uint64_t generations_[2] = {0, 0};  // per Source, moved on by abandon()
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tessary
