#include "velmor/core/held_path.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmor::io {

namespace {

// Links followed in one walk before it gives up, as the system gives up on one lookup
// (MAXSYMLINKS): beyond it the links go round, or nearly so.
constexpr int kMaxLinks = 40;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool others_may_write(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }
bool sticky(mode_t mode) { return (mode & S_ISVTX) != 0; }
bool safe_owner(uid_t owner, uid_t account) { return owner == account || owner == 0; }

std::optional<HolderFault> judge_directory(const struct stat& st, uid_t account) {
    if (others_may_write(st.st_mode) && !sticky(st.st_mode)) return HolderFault::SharedNotSticky;
    if (!safe_owner(st.st_uid, account)) return HolderFault::OtherOwner;
    return std::nullopt;
}

// The components of `path` in walking order, as a stack: the next one last.
void push_components(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// The target of the link open at `fd` (opened with O_PATH | O_NOFOLLOW).
std::string link_target(int fd, const struct stat& st, const std::string& path) {
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
        if (n < 0) throw Error::os(errno, path);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // the link grew since its status was taken
    }
}

std::string joined(const std::vector<std::string>& names) {
    if (names.empty()) return "/";
    std::string out;
    for (const std::string& name : names) out += "/" + name;
    return out;
}

}  // namespace

HeldPath resolve_held_path(const std::string& path, uid_t account) {
    if (path.empty() || path.front() != '/') throw Error::os(EINVAL, path);

    // The directories walked so far, from the root: their descriptors, names and modes.
    std::vector<Fd> dirs;
    std::vector<std::string> names;
    std::vector<mode_t> modes;
    auto refused = [&](HolderFault fault, const std::string& where) {
        return HeldPath{std::string(), HolderRefusal{fault, where}};
    };

    {
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (root.get() < 0 || ::fstat(root.get(), &st) != 0) throw Error::os(errno, path);
        if (auto fault = judge_directory(st, account)) return refused(*fault, "/");
        dirs.push_back(std::move(root));
        modes.push_back(st.st_mode);
    }

    std::vector<std::string> pending;
    push_components(path, pending);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (dirs.size() > 1) {  // the root's parent is the root
                dirs.pop_back();
                names.pop_back();
                modes.pop_back();
            }
            continue;
        }
        // The step itself, whatever it is, from the directory judged last: a link is opened as
        // a link, so that its owner and target are those of the entry that was looked up.
        Fd step(::openat(dirs.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (step.get() < 0 || ::fstat(step.get(), &st) != 0) throw Error::os(errno, path);
        const std::string where = (names.empty() ? "" : joined(names)) + "/" + name;

        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) throw Error::os(ELOOP, path);
            // Its owner may replace it where others may add entries (the directory is sticky,
            // or it was refused when it was judged).
            if (!safe_owner(st.st_uid, account) && others_may_write(modes.back())) {
                return refused(HolderFault::OtherOwnersLink, where);
            }
            const std::string target = link_target(step.get(), st, path);
            if (target.empty()) throw Error::os(ENOENT, path);
            if (target.front() == '/') {
                dirs.erase(dirs.begin() + 1, dirs.end());
                names.clear();
                modes.erase(modes.begin() + 1, modes.end());
            }
            push_components(target, pending);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) throw Error::os(ENOTDIR, path);
        if (auto fault = judge_directory(st, account)) return refused(*fault, where);
        // A directory that cannot be searched stops the walk at the next lookup in it, as the
        // system's own lookup would.
        dirs.push_back(std::move(step));
        names.push_back(name);
        modes.push_back(st.st_mode);
    }
    return HeldPath{joined(names), std::nullopt};
}

}  // namespace velmor::io
