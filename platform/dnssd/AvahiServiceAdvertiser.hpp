#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TessaryCore/lan/ServiceAdvertiser.hpp"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace tessary {

// DNS-SD publication through the Avahi daemon on the system D-Bus. Survives a missing
// daemon (publishes once it appears), re-registers when the daemon restarts and takes
// Avahi's alternative name on a collision.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
 public:
  AvahiServiceAdvertiser();
  ~AvahiServiceAdvertiser() override;

  void advertise(const std::string& name, const std::string& type, std::uint16_t port) override;
  void withdraw() override;
  std::string publishedName() const override;
  std::optional<std::string> problem() const override;

  // Called on Avahi's thread once the service is established or has failed.
  std::function<void(bool established, const std::string& name)> onPublished;

 private:
  static void clientCallback(AvahiClient* client, int state, void* userdata);
  static void groupCallback(AvahiEntryGroup* group, int state, void* userdata);
  void registerLocked();
  void resetGroupLocked();
  void setProblem(std::optional<std::string> problem);

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool wanted_ = false;
  std::string name_;
  std::string type_;
  std::uint16_t port_ = 0;
  mutable std::mutex nameMutex_;
  std::string published_;
  std::optional<std::string> problem_;  // under nameMutex_
};

}  // namespace tessary
