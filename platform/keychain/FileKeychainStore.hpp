#pragma once

#include <filesystem>

#include "TessaryCore/protocol/KeychainStore.hpp"

namespace tessary {

// Keychain items as files, for systems without a Secret Service, used only when chosen
// explicitly. One file per item, mode 0600, named by the SHA-256 of service and account
// so no name can leave the folder; the folder is 0700 and must belong to this user.
// Writes go through a temporary file and a rename, so a reader sees the old or the new bytes.
class FileKeychainStore final : public KeychainStore {
 public:
  FileKeychainStore(std::string service, std::filesystem::path folder)
      : KeychainStore(std::move(service)), folder_(std::move(folder)) {}

  void save(const Bytes& data, const std::string& account) const override;
  std::optional<Bytes> load(const std::string& account) const override;
  void deleteItem(const std::string& account) const override;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path itemPath(const std::string& account) const;

 private:
  void prepareFolder(bool create) const;
  std::filesystem::path folder_;
};

}  // namespace tessary
