// The end of the engine's log. A crashed run reports the last lines of what the engine printed;
// an engine that floods its output can leave a log of any size, so only its last bytes are read.
//
// Lines end as the interpreter's text files end them: at "\n", at "\r\n" or at a lone "\r"; the
// end of the text ends its last line, and a line ending at the very end starts no further line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::engine_io {

// Where the last `max_lines` lines of `text` begin: 0 when the text holds `max_lines` lines or
// fewer, text.size() when `max_lines` is 0.
std::size_t last_lines_start(std::string_view text, std::size_t max_lines);

struct LogTail {
    std::string bytes;  // the last lines as stored, line endings included (not decoded)
    bool cut = false;   // earlier output was left out: the lines began before the bytes read
};

// The last `max_lines` lines of the regular file at `path`, reading at most its last
// `max_bytes` bytes (and one byte before them, to tell whether they begin a line). Memory is
// bounded by `max_bytes` whatever the size of the file. An OS error (velmor::Error) when the file
// cannot be opened or read or is not a regular file.
LogTail read_log_tail(const std::string& path, std::size_t max_lines, std::size_t max_bytes);

}  // namespace velmor::engine_io
