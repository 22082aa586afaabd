/*
 * Converts flat double vectors to and from two layouts, equal-width records and lists of counted
 * (x, y) points, and loads such vectors from files. Each record or element is preceded by its own
 * count, which the strict decoders check against the values present before using it. For files,
 * probe_vector_file reports size and layout so that the caller can size a buffer, and
 * read_vector_values then opens the file again and refuses it if these no longer match. Both go
 * through VectorFile, which owns the descriptor.
 */
#include "velmor/core/collect/binary_io.hpp"

#include "velmor/core/io.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::binary_io {

namespace {

// A stored count or width as an integer, when it is a whole number in [lowest, limit].
std::optional<std::uint64_t> whole(double x, double lowest, std::uint64_t limit) {
    // All tests come before the cast, because converting a NaN or an out-of-range double to an
    // integer is undefined.
    if (!std::isfinite(x) || x < lowest || std::floor(x) != x) return std::nullopt;
    if (x > static_cast<double>(limit)) return std::nullopt;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

// Every record repeats the width in front of its values, so the stride is width + 1. For 2 5 6 2 7
// 8 the width is 2, the stride 3 and there are 2 rows; a third value of 3 in place of the second 2
// would reject the vector.
std::optional<RecordShape> record_shape(std::span<const double> v) {
    if (v.empty()) return std::nullopt;
    const auto width = whole(v[0], 1.0, v.size() - 1);
    if (!width) return std::nullopt;
    const std::uint64_t stride = *width + 1;
    if (v.size() % stride != 0) return std::nullopt;
    const std::uint64_t rows = v.size() / stride;
    for (std::uint64_t r = 1; r < rows; ++r) {
        if (v[r * stride] != v[0]) return std::nullopt;
    }
    return RecordShape{rows, *width};
}

std::optional<Records> decode_records(std::span<const double> v) {
    const auto shape = record_shape(v);
    if (!shape) return std::nullopt;
    Records out;
    out.rows = shape->rows;
    out.width = shape->width;
    out.values.reserve(static_cast<std::size_t>(out.rows * out.width));
    for (std::uint64_t r = 0; r < out.rows; ++r) {
        const auto* rec = v.data() + r * (out.width + 1);
        out.values.insert(out.values.end(), rec + 1, rec + 1 + out.width);
    }
    return out;
}

std::vector<double> encode_records(std::span<const double> values, std::uint64_t width) {
    if (width == 0) throw FormatError("a record holds at least one value");
    if (values.size() % width != 0) throw FormatError("values do not fill whole records");
    std::vector<double> out;
    out.reserve(values.size() + values.size() / width);
    for (std::size_t r = 0; r < values.size(); r += width) {
        out.push_back(static_cast<double>(width));
        out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(r),
                   values.begin() + static_cast<std::ptrdiff_t>(r + width));
    }
    return out;
}

// Capping a count at half the remaining values keeps i within size, so the loop ends exactly at
// the end or fails. The vector 1 5 6 0 gives the segments (1, 1) and (4, 0), each a start position
// and a number of points.
std::optional<std::vector<Segment>> decode_vector_list(std::span<const double> v) {
    std::vector<Segment> out;
    std::uint64_t i = 0;
    const std::uint64_t size = v.size();
    while (i < size) {
        const std::uint64_t remaining = size - i - 1;
        const auto points = whole(v[i], 0.0, remaining / 2);
        if (!points) return std::nullopt;
        out.push_back(Segment{i + 1, *points});
        i += 1 + 2 * *points;
    }
    return out;
}

// Unlike the strict decoder, this truncates fractional counts (2.7 reads as 2) and takes a count
// below 1 as an empty element. A non-finite count stops the split and its position is reported,
// with the earlier segments kept.
LenientSplit split_vector_list_lenient(std::span<const double> v) {
    LenientSplit out;
    std::uint64_t i = 0;
    const std::uint64_t size = v.size();
    while (i < size) {
        const double c = v[i];
        if (!std::isfinite(c)) {
            out.bad_count = i;
            return out;
        }
        const double n = std::trunc(c);
        ++i;
        if (n <= 0) {
            out.segments.push_back(Segment{i, 0});
            continue;
        }
        // The comparison is made in doubles so that a huge count is rejected before it is cast to
        // an integer.
        if (2.0 * n > static_cast<double>(size - i)) break;  // cut short: dropped with the rest
        const auto points = static_cast<std::uint64_t>(n);
        out.segments.push_back(Segment{i, points});
        i += 2 * points;
    }
    return out;
}

std::vector<double> encode_vector_list(const std::vector<std::vector<std::pair<double, double>>>& elements) {
    std::vector<double> out;
    for (const auto& e : elements) {
        out.push_back(static_cast<double>(e.size()));
        for (const auto& [x, y] : e) {
            out.push_back(x);
            out.push_back(y);
        }
    }
    return out;
}

VectorFile::VectorFile(const std::string& path) : fd_(io::open_regular_file(path, O_RDONLY)) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        // errno is saved first because close may overwrite it. The descriptor is closed by hand
        // since no destructor runs for an object whose constructor throws.
        const int err = errno;
        ::close(fd_);
        throw Error::os(err, path);
    }
    size_ = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    std::int32_t first = 0;
    if (size_ >= 4) {
        std::byte head[4];
        if (!read(0, head)) {
            ::close(fd_);
            throw Error::os(EIO, path);
        }
        first = load_le<std::int32_t>(Bytes(head, 4), 0);
    }
    layout_ = f64vector::classify(size_, first);
}

VectorFile::~VectorFile() { ::close(fd_); }

// pread may return fewer bytes than asked, so the loop continues from what it has; reaching the
// end of the file early is a failure.
bool VectorFile::read(std::uint64_t offset, std::span<std::byte> out) const {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool VectorFile::read_values(std::span<double> out) const {
    if (!layout_ || out.size() != layout_->count) return false;
    if (out.empty()) return true;
    if (!read(layout_->offset, std::as_writable_bytes(out))) return false;
    if constexpr (std::endian::native == std::endian::big) {
        for (auto& x : out) x = byteswap_value(x);
    }
    return true;
}

Probe probe_vector_file(const std::filesystem::path& path, FileLayout& out) {
    try {
        VectorFile file(path.string());
        if (!file.layout()) return Probe::Unusable;
        out.size = file.size();
        out.layout = *file.layout();
        return Probe::Ok;
    } catch (const Error& e) {
        // A path whose parent is not a directory counts as missing too; other errors mean the file
        // is unusable.
        return e.os_errno() == ENOENT || e.os_errno() == ENOTDIR ? Probe::Missing : Probe::Unusable;
    }
}

bool read_vector_values(const std::filesystem::path& path, const FileLayout& where, std::span<double> out) {
    if (out.size() != where.layout.count) return false;
    try {
        VectorFile file(path.string());
        if (file.size() != where.size || !file.layout() || file.layout()->offset != where.layout.offset) return false;
        return file.read_values(out);
    } catch (const Error&) {
        return false;
    }
}

}  // namespace velmor::binary_io
