#include "velmor/core/collect/binary_io.hpp"

#include <cmath>
#include <fstream>
#include <system_error>

namespace velmor::binary_io {

namespace {

// A stored count or width as an integer, when it is a whole number in [lowest, limit].
std::optional<std::uint64_t> whole(double x, double lowest, std::uint64_t limit) {
    if (!std::isfinite(x) || x < lowest || std::floor(x) != x) return std::nullopt;
    if (x > static_cast<double>(limit)) return std::nullopt;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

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

Probe probe_vector_file(const std::filesystem::path& path, FileLayout& out) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return Probe::Missing;
    if (!std::filesystem::is_regular_file(st)) return Probe::Unusable;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return Probe::Unusable;
    std::int32_t first = 0;
    if (size >= 4) {
        std::ifstream in(path, std::ios::binary);
        std::byte head[4];
        if (!in || !in.read(reinterpret_cast<char*>(head), 4)) return Probe::Unusable;
        first = load_le<std::int32_t>(Bytes(head, 4), 0);
    }
    const auto layout = f64vector::classify(size, first);
    if (!layout) return Probe::Unusable;
    out.size = size;
    out.layout = *layout;
    return Probe::Ok;
}

bool read_vector_values(const std::filesystem::path& path, const FileLayout& where, std::span<double> out) {
    if (out.size() != where.layout.count) return false;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != where.size || ec) return false;
    if (out.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(where.layout.offset));
    const auto nbytes = static_cast<std::streamsize>(out.size() * sizeof(double));
    if (!in.read(reinterpret_cast<char*>(out.data()), nbytes) || in.gcount() != nbytes) return false;
    if constexpr (std::endian::native == std::endian::big) {
        for (auto& x : out) x = byteswap_value(x);
    }
    return true;
}

}  // namespace velmor::binary_io
