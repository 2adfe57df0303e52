#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessary {

// Publishes one DNS-SD service while the listener runs. Implemented by the platform
// (Avahi on Linux); the core only says what to publish.
class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Publishes `name` of `type` on `port` in the default domains, without a TXT record.
  // Idempotent; republishes when the responder comes back.
  virtual void advertise(const std::string& name, const std::string& type, std::uint16_t port) = 0;
  virtual void withdraw() = 0;
  // The name actually published (it differs after a collision), or empty.
  virtual std::string publishedName() const = 0;
  // Why phones cannot find the service now (the responder's own description), none
  // while nothing stands in the way.
  virtual std::optional<std::string> problem() const { return std::nullopt; }

  // Called, from any thread, each time problem() may have changed. Set before advertise().
  std::function<void()> onProblemChange;
};

}  // namespace tessary
