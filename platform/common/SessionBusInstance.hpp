#pragma once

#include <functional>
#include <memory>
#include <string>

// GIO's own header stays out: it clashes with Qt's keywords in the files that include this.
struct _GDBusConnection;

namespace tessary {

// One running program per user session, by the session bus's well-known-name
// convention: the first start owns the name and answers org.freedesktop.Application's
// Activate at the object path; a later start finds the name taken, asks the owner to
// come forward and ends. Without a reachable session bus nothing can be enforced and
// every start runs on its own.
class SessionBusInstance {
 public:
  enum class Role { primary, handedOver, unenforced };

  // Decides at once, waiting at most a few seconds for the bus. `startupID` (may be
  // empty) travels to the owner as the desktop's startup notification id.
  static std::unique_ptr<SessionBusInstance> claim(const std::string& busName, const std::string& objectPath,
                                                   const std::string& startupID = {});
  ~SessionBusInstance();
  SessionBusInstance(const SessionBusInstance&) = delete;
  SessionBusInstance& operator=(const SessionBusInstance&) = delete;

  Role role() const { return role_; }
  // Why the single instance is not enforced, for the log; empty otherwise.
  const std::string& problem() const { return problem_; }

  // Called on the main loop (GLib's default context) for each Activate of a later start.
  std::function<void()> onActivate;
  void activate() {
    if (onActivate) onActivate();
  }

 private:
  SessionBusInstance() = default;

  Role role_ = Role::unenforced;
  std::string problem_;
  _GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  std::string busName_;
};

}  // namespace tessary
