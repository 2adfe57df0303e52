/*
 * Holds the settings as one JSON object behind a lock that getters take to copy a value out. Every
 * setter and remove() ends in change(), which stores and saves under that lock, then calls the
 * key's observers with no lock held. Observers live in a separately shared registry with its own
 * mutex, and the handle from observe() refers to it only weakly.
 */
#include "TessaryCore/foundation/SettingsStore.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tessary {

using Json = nlohmann::json;

SettingsObservation& SettingsObservation::operator=(SettingsObservation&& other) noexcept {
  if (this != &other) {
    reset();
    cancel_ = std::move(other.cancel_);
    // A moved-from std::function may still hold its target, so it is emptied here; otherwise the
    // other handle could cancel the registration this one now owns.
    other.cancel_ = {};
  }
  return *this;
}

void SettingsObservation::reset() {
  if (cancel_) {
    // The member is emptied before the call, so a repeated reset() or the destructor finds nothing
    // left to run.
    auto cancel = std::move(cancel_);
    cancel_ = {};
    cancel();
  }
}

namespace {

// The result points into `values`, so callers use it only while they hold the store's lock.
const Json* find(const Json& values, std::string_view key) {
  auto it = values.find(std::string(key));
  return it == values.end() ? nullptr : &*it;
}

}  // namespace

std::optional<bool> SettingsStore::boolValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* v = find(values_, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> SettingsStore::stringValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* v = find(values_, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> SettingsStore::doubleValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* v = find(values_, key);
  // Integers count as numbers too: a stored 3 reads as 3.0.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::vector<std::string>> SettingsStore::stringListValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* v = find(values_, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *v) {
    // One element of another type makes the whole list absent: ["a", 1] gives no value, not ["a"].
    // An empty array still gives an empty list.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

bool SettingsStore::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return find(values_, key) != nullptr;
}

void SettingsStore::setBool(std::string_view key, bool value) { change(key, Json(value)); }
void SettingsStore::setString(std::string_view key, std::string value) { change(key, Json(std::move(value))); }
void SettingsStore::setDouble(std::string_view key, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("a setting must be a finite number");
  change(key, Json(value));
}
void SettingsStore::setStringList(std::string_view key, std::vector<std::string> value) {
  change(key, Json(std::move(value)));
}
void SettingsStore::remove(std::string_view key) { change(key, std::nullopt); }

void SettingsStore::change(std::string_view key, std::optional<Json> value) {
  {
    std::lock_guard lock(mutex_);
    const Json* current = find(values_, key);
    // Setting an equal value or removing an absent key ends here, with no save and no
    // notification. JSON numbers compare by value, so setting 1.0 over a stored integer 1 is no
    // change.
    if (value ? (current && *current == *value) : !current) return;
    // Changed in place, not on a copy: the value is kept in memory even when saving
    // fails, so nothing the user chose is lost for this run, and the next change tries
    // the write again.
    if (value)
      values_[std::string(key)] = std::move(*value);
    else
      values_.erase(std::string(key));
    // The lock is held and not recursive, so persist() must return its error; calling
    // reportError() or a getter from there would lock it twice.
    if (auto error = persist(values_)) lastError_ = std::move(error);
  }
  std::vector<Observer> toCall;
  {
    std::lock_guard lock(observers_->mutex);
    auto it = observers_->byKey.find(key);
    // A copy, so callbacks may add or remove observers of this key without disturbing the loop.
    // The shared pointers keep a callback alive even when it drops its own observation.
    if (it != observers_->byKey.end()) toCall = it->second;
  }
  for (const auto& observer : toCall) {
    bool stillRegistered = false;
    {
      // Looked up again before each call: if the first callback drops the second's observation,
      // the second is not called.
      std::lock_guard lock(observers_->mutex);
      auto it = observers_->byKey.find(key);
      stillRegistered = it != observers_->byKey.end() &&
                        std::any_of(it->second.begin(), it->second.end(),
                                    [&](const Observer& o) { return o.id == observer.id; });
    }
    if (stillRegistered) (*observer.callback)();
  }
}

SettingsObservation SettingsStore::observe(std::string_view key, std::function<void()> onChange) {
  std::uint64_t id;
  {
    std::lock_guard lock(observers_->mutex);
    // Ids are not reused, so a handle removes only its own entry.
    id = observers_->nextID++;
    auto it = observers_->byKey.find(key);
    if (it == observers_->byKey.end()) it = observers_->byKey.emplace(std::string(key), std::vector<Observer>{}).first;
    it->second.push_back(Observer{id, std::make_shared<std::function<void()>>(std::move(onChange))});
  }
  // With a weak pointer, a handle that outlives the store finds no registry and does nothing.
  std::weak_ptr<Observers> weak = observers_;
  return SettingsObservation([weak, id, name = std::string(key)] {
    auto observers = weak.lock();
    if (!observers) return;
    std::lock_guard lock(observers->mutex);
    auto it = observers->byKey.find(name);
    if (it == observers->byKey.end()) return;
    std::erase_if(it->second, [id](const Observer& o) { return o.id == id; });
    if (it->second.empty()) observers->byKey.erase(it);
  });
}

std::optional<Error<SettingsStoreError>> SettingsStore::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void SettingsStore::clearLastError() {
  std::lock_guard lock(mutex_);
  lastError_.reset();
}

// Neither persist() nor an observer runs here. The values must be a JSON object, since change()
// indexes them by key and that throws on an array.
void SettingsStore::replaceAllWithoutNotifying(Json values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

void SettingsStore::reportError(Error<SettingsStoreError> error) {
  std::lock_guard lock(mutex_);
  lastError_ = std::move(error);
}

}  // namespace tessary
