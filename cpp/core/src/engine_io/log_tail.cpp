/*
 * Returns the last lines of a file as raw bytes, reading only a bounded window at its end.
 * read_log_tail sizes the window, fills a buffer from it and lets last_lines_start scan that
 * buffer backwards for the offset where the wanted lines begin. The result is marked cut when they
 * begin before the window.
 */
#include "velmor/core/engine_io/log_tail.hpp"

#include "velmor/core/io.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::engine_io {

namespace {

// Closes the descriptor on every way out, including the throws after a failed fstat or pread.
// Copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::size_t last_lines_start(std::string_view text, std::size_t max_lines) {
    if (max_lines == 0) return text.size();
    std::size_t end = text.size();
    // The ending of the last line starts no line after it.
    if (end > 0 && text[end - 1] == '\n') --end;
    if (end > 0 && text[end - 1] == '\r') --end;
    std::size_t found = 0;
    // With "a\nb\nc\n" and max_lines 2, end is 5; the endings at indexes 3 and 1 are counted, and
    // the result is 2, the start of "b\nc\n".
    for (std::size_t i = end; i > 0; --i) {
        const char ch = text[i - 1];
        if (ch != '\n' && ch != '\r') continue;
        if (++found == max_lines) return i;
        if (ch == '\n' && i >= 2 && text[i - 2] == '\r') --i;  // "\r\n" is one ending
    }
    return 0;
}

LogTail read_log_tail(const std::string& path, std::size_t max_lines, std::size_t max_bytes) {
    Descriptor fd(io::open_regular_file(path, O_RDONLY));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw Error::os(errno, path);
    const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    const std::size_t window = std::min(size, max_bytes);
    // One byte before the window tells whether its first byte begins a line.
    const std::size_t context = size > window ? 1 : 0;
    const std::size_t from = size - window - context;

    std::string buffer(window + context, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from what it has.
    while (got < buffer.size()) {
        const ssize_t r = ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(from + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error::os(errno, path);
        }
        if (r == 0) break;  // the file shrank meanwhile
        got += static_cast<std::size_t>(r);
    }
    buffer.resize(got);

    LogTail tail;
    std::size_t start = last_lines_start(buffer, max_lines);
    // A start of 1 means the extra byte was itself the line ending looked for, so the window
    // begins on a whole line and nothing is cut.
    if (context == 1 && start == 0 && !buffer.empty()) {
        // The lines asked for reach back before the window.
        tail.cut = true;
        start = 1;
    }
    tail.bytes = buffer.substr(std::min(start, buffer.size()));
    return tail;
}

}  // namespace velmor::engine_io
