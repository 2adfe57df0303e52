/*
 * Stores each item as one private file in a per-user folder. Each public operation first lets
 * prepareFolder check the folder, and only save may create it. itemPath then turns service and
 * account into a fixed file name, so the three operations meet at the same file without an index.
 * A missing item is a normal result, nullopt on load and nothing to do on delete, while other
 * failures detected here leave through failIO.
 */
#include "platform/keychain/FileKeychainStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "platform/common/FileDescriptor.hpp"

namespace tessary {
namespace {

[[noreturn]] void failIO() {
  throw Error<KeychainStoreError>(KeychainStoreError::unexpectedStatus, std::nullopt, KeychainStatus::ioError);
}


// Rejects any group or other permission bit: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
// fails.
bool ownedPrivateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path FileKeychainStore::itemPath(const std::string& account) const {
  Bytes identity = bytesFromString(service());
  identity.push_back(0);  // keeps ("a", "bc") apart from ("ab", "c")
  append(identity, account);
  return folder_ / (hexEncode(crypto::sha256(identity)) + ".item");
}

// The folder must be a real directory of this user, closed to everyone else.
void FileKeychainStore::prepareFolder(bool create) const {
  // lstat looks at the entry itself, so a symbolic link fails the directory test below even when
  // it points to a directory.
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return;  // a missing folder holds no items
    std::error_code ec;
    std::filesystem::create_directories(folder_.parent_path(), ec);
    // EEXIST means someone else created it in between; the second lstat makes the checks below
    // judge whatever is there now.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) failIO();
    if (::lstat(folder_.c_str(), &st) != 0) failIO();
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) failIO();
  if ((st.st_mode & 077) != 0 && ::chmod(folder_.c_str(), 0700) != 0) failIO();
}

void FileKeychainStore::save(const Bytes& data, const std::string& account) const {
  prepareFolder(true);
  auto target = itemPath(account);
  auto temporary = target;
  // The temporary sits beside its target, because rename replaces atomically only within one file
  // system.
  temporary += "." + hexEncode(SecureRandom::data(8)) + ".tmp";
  {
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) failIO();
    std::size_t written = 0;
    while (written < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlink(temporary.c_str());
        failIO();
      }
      written += std::size_t(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the item's name on
    // incomplete data.
    if (::fsync(fd.get()) != 0) {
      ::unlink(temporary.c_str());
      failIO();
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    failIO();
  }
  FileDescriptor dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

std::optional<Bytes> FileKeychainStore::load(const std::string& account) const {
  prepareFolder(false);
  FileDescriptor fd(::open(itemPath(account).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    failIO();
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file examined is the very one read
  // below.
  if (::fstat(fd.get(), &st) != 0 || !ownedPrivateFile(st)) failIO();
  Bytes out;
  std::uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failIO();
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void FileKeychainStore::deleteItem(const std::string& account) const {
  prepareFolder(false);
  if (::unlink(itemPath(account).c_str()) != 0 && errno != ENOENT) failIO();
}

}  // namespace tessary
