/*
 * Reads whole files under a size cap and replaces files by renaming a finished temporary file over
 * them. Failed system calls come back as errno values, in FileContent::error or as the return
 * value. A write creates the folders first, then fills, syncs and closes the temporary file, and
 * only then renames it, so a failure before the rename leaves the old file as it was.
 */
#include "platform/settings/AtomicFile.hpp"

#include "platform/common/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tessary {

namespace fs = std::filesystem;

namespace {


// Works from the top down by recursion: for "a/b/c" where only "a" exists, it makes "a/b", then
// "a/b/c". Folders that already exist keep their mode.
int makeFolders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return 0;
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (int error = makeFolders(folder.parent_path(), mode); error != 0) return error;
  // Another process may create the folder between stat and mkdir, so EEXIST is accepted.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

FileContent readWholeFile(const fs::path& file, std::size_t maximumSize) {
  FileContent result;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    result.error = errno;
    return result;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    result.error = errno;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = EISDIR;
    return result;
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    // Counted from the bytes read, because the file can grow after fstat. Exactly maximumSize
    // bytes still pass.
    if (result.text.size() + static_cast<std::size_t>(n) > maximumSize) {
      result.error = EFBIG;
      result.text.clear();
      return result;
    }
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  result.ok = true;
  return result;
}

int writeFileAtomically(const fs::path& file, std::string_view content, mode_t mode, mode_t folderMode) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (int error = makeFolders(folder, folderMode); error != 0) return error;

  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated array; unlink
  // and rename then use that name.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  auto fail = [&](int error) {
    ::unlink(name.data());
    return error;
  };
  // mkostemp creates the file as 0600; fchmod sets the requested mode regardless of the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(name.data(), file.c_str()) != 0) return fail(errno);
  // The rename itself is durable only once the folder is synced.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return 0;
}

}  // namespace tessary
