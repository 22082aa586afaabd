/*
 * Reads, replaces and appends to files and lists subdirectories through POSIX calls. The readers
 * and append_file() share open_regular(), which refuses whatever is not a regular file and does
 * not wait on it. replace_file() writes a temporary file beside the target and renames it over,
 * falling back to writing in place when the directory admits no new file. Failures are mostly
 * thrown with the errno and the path the caller gave; read_regular_file() turns them into an empty
 * result and subdirectories() hands back the code.
 */
#include "velmor/core/io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::io {

namespace {

// Takes the code as an argument because clean-up calls made before the throw may overwrite errno.
[[noreturn]] void throw_errno(int err, const std::string& path) { throw Error::os(err, path); }

// Owns one descriptor, with -1 for none. Copying is ruled out since two owners would close the
// same number twice, the second time perhaps on a file opened since.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership without closing; the caller must have taken the number with get() first.
    void release() { fd_ = -1; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the error of close() (0 when it succeeded).
    int close() {
        int err = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
        // Cleared even when close() failed, so that the destructor does not try the same number
        // again.
        fd_ = -1;
        return err;
    }

private:
    int fd_;
};

// Returns 0 or an errno. A write may take part of the data: if 4 of 10 bytes go out, p advances by
// 4 and the loop goes on with the remaining 6.
int write_all(int fd, std::span<const std::byte> content) {
    const std::byte* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            // A signal came before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    return 0;
}

int write_all(int fd, std::span<const std::span<const std::byte>> pieces) {
    for (const auto& piece : pieces) {
        if (int err = write_all(fd, piece)) return err;
    }
    return 0;
}

// The file a chain of symbolic links ends at (the path itself when it is not a link).
std::string follow_links(std::string path) {
    // The cap ends a cycle of links; the path returned is then still a link.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        // The size of a link is the length of its target, but some file systems report 0, for
        // which PATH_MAX is the room taken.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t len = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
        if (len < 0) return path;
        std::string target(buf.data(), static_cast<std::size_t>(len));
        // A relative target counts from the directory of the link: /a/link pointing to b/c leads
        // to /a/b/c.
        if (!target.empty() && target[0] != '/') {
            const auto slash = path.rfind('/');
            if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        }
        path = target;
    }
    return path;
}

// The fallback of replace_file(). The old content is gone once the file is open, so an error while
// writing leaves a partial file.
void rewrite_in_place(const std::string& path, std::span<const std::span<const std::byte>> content, int original_error,
                      const std::string& requested) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    // Reports why the temporary file could not be made, not why this second attempt failed.
    if (fd.get() < 0) throw_errno(original_error, requested);
    if (int err = write_all(fd.get(), content)) throw_errno(err, requested);
    if (int err = fd.close()) throw_errno(err, requested);
}

// A random number for the name of a temporary file. The generator is seeded once per thread:
// opening the system's random source for every file costs more than writing a small file. The
// process id is mixed in so that forked processes draw apart; O_EXCL settles any collision.
std::uint64_t temporary_suffix() {
    thread_local std::mt19937_64 generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                           std::random_device{}()};
    return generator() ^ static_cast<std::uint64_t>(::getpid());
}

// Opens `path` with `flags` without waiting and checks the kind of the open file: the one rule
// for every reader. On success `fd` is blocking again; otherwise the errno, and the message of
// a kind that is refused.
int open_regular(const std::string& path, int flags, Fd& fd, struct stat& st, const char*& why) {
    why = "";
    // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer came. O_NOCTTY
    // keeps a terminal from becoming the controlling one before its kind is refused.
    fd.reset(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));  // the mode counts with O_CREAT
    if (fd.get() < 0) return errno;
    // Asks the descriptor and not the path, so the answer is about the file that was opened even
    // if the name is changed meanwhile.
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return EINVAL;
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

// At most `limit` bytes of an open regular file, and never more than its reported size.
int read_content(int fd, const struct stat& st, std::size_t limit, std::vector<std::byte>& out) {
    const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    // Sized once before reading, so bytes added to the file after the fstat are not picked up.
    out.resize(std::min(size, limit));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;  // the file shrank meanwhile
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return 0;
}

}  // namespace

// The caller owns the descriptor returned and has to close it. Until release() the guard closes it
// on a throw.
int open_regular_file(const std::string& path, int flags) {
    Fd fd(-1);
    struct stat st;
    const char* why;
    if (int err = open_regular(path, flags, fd, st, why)) throw Error::os(err, path, why);
    const int out = fd.get();
    fd.release();
    return out;
}

std::vector<std::byte> read_file_head(const std::string& path, std::size_t limit) {
    Fd fd(-1);
    struct stat st;
    const char* why;
    if (int err = open_regular(path, O_RDONLY, fd, st, why)) throw Error::os(err, path, why);
    std::vector<std::byte> out;
    if (int err = read_content(fd.get(), st, limit, out)) throw_errno(err, path);
    return out;
}

std::vector<std::byte> read_file(const std::string& path) {
    return read_file_head(path, std::numeric_limits<std::size_t>::max());
}

