#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "TessaryCore/foundation/LoginItemService.hpp"

namespace tessary {

// The login item as an XDG autostart entry, "<autostart folder>/tessary-host.desktop",
// whose Exec line starts the given executable: by default the installed program when
// there is one, else the running one; it shows the application's icon.
class XdgAutostartLoginItem final : public LoginItemService {
 public:
  static constexpr const char* kFileName = "tessary-host.desktop";
  static constexpr const char* kIconName = "tessary.host";

  // Where this build installs the program.
  static std::filesystem::path defaultInstalledExecutable();

  // `autostartFolder` none: $XDG_CONFIG_HOME/autostart. `executable` none: `installed`
  // while that is an executable file, else the running program (/proc/self/exe).
  explicit XdgAutostartLoginItem(std::optional<std::filesystem::path> autostartFolder = std::nullopt,
                                 std::optional<std::filesystem::path> executable = std::nullopt,
                                 std::filesystem::path installed = defaultInstalledExecutable());

  // enabled: our entry exists, is not hidden or disabled, and starts this executable;
  // notFound: the executable cannot be named; otherwise notRegistered.
  LoginItemStatus status() const override;
  void registerItem() override;
  void unregisterItem() override;

  std::filesystem::path entryFile() const { return folder_ / kFileName; }

  // The Exec value that starts `executable` with no arguments, quoted and escaped as
  // the Desktop Entry format wants; none for a path it cannot express (control characters).
  static std::optional<std::string> execLine(const std::filesystem::path& executable);
  static std::string desktopEntry(const std::string& execLine);

 private:
  std::optional<std::filesystem::path> executablePath() const;

  std::filesystem::path folder_;
  std::optional<std::filesystem::path> executable_;
  std::filesystem::path installed_;
};

}  // namespace tessary
