#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"
#include "platform/cloud/SqliteCloudStore.hpp"

namespace tessary::test {

// A private temporary folder removed with the fixture.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-cloud-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Configures the given container list for one test and restores the default after it.
class ConfiguredContainers {
 public:
  explicit ConfiguredContainers(std::optional<std::vector<std::string>> list) {
    CloudKitRuntimeAvailability::setSource([list] { return list; });
  }
  ~ConfiguredContainers() { CloudKitRuntimeAvailability::setSource({}); }
};

}  // namespace tessary::test
