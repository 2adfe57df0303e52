/*
 * Reads the settings document once, during construction, and afterwards writes the full set of
 * values back through persist(). Loading ends in one of three states: values taken from the file,
 * an empty writable store (no file, or a corrupt one moved aside), or an empty store with
 * readOnly_ set. That flag links the two halves: load() sets it when the file on disk must stay
 * untouched, and persist() then skips the disk. Load problems go to reportError(), while a failed
 * save is returned to the caller.
 */
#include "platform/settings/JsonFileSettingsStore.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/foundation/SettingsDocument.hpp"
#include "platform/settings/AtomicFile.hpp"

namespace tessary {

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 4 MiB. A larger file comes back from readWholeFile() as EFBIG, which load() handles as
// corruption, not as a read failure.
constexpr std::size_t kMaximumFileSize = 4 * 1024 * 1024;

std::string errnoText(int error) { return std::strerror(error); }

// Gives 16 characters such as 20250102T030405Z. The resolution is one second, so two calls can
// return the same stamp; moveAside() adds a counter for that case.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// Moves `file` to a fresh "<file>.corrupt-<stamp>[-n]" name without replacing anything.
std::optional<fs::path> moveAside(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + utcStamp();
  // The first try uses the bare name, later ones end in -2 up to -100; after that the file stays
  // where it is.
  for (int n = 1; n <= 100; ++n) {
    fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {  // file system without RENAME_NOREPLACE
      // Plain rename() would replace an existing target, so the name is probed first.
      if (::access(target.c_str(), F_OK) == 0) continue;
      if (::rename(file.c_str(), target.c_str()) == 0) return target;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

JsonFileSettingsStore::JsonFileSettingsStore(fs::path file) : file_(std::move(file)) { load(); }

// A relative or empty variable is skipped, as if it were unset. The password database serves a
// process started without HOME, and /tmp is the last resort.
fs::path JsonFileSettingsStore::configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".config";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir) / ".config";
  return fs::path("/tmp");
}

fs::path JsonFileSettingsStore::defaultPath() { return configHome() / "tessary" / "settings.json"; }

void JsonFileSettingsStore::load() {
  auto content = readWholeFile(file_, kMaximumFileSize);
  if (!content.ok) {
    // No file yet, as on a first run: the store stays empty and writable, so the first persist()
    // creates it.
    if (content.error == ENOENT) return;
    // EFBIG (too large) counts as corrupt; anything else is a read problem.
    if (content.error != EFBIG) {
      // Without this the next persist() would replace a file whose contents were never seen.
      readOnly_ = true;
      reportError(Error<SettingsStoreError>(SettingsStoreError::readFailed,
                                            "The settings file " + file_.string() +
                                                " could not be read: " + errnoText(content.error) +
                                                ". Changes are kept until the app quits."));
      return;
    }
  } else {
    try {
      replaceAllWithoutNotifying(SettingsDocument::read(content.text));
      return;
    } catch (const DecodingError&) {
      // Not a settings object within the reader's limits: set aside below.
    }
  }
  // Reached for an oversized file and for one that did not decode. Once the move succeeds the
  // original name is free, so readOnly_ stays false and later changes go to a new file.
  if (auto aside = moveAside(file_)) {
    reportError(Error<SettingsStoreError>(
        SettingsStoreError::corruptFile,
        "The settings file was unreadable and has been kept as " + aside->string() + "; default settings are in use."));
  } else {
    readOnly_ = true;
    reportError(Error<SettingsStoreError>(SettingsStoreError::corruptFile,
                                          "The settings file " + file_.string() +
                                              " is unreadable and could not be moved aside: " + errnoText(errno) +
                                              ". Changes are kept until the app quits."));
  }
}

std::optional<Error<SettingsStoreError>> JsonFileSettingsStore::persist(const Json& values) {
  if (readOnly_) return std::nullopt;  // already reported at load
  std::string text;
  try {
    text = SettingsDocument::write(values);
  } catch (const EncodingError&) {
    return Error<SettingsStoreError>(SettingsStoreError::writeFailed,
                                     "Settings could not be saved: a value is not valid UTF-8 text.");
  }
  if (int error = writeFileAtomically(file_, text, 0600, 0700); error != 0)
    return Error<SettingsStoreError>(SettingsStoreError::writeFailed,
                                     "Settings could not be saved to " + file_.string() + ": " + errnoText(error));
  return std::nullopt;
}

}  // namespace tessary
