#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// `idleSleep`: the system's idle sleep could not be held off; `idleLock`: the session's
// screen saver (dimming, idle lock) could not be held off. The message names the cause.
enum class ProcessActivityError { idleSleep, idleLock };
TESSARY_ERROR_DOMAIN(ProcessActivityError, "TessaryCore.ProcessActivityError");

// A held activity; destroying it ends the activity.
class ProcessActivity {
 public:
  virtual ~ProcessActivity() = default;
};

struct ProcessActivityGrant {
  // Present when at least one part is held.
  std::unique_ptr<ProcessActivity> activity;
  // The first part that could not be held, if any.
  std::optional<Error<ProcessActivityError>> error;
};

// Holds off idle display and system sleep while an activity lives.
class ProcessActivityProvider {
 public:
  virtual ~ProcessActivityProvider() = default;
  virtual ProcessActivityGrant beginActivity(const std::string& reason) = 0;
};

}  // namespace tessary
