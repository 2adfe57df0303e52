#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "TessaryCore/foundation/ProcessActivity.hpp"

namespace tessary {

// Holds off idle sleep through logind (an "idle:sleep" block inhibitor, held by the
// returned file descriptor) on the system bus, and the idle lock through
// org.freedesktop.ScreenSaver on the session bus. Either part may be missing; each
// missing part is reported and the other is still held.
class DBusProcessActivityProvider final : public ProcessActivityProvider {
 public:
  struct Options {
    // Bus addresses for tests; none: the standard system and session buses.
    std::optional<std::string> systemBusAddress;
    std::optional<std::string> sessionBusAddress;
    std::string applicationName = "Tessary Host";
    std::chrono::milliseconds callTimeout{3000};
  };

  DBusProcessActivityProvider() : DBusProcessActivityProvider(Options{}) {}
  explicit DBusProcessActivityProvider(Options options) : options_(std::move(options)) {}

  // Calls D-Bus synchronously (bounded by callTimeout); use from one thread at a time.
  ProcessActivityGrant beginActivity(const std::string& reason) override;

 private:
  Options options_;
};

}  // namespace tessary
