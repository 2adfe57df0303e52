/*
 * Gives the settings tests a temporary folder that lives as long as its object, and helpers that
 * read and write whole files byte for byte.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tessary::test {

// A fresh folder under the test's temporary directory, removed afterwards.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, so the file is closed when the statement ends.
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace tessary::test
