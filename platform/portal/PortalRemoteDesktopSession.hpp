#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "TessaryCore/localization/TextKeys.hpp"

// GLib's types, declared as GLib does: its headers clash with Qt's keywords.
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace tessary {

// One RemoteDesktop session of the XDG desktop portal with a monitor ScreenCast source
// and keyboard and pointer devices: the Wayland counterpart of both permissions. Its
// Start shows the desktop's consent dialog; what the user allowed stays granted while
// the session lives, and the compositor may close it at any time.
//
// The D-Bus conversation runs on a thread of its own ("tessary.portal") with a private
// bus connection; status() and the input operations may be called from any thread.
// Input is sent in the order of the calls, without waiting for replies.
class PortalRemoteDesktopSession {
 public:
  enum class State {
    idle,         // never asked
    requesting,   // the portal is asking the user
    active,       // started: see the grants
    refused,      // the user (or the portal) said no
    closed,       // the desktop ended the session
    unavailable,  // no portal with these interfaces on the bus
  };

  struct Status {
    State state = State::idle;
    bool screenGranted = false;
    bool pointerGranted = false;
    bool keyboardGranted = false;
    std::uint32_t nodeId = 0;   // the PipeWire node of the monitor stream
    int width = 0, height = 0;  // the stream's size as the portal reported it
    std::uint32_t remoteDesktopVersion = 0;
    // Why the session is not active, in English (a text-table key); empty when active.
    std::string reason;
    bool operator==(const Status&) const = default;
  };

  // Reasons (keys of the string table).
  static constexpr std::string_view noPortalReason = text::noPortalReason;
  static constexpr std::string_view refusedReason = text::portalRefusedReason;
  static constexpr std::string_view closedReason = text::portalClosedReason;
  static constexpr std::string_view failedReason = text::portalFailedReason;

  struct Options {
    std::optional<std::string> busAddress;  // none: the session bus
    std::string restoreToken;               // from an earlier launch; used where the portal keeps grants
  };

  static std::shared_ptr<PortalRemoteDesktopSession> make(Options options);
  ~PortalRemoteDesktopSession();
  PortalRemoteDesktopSession(const PortalRemoteDesktopSession&) = delete;
  PortalRemoteDesktopSession& operator=(const PortalRemoteDesktopSession&) = delete;

  // Any thread. `onChange` runs on the portal thread after every change of status();
  // `onRestoreToken` there with a token that lets a later launch skip the dialog. Once
  // this returns, the previous observer is no longer running and never runs again.
  void setObserver(std::function<void()> onChange, std::function<void(const std::string&)> onRestoreToken = {});

  // Any thread. Asks the portal for a session unless one is active or being asked for;
  // after a refusal or a close this asks again.
  void request();
  // Any thread. Ends the session (the portal's Close); the status becomes idle.
  void close();
  Status status() const;
  // Any thread. Waits up to `timeout` until no request is in progress; the status then.
  Status waitSettled(std::chrono::milliseconds timeout) const;

  // Any thread: a new connection to PipeWire that reaches the session's stream, -1 when
  // the session is not active or the portal refuses. The caller owns the descriptor.
  int openPipeWireRemote();

  // Any thread; nothing is sent while the session is not active with that device.
  // Coordinates are the stream's, in its pixels; buttons and keys are evdev codes.
  void pointerMotionAbsolute(double x, double y);
  void pointerButton(int evdevButton, bool pressed);
  void pointerAxis(double dx, double dy);
  void keyboardKeycode(int evdevKeycode, bool pressed);
  void keyboardKeysym(std::uint32_t keysym, bool pressed);

 private:
  explicit PortalRemoteDesktopSession(Options options);
  struct Call;
  void run();
  void post(std::function<void()> task);
  void beginRequest();
  bool connect();
  void portalRequest(const char* interface, const char* method, GVariant* parameters, const std::string& token,
                     std::function<void(std::uint32_t, GVariant*)> done);
  void createSession();
  void selectDevices();
  void selectSources();
  void startSession();
  void sessionStarted(GVariant* results);
  void sessionClosed();
  void finish(State state, std::string_view reason);
  void setStatus(Status status);
  void notify(const char* method, GVariant* parameters);
  std::string nextToken();

  Options options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;  // written on the portal thread, read under mutex_
  std::string senderPath_;                 // the unique name as request paths spell it
  std::string sessionHandle_;              // under mutex_
  std::uint32_t closedSubscription_ = 0;
  std::uint32_t generation_ = 0;           // one per asked session; stale answers are ignored
  unsigned tokenCounter_ = 0;
  std::uint32_t screenCastVersion_ = 0;
  std::uint32_t cursorModes_ = 0;
  std::set<Call*> calls_;  // requests waiting for their answer; portal thread

  std::mutex observerMutex_;  // held while an observer runs
  std::function<void()> onChange_;
  std::function<void(const std::string&)> onRestoreToken_;

  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  Status status_;
  std::thread thread_;
};

}  // namespace tessary