// Swallows Error, whatever its cause; other exceptions, such as a failed allocation, still reach
// the caller.
std::optional<std::vector<std::byte>> read_regular_file(const std::string& path) {
    try {
        return read_file(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// True when the end was reached, so an empty file gives true without a call of `take`. False when
// the file exceeds max_bytes or `take` declines a piece. The view passed to `take` points into a
// buffer the next read overwrites.
bool read_pieces(const std::string& path, std::size_t max_bytes, const std::function<bool(std::string_view)>& take) {
    Fd fd(-1);
    struct stat st;
    const char* why;
    if (int err = open_regular(path, O_RDONLY, fd, st, why)) throw Error::os(err, path, why);
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return false;
    std::array<char, std::size_t{1} << 16> buffer;
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, path);
        }
        if (got == 0) return true;
        total += static_cast<std::size_t>(got);
        // Counts what was really read, as the file may have grown since its size was checked. The
        // piece that crosses the limit is not passed on.
        if (total > max_bytes || !take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
    }
}

void replace_file(const std::string& path, std::span<const std::byte> content) {
    const std::span<const std::byte> whole[1] = {content};
    replace_file(path, whole);
}

void replace_file(const std::string& requested, std::span<const std::span<const std::byte>> content) {
    // Renaming over a link would replace the link itself; resolving it first keeps the link and
    // replaces its target.
    const std::string path = follow_links(requested);
    const auto slash = path.rfind('/');
    // Keeps the trailing slash, and is empty for a bare name. The temporary file goes in the same
    // directory because rename() does not work across file systems.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    struct stat existing;
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) throw_errno(EISDIR, requested);

    std::string tmp;
    int fd_value = -1;
    for (int attempt = 0; attempt < 100 && fd_value < 0; ++attempt) {
        // At most 1 + 64 + 4 + 20 = 89 bytes, however long the base name is.
        tmp = dir + "." + base.substr(0, 64) + ".tmp" + std::to_string(temporary_suffix());
        fd_value = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A name already taken is worth another draw; any other error would come back, so the loop
        // ends with errno still set for the code below.
        if (fd_value < 0 && errno != EEXIST) break;
    }
    if (fd_value < 0) {
        const int err = errno;
        if (exists && (err == EACCES || err == EPERM || err == EROFS)) return rewrite_in_place(path, content, err, requested);
        throw_errno(err, requested);
    }
    Fd fd(fd_value);
    // Does not return. The code arrives by value, before close and unlink can change errno.
    auto fail = [&](int err) {
        fd.close();
        ::unlink(tmp.c_str());
        throw_errno(err, requested);
    };
    // The new file takes over the permission bits of the one it replaces; a file that did not
    // exist keeps what the umask left of 0666.
    if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) fail(errno);
    if (int err = write_all(fd.get(), content)) fail(err);
    // Closed before the rename because close() can report a write error late, and the old file
    // must still be in place then.
    if (int err = fd.close()) {
        ::unlink(tmp.c_str());
        throw_errno(err, requested);
    }
    // The switch is atomic: whoever opens the path gets the old content or the new, not a mixture.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, requested);
    }
}

namespace {

// Device and inode tell which file it is, size and times whether it changed. Times become single
// nanosecond counts: 2 s and 5 ns give 2000000005.
FileState state_of(const struct stat& st) {
    constexpr std::int64_t ns = 1'000'000'000;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * ns + static_cast<std::int64_t>(st.st_mtim.tv_nsec),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * ns + static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

// The file must exist, as O_CREAT is not given. Both states come from the same descriptor, the
// first before the write and the second after it, so a caller can compare them with states taken
// elsewhere.
std::pair<FileState, FileState> append_file(const std::string& path, std::span<const std::byte> content) {
    Fd fd(-1);
    struct stat st;
    const char* why;
    if (int err = open_regular(path, O_WRONLY | O_APPEND, fd, st, why)) throw Error::os(err, path, why);
    const FileState before = state_of(st);
    if (int err = write_all(fd.get(), content)) throw_errno(err, path);
    if (::fstat(fd.get(), &st) != 0) throw_errno(errno, path);
    if (int err = fd.close()) throw_errno(err, path);
    return {before, state_of(st)};
}

// An empty optional means failure, with the errno in `error`; a directory without matches gives an
// empty vector. Names come in the order of the listing, unsorted.
std::optional<std::vector<Subdirectory>> subdirectories(const std::string& dir, std::string_view prefix, int& error) {
    error = 0;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    // On success the stream owns fd and closedir() closes it; on failure fd is still ours to
    // close.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        error = errno;
        ::close(fd);
        return std::nullopt;
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{listing};

    std::vector<Subdirectory> out;
    for (;;) {
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end, so it has to be zero beforehand.
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) {
                error = errno;
                return std::nullopt;
            }
            return out;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
        // The listing's own type settles the kinds that are never directories; links and
        // unknown types are looked at through their status.
        switch (entry->d_type) {
            case DT_REG: case DT_FIFO: case DT_SOCK: case DT_CHR: case DT_BLK: continue;
            default: break;
        }
        struct stat st;
        // With flags 0 the status follows links, so a link to a directory is listed. An entry that
        // vanished since it was read is skipped.
        if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        out.push_back({std::string(name), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec)});
    }
}

}  // namespace velmor::io
