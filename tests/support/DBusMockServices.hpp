#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::test {

// A private dbus-daemon started by the test, stopped when this object goes away.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder, const std::string& name);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A python3-dbusmock service on a bus (`systemBus` true: the bus is passed as the
// system bus). Started with `template` (a name or a .py path) and waits until `busName`
// is owned; stopped when this object goes away.
class DBusMockService {
 public:
  DBusMockService(const std::string& busAddress, bool systemBus, const std::string& templateName,
                  const std::string& busName);
  ~DBusMockService();
  DBusMockService(const DBusMockService&) = delete;
  DBusMockService& operator=(const DBusMockService&) = delete;

  bool running() const { return ready_; }
  void stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// True when /usr/bin/python3 can import dbusmock and dbus-daemon exists.
bool dbusMockAvailable();

// Calls a method over `busAddress` and returns the reply printed as GVariant text, or
// "error: ..." (via GDBus, bounded by a 5 s timeout).
std::string callMethod(const std::string& busAddress, const std::string& name, const std::string& path,
                       const std::string& interface, const std::string& method);

}  // namespace tessary::test
