#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tessary {

struct FileContent {
  bool ok = false;
  int error = 0;  // errno when !ok; EFBIG past the size limit
  std::string text;
};

// Reads a regular file of at most `maximumSize` bytes.
FileContent readWholeFile(const std::filesystem::path& file, std::size_t maximumSize);

// Replaces `file` with `content` so that readers see the old or the new file, never a
// part: a temporary file in the same folder with `mode`, fsync, rename, fsync of the
// folder. Missing folders are created with `folderMode`. Returns 0 or an errno value.
int writeFileAtomically(const std::filesystem::path& file, std::string_view content, mode_t mode, mode_t folderMode);

}  // namespace tessary
