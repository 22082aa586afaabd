// The core's one error type. A core function that fails throws `velmor::Error` (or a class
// derived from it that adds fields); the kind says which of the interpreter's errors it
// becomes, and the binding kit translates every one of them in one place:
//
//   Kind::Value     bad content or argument               -> ValueError
//   Kind::Type      a value of the wrong kind             -> TypeError
//   Kind::Index     a position outside a sequence         -> IndexError
//   Kind::Overflow  a number too large for its field      -> OverflowError
//   Kind::OS        the operating system refused (errno)  -> the OSError subclass of the errno
//   Kind::Format    a file the core cannot read or write   -> ValueError
//
// An OS error keeps the errno and the path the system refused, so that the message reads as
// the interpreter's own ("[Errno 2] No such file or directory: 'x'").
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace velmor {

class Error : public std::runtime_error {
public:
    enum class Kind { Value, Type, Index, Overflow, OS, Format };

    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}

    // An OS error: `errnum` as errno reported it, `path` as the system received it.
    static Error os(int errnum, std::string path, const std::string& what = {}) {
        Error e(Kind::OS, what);
        e.errno_ = errnum;
        e.path_ = std::move(path);
        return e;
    }

    Kind kind() const { return kind_; }
    int os_errno() const { return errno_; }
    const std::string& path() const { return path_; }

    // The same error with `where: ` before its message (where: a file name or a field).
    Error within(const std::string& where) const {
        Error e(kind_, where + ": " + what());
        e.errno_ = errno_;
        e.path_ = path_;
        return e;
    }

private:
    Kind kind_;
    int errno_ = 0;
    std::string path_;
};

// Runs `body`; a core error escaping it is thrown again with `where: ` before its message.
template <typename F>
auto with_context(const std::string& where, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Error& e) {
        throw e.within(where);
    }
}

}  // namespace velmor
