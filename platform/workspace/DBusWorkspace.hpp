#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "TessaryCore/foundation/Workspace.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace tessary {

// The workspace on a Linux desktop. An application's bundle identifier is a well-known
// name on the session bus; its running copies are the connections that own or queue for
// that name. Each copy is held through a pidfd of the connection's process, and is
// signalled only through that pidfd and only when it runs as our own user. Processes are
// never looked up by name. URLs and applications are opened through GIO.
class DBusWorkspace final : public Workspace {
 public:
  struct Options {
    // Bus address for tests; none: the session bus.
    std::optional<std::string> busAddress;
    // The user whose processes may be signalled, and the process left out of every list.
    uid_t userID = ::getuid();
    pid_t processID = ::getpid();
    std::chrono::milliseconds callTimeout{2000};
  };

  DBusWorkspace() : DBusWorkspace(Options{}) {}
  // Without a reachable bus the workspace lists nothing and observes nothing.
  explicit DBusWorkspace(Options options);
  ~DBusWorkspace() override;
  DBusWorkspace(const DBusWorkspace&) = delete;
  DBusWorkspace& operator=(const DBusWorkspace&) = delete;

  bool connected() const { return connection_ != nullptr; }

  std::vector<std::shared_ptr<RunningApplication>> runningApplications(const std::string& bundleIdentifier) override;
  // Handlers run in the GLib main context that is thread-default when this is called.
  std::unique_ptr<WorkspaceObservation> observeLaunches(const std::string& bundleIdentifier,
                                                        LaunchHandler handler) override;
  bool openURL(const std::string& url) override;
  // `identifier` is a desktop-file id, with or without its ".desktop" ending.
  bool launchApplication(const std::string& identifier) override;
  // GNOME Settings under its current id, then its older one.
  bool launchSystemSettings() override;

 private:
  Options options_;
  std::shared_ptr<GDBusConnection> connection_;
};

}  // namespace tessary
