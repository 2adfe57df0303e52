/*
 * Manages one desktop entry file in the autostart folder and derives the login item's state from
 * that file, keeping no flag of its own. executablePath() picks the program and execLine() turns
 * it into an Exec value; registerItem() writes that value and status() computes it again to
 * compare with the file. Both sides must therefore keep using the same two functions, or a fresh
 * entry would read as not registered.
 */
#include "platform/settings/XdgAutostartLoginItem.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/settings/AtomicFile.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"

namespace tessary {

namespace fs = std::filesystem;

fs::path XdgAutostartLoginItem::defaultInstalledExecutable() { return TESSARY_INSTALLED_EXECUTABLE; }

XdgAutostartLoginItem::XdgAutostartLoginItem(std::optional<fs::path> autostartFolder,
                                             std::optional<fs::path> executable, fs::path installed)
    : folder_(autostartFolder ? *autostartFolder : JsonFileSettingsStore::configHome() / "autostart"),
      executable_(std::move(executable)),
      installed_(std::move(installed)) {}

// Resolved on every call, so an installed program that appears or vanishes later changes the
// answer. An explicit executable that is relative gives no value; it does not fall back to the
// installed or running one.
std::optional<fs::path> XdgAutostartLoginItem::executablePath() const {
  if (executable_) return executable_->is_absolute() ? std::optional(*executable_) : std::nullopt;
  // A copy run from a build folder would otherwise tie the next login to that folder.
  std::error_code error;
  if (installed_.is_absolute() && fs::is_regular_file(installed_, error) && ::access(installed_.c_str(), X_OK) == 0)
    return installed_;
  // read_symlink() clears the error on success, so a failed check of installed_ just above does
  // not carry over into the test below.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  // A replaced binary reads as "<path> (deleted)": that path no longer starts us.
  if (error || !self.is_absolute() || self.string().ends_with(" (deleted)")) return std::nullopt;
  return self;
}

// Two passes, in this order. For /opt/a$b the first gives "/opt/a\$b" with its quotes, and the
// second doubles the backslash to "/opt/a\\$b". A backslash in the path itself ends up as four.
std::optional<std::string> XdgAutostartLoginItem::execLine(const fs::path& executable) {
  const std::string path = executable.string();
  if (path.empty()) return std::nullopt;
  // Always quoted: inside double quotes `"`, `` ` ``, `$` and `\` take a backslash; a
  // literal `%` is `%%` (field codes); then the string value itself escapes `\` again.
  std::string quoted = "\"";
  for (char c : path) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // refused as control characters. A line feed must be refused, since it would end the Exec line
    // early.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string XdgAutostartLoginItem::desktopEntry(const std::string& execLine) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessary Host\n"
         "Comment=Keeps this computer reachable from your paired phone\n"
         "Exec=" +
         execLine +
         "\n"
         "Icon=" + kIconName + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus XdgAutostartLoginItem::status() const {
  auto executable = executablePath();
  if (!executable) return LoginItemStatus::notFound;
  auto expected = execLine(*executable);
  if (!expected) return LoginItemStatus::notFound;
  // Any read failure, including a missing entry or one over 64 KiB, counts as not registered.
  auto content = readWholeFile(entryFile(), 64 * 1024);
  if (!content.ok) return LoginItemStatus::notRegistered;

  bool inMainGroup = false, execMatches = false, hidden = false;
  std::istringstream lines(content.text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      // Keys in other groups, such as a desktop action with its own Exec, must not affect the
      // result.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // The last Exec line decides, as each one overwrites the match, whereas hidden stays set once
    // any line has switched the entry off. The comparison is exact: the same program written
    // without quotes does not match.
    if (key == "Exec") execMatches = value == *expected;
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) hidden = true;
  }
  // An entry for another install or one the user switched off is not ours to report
  // as enabled; registering rewrites it.
  return execMatches && !hidden ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

// The executable is resolved before anything is written, so a failure there leaves an existing
// entry as it was. Otherwise the whole file is replaced, which also drops a Hidden=true line or
// other edits by the user.
void XdgAutostartLoginItem::registerItem() {
  auto executable = executablePath();
  std::optional<std::string> exec = executable ? execLine(*executable) : std::nullopt;
  if (!exec)
    throw Error<LoginItemError>(LoginItemError::executableUnavailable,
                                "The path of this program cannot be written into an autostart entry.");
  if (int error = writeFileAtomically(entryFile(), desktopEntry(*exec), 0644, 0700); error != 0)
    throw Error<LoginItemError>(LoginItemError::writeFailed,
                                "Could not write " + entryFile().string() + ": " + std::strerror(error));
}

// A missing entry counts as success, so the call can be repeated. The entry is removed whichever
// executable it names.
void XdgAutostartLoginItem::unregisterItem() {
  if (::unlink(entryFile().c_str()) != 0 && errno != ENOENT)
    throw Error<LoginItemError>(LoginItemError::removeFailed,
                                "Could not remove " + entryFile().string() + ": " + std::strerror(errno));
}

}  // namespace tessary
