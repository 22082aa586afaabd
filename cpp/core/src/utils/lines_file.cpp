/*
 * Reads and writes two binary layouts held in memory, with numbers in the machine's own byte
 * order: a counted list of length-prefixed byte strings, and a state made of a double, an int32
 * and two counted arrays of doubles. Both readers move one Cursor forward and never back, so
 * fields must be read in the order they were stored. Input that ends inside a fixed-size field
 * does not throw: what was read so far is returned, usually with the missing field's size in
 * truncated_field. The encoder throws when a count or length exceeds an int32.
 */
#include "velmor/core/utils/lines_file.hpp"

#include <cstring>
#include <limits>

namespace velmor::utils {

namespace {

// A stream over bytes, read the way a file object is read: a request returns at most what is left.
class Cursor {
public:
    explicit Cursor(ByteSpan bytes) : bytes_(bytes) {}
    std::size_t left() const { return bytes_.size() - at_; }

    template <typename T>
    std::optional<T> scalar() {
        if (left() < sizeof(T)) {
            // A cut field uses up the tail: with 3 bytes left, a 4-byte read gives nullopt and
            // left() becomes 0.
            at_ = bytes_.size();
            return std::nullopt;
        }
        T v;
        // Copied rather than cast because the offset may be unaligned: after a first line of 3
        // bytes, the next length starts at 4 + 4 + 3 = 11.
        std::memcpy(&v, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }

    ByteSpan take(std::size_t n) {
        n = std::min(n, left());
        ByteSpan s = bytes_.subspan(at_, n);
        at_ += n;
        return s;
    }

    // Up to `count` float64 values; a partial value at the end is consumed but not returned.
    std::vector<double> values(std::uint64_t count) {
        // Compared in whole values, so a huge count is neither multiplied nor allocated. With 20
        // bytes left and count 5, whole is 2: two values come back and the last 4 bytes are
        // skipped.
        const std::uint64_t whole = left() / sizeof(double);
        const bool short_block = count > whole;
        const std::size_t n = static_cast<std::size_t>(short_block ? whole : count);
        std::vector<double> out(n);
        if (n > 0) std::memcpy(out.data(), bytes_.data() + at_, n * sizeof(double));
        at_ = short_block ? bytes_.size() : at_ + n * sizeof(double);
        return out;
    }

private:
    ByteSpan bytes_;
    std::size_t at_ = 0;
};

std::int32_t checked_int32(std::size_t v, const char* what) {
    if (v > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) throw FieldRangeError(what);
    return static_cast<std::int32_t>(v);
}

}  // namespace

LinesRead read_lines(ByteSpan bytes) {
    LinesRead out;
    Cursor in(bytes);
    const auto count = in.scalar<std::int32_t>();
    if (!count || *count <= 0) return out;
    // Every line needs its 4-byte length, so the input bounds how many can be there.
    out.lines.reserve(std::min<std::size_t>(static_cast<std::size_t>(*count), in.left() / 4 + 1));
    for (std::int32_t k = 0; k < *count; ++k) {
        const auto length = in.scalar<std::int32_t>();
        if (!length) {
            out.truncated_field = sizeof(std::int32_t);
            return out;
        }
        // A negative length takes all that is left, so a further line then finds no length and
        // sets truncated_field to 4. A length past the end just gives a shorter line.
        const std::size_t want = *length < 0 ? in.left() : static_cast<std::size_t>(*length);
        out.lines.push_back(in.take(want));
    }
    return out;
}

std::vector<std::byte> encode_lines(std::span<const std::string_view> lines) {
    // Must match the writes below exactly, as they advance `at` without a bounds check. Lines "ab"
    // and "" need 4 + (4 + 2) + (4 + 0) = 14 bytes.
    std::size_t total = sizeof(std::int32_t);
    for (std::string_view line : lines) total += sizeof(std::int32_t) + line.size();
    std::vector<std::byte> out(total);
    std::byte* at = out.data();
    auto put_int32 = [&](std::int32_t v) {
        std::memcpy(at, &v, sizeof v);
        at += sizeof v;
    };
    put_int32(checked_int32(lines.size(), "number of lines does not fit an int32"));
    for (std::string_view line : lines) {
        put_int32(checked_int32(line.size(), "line length does not fit an int32"));
        if (!line.empty()) std::memcpy(at, line.data(), line.size());
        at += line.size();
    }
    return out;
}

StateRead read_state(ByteSpan bytes) {
    StateRead out;
    Cursor in(bytes);
    auto stop = [&](std::size_t field) {
        out.truncated_field = field;
        return out;
    };
    const auto fval = in.scalar<double>();
    if (!fval) return stop(sizeof(double));
    out.fval = *fval;
    const auto nfun = in.scalar<std::int32_t>();
    if (!nfun) return stop(sizeof(std::int32_t));
    out.nfun = *nfun;
    const auto ntheta = in.scalar<std::int32_t>();
    if (!ntheta) return stop(sizeof(std::int32_t));
    if (*ntheta > 0) out.theta = in.values(static_cast<std::uint64_t>(*ntheta));
    const auto nx = in.scalar<std::int32_t>();
    if (!nx) return stop(sizeof(std::int32_t));
    // A short x block is not reported: x just holds fewer than *nx values. A short theta block
    // shows up because it leaves no bytes for nx.
    if (*nx > 0) out.x = in.values(static_cast<std::uint64_t>(*nx));
    return out;
}

}  // namespace velmor::utils
