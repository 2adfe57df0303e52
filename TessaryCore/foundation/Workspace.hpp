#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

// One running application as the desktop's workspace sees it. The object stays bound to
// the process it was made for: it never signals whatever later reuses the process id.
class RunningApplication {
 public:
  virtual ~RunningApplication() = default;

  virtual std::optional<std::string> bundleIdentifier() const = 0;
  virtual int processIdentifier() const = 0;
  // True once the process has ended.
  virtual bool isTerminated() const = 0;
  // Ask the application to quit (terminate) or end it at once (forceTerminate). False when
  // the request could not be sent: the process has ended or belongs to another user.
  virtual bool terminate() = 0;
  virtual bool forceTerminate() = 0;
};

// Keeps a launch observer registered; destroying it removes the observer.
class WorkspaceObservation {
 public:
  virtual ~WorkspaceObservation() = default;
};

// Running applications by bundle identifier, launch notifications, and opening URLs and
// applications. Call from the main thread.
class Workspace {
 public:
  using LaunchHandler = std::function<void(std::shared_ptr<RunningApplication>)>;

  virtual ~Workspace() = default;

  // Running copies of the application whose bundle identifier is exactly the one given,
  // leaving out this process.
  virtual std::vector<std::shared_ptr<RunningApplication>> runningApplications(
      const std::string& bundleIdentifier) = 0;

  // Calls `handler` on the main loop for each copy of the application that starts while
  // the returned observation lives (never for this process).
  virtual std::unique_ptr<WorkspaceObservation> observeLaunches(const std::string& bundleIdentifier,
                                                                LaunchHandler handler) = 0;

  // Opens the URL with the handler the desktop has for it; false when none could open it.
  virtual bool openURL(const std::string& url) = 0;
  // Launches the installed application with this identifier; false when there is none or
  // it could not be started.
  virtual bool launchApplication(const std::string& identifier) = 0;
  // Launches the desktop's own settings application; false when none is installed.
  virtual bool launchSystemSettings() = 0;
};

}  // namespace tessary
