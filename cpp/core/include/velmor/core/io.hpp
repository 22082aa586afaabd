// Whole files in and out, and directory listings: the one place where the core opens files.
//
// Reading opens the file without blocking (a FIFO without a writer cannot hang the caller),
// takes its status from the open descriptor, and reads only a regular file, up to the size the
// status reported, never more: a file that grows while it is read is read as it was. A
// directory is refused with EISDIR, any other kind (a FIFO, a device such as /dev/zero, a
// socket) with EINVAL "not a regular file". That rule lives in one function, `open_regular`,
// in io.cpp, which every open for reading or appending goes through, the interpreter's open()
// included (pykit::regular_opener).
//
// Writing replaces a file as a whole (a temporary file in the same directory, then a rename),
// so a failed write never leaves a half-written file. Errors are OS errors (velmor::Error)
// carrying errno and the path as the caller gave it.
#pragma once

#include "velmor/core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::io {

// The descriptor of the regular file at `path`, opened with `flags` (O_RDONLY, O_WRONLY |
// O_APPEND, ...) without waiting, blocking again on return; an OS error otherwise (see above).
int open_regular_file(const std::string& path, int flags);

// The whole content of the regular file at `path`; an OS error when it cannot be opened or
// read or is no regular file.
std::vector<std::byte> read_file(const std::string& path);
// The first `limit` bytes at most of the same.
std::vector<std::byte> read_file_head(const std::string& path, std::size_t limit);

// The whole content of the regular file at `path`, or nothing when it is missing, is not a
// regular file or cannot be read.
std::optional<std::vector<std::byte>> read_regular_file(const std::string& path);

// Reads the regular file at `path` (opened as above) from its start, handing it to `take` in
// pieces as they come, for a reader that keeps only what it uses. Unlike the readers above it
// reads to the end, whatever size the file reports (some report 0 and read without end), but no
// more than `max_bytes` bytes: a file that reports more, or holds more, gives false after a read
// of at most that size, and so does a `take` that answers false (it wants no more). True when the
// whole file was handed over; an OS error when it cannot be opened or read.
bool read_pieces(const std::string& path, std::size_t max_bytes, const std::function<bool(std::string_view)>& take);

// Replaces the content of `path` (creating it when missing). An existing file keeps its
// permission bits; a symbolic link is followed to the file it names; where the directory
// refuses new files but the file itself is writable, the file is rewritten in place.
void replace_file(const std::string& path, std::span<const std::byte> content);
// The same with the content in pieces, written one after another: a header and a body that
// stays where its owner keeps it are written without first being joined.
void replace_file(const std::string& path, std::span<const std::span<const std::byte>> pieces);

// What tells whether a file changed: its device and inode, its size and the times of its last
// change of content and of status, to the nanosecond.
struct FileState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileState&) const = default;
};

// Appends `content` to the existing regular file at `path` (opened as `open_regular_file`
// opens it) and returns the file's state just before and just after the write.
std::pair<FileState, FileState> append_file(const std::string& path, std::span<const std::byte> content);

// A directory found by `subdirectories`: its name in the listing and its modification time.
struct Subdirectory {
    std::string name;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// The entries of the directory `dir` whose names begin with `prefix` and that are directories
// (a symbolic link to one counts, with its target's time), in the order in which the file
// system lists them: one listing and one status per entry of that name. An entry that vanished
// or cannot be examined since it was listed is passed over. Nothing, with the errno in `error`,
// when `dir` itself cannot be opened or listed.
std::optional<std::vector<Subdirectory>> subdirectories(const std::string& dir, std::string_view prefix, int& error);

}  // namespace velmor::io
