#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class SettingsStoreError { corruptFile, readFailed, writeFailed };
TESSARY_ERROR_DOMAIN(SettingsStoreError, "TessaryCore.SettingsStoreError");

// Keeps an observer registered until it is destroyed (or reset).
class SettingsObservation {
 public:
  SettingsObservation() = default;
  explicit SettingsObservation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  SettingsObservation(SettingsObservation&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = {}; }
  SettingsObservation& operator=(SettingsObservation&& other) noexcept;
  SettingsObservation(const SettingsObservation&) = delete;
  SettingsObservation& operator=(const SettingsObservation&) = delete;
  ~SettingsObservation() { reset(); }
  void reset();

 private:
  std::function<void()> cancel_;
};

// Typed user settings with change notification.
//
// Values live in memory and are handed to `persist` after every change; a value of
// another type than asked for reads as absent. Observers run on the thread that made
// the change, after the store's lock is released, and only when the value changed.
// Any thread may call in; the app calls from its main thread.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::vector<std::string>> stringListValue(std::string_view key) const;
  bool contains(std::string_view key) const;

  void setBool(std::string_view key, bool value);
  void setString(std::string_view key, std::string value);
  // Non-finite numbers have no stored form and are refused (std::invalid_argument).
  void setDouble(std::string_view key, double value);
  void setStringList(std::string_view key, std::vector<std::string> value);
  void remove(std::string_view key);

  // Calls `onChange` after every change of `key` (set to a different value, or removed).
  [[nodiscard]] SettingsObservation observe(std::string_view key, std::function<void()> onChange);

  // The last problem with the stored file (an unreadable file set aside, a failed
  // write), for the owner to show; cleared only by clearLastError().
  std::optional<Error<SettingsStoreError>> lastError() const;
  void clearLastError();

 protected:
  // Saves the whole set of values; returns an error to report, or none on success.
  // Called with the store's lock held, so saves happen in the order of the changes.
  virtual std::optional<Error<SettingsStoreError>> persist(const nlohmann::json& values) = 0;

  // For subclasses that load values before anyone observes them.
  void replaceAllWithoutNotifying(nlohmann::json values);
  void reportError(Error<SettingsStoreError> error);

 private:
  void change(std::string_view key, std::optional<nlohmann::json> value);

  struct Observer {
    std::uint64_t id;
    std::shared_ptr<std::function<void()>> callback;
  };
  struct Observers {
    std::mutex mutex;
    std::uint64_t nextID = 1;
    std::map<std::string, std::vector<Observer>, std::less<>> byKey;
  };

  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  std::optional<Error<SettingsStoreError>> lastError_;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

// A store that keeps values for the life of the process only (tests, previews).
class InMemorySettingsStore final : public SettingsStore {
 protected:
  std::optional<Error<SettingsStoreError>> persist(const nlohmann::json&) override { return std::nullopt; }
};

}  // namespace tessary
