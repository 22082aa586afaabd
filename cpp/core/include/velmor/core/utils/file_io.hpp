// Whole-file reads and replacing writes that report the operating system's error number, so
// that callers can raise the same errors as the interpreter's own open().
#pragma once

#include "velmor/core/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace velmor::utils {

// The whole content of the file at `path`. Throws an OS error (velmor::Error) carrying errno
// and the path when the file cannot be opened or read (a directory gives EISDIR).
std::vector<std::byte> read_whole_file(const std::string& path);

// Replaces the content of `path` (creating it when missing) through a temporary file in the
// same directory and a rename, so that a failed write never leaves a half-written file and an
// existing file keeps its permission bits. A symbolic link is followed to the file it names.
// Where the directory refuses new files but the file itself is writable, the file is
// rewritten in place. Throws an OS error (velmor::Error) carrying errno and `path`.
void replace_file(const std::string& path, std::span<const std::byte> content);

}  // namespace velmor::utils
