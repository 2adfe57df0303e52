#pragma once

#include <filesystem>
#include <memory>

#include "TessaryCore/foundation/SettingsStore.hpp"

namespace tessary {

// The user settings as one JSON object in a file readable by the user only (0600),
// replaced atomically on every change (temporary file, fsync, rename, fsync of the folder).
//
// A file that does not hold a JSON object is moved aside as
// "<name>.corrupt-<UTC time>" and reported through lastError(); the store then starts
// empty. A file that cannot be read at all (permissions, I/O) is reported and left
// alone, and the store keeps changes in memory only, so it never overwrites what it
// could not read.
class JsonFileSettingsStore final : public SettingsStore {
 public:
  explicit JsonFileSettingsStore(std::filesystem::path file);

  // $XDG_CONFIG_HOME/tessary/settings.json, or ~/.config/tessary/settings.json when
  // XDG_CONFIG_HOME is unset or not absolute.
  static std::filesystem::path defaultPath();
  static std::filesystem::path configHome();

  const std::filesystem::path& file() const { return file_; }

 protected:
  std::optional<Error<SettingsStoreError>> persist(const nlohmann::json& values) override;

 private:
  void load();

  std::filesystem::path file_;
  bool readOnly_ = false;
};

}  // namespace tessary
