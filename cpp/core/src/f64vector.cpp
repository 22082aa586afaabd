/*
 * Converts between doubles and a little-endian binary form, either plain values or values after an
 * int32 count. classify picks the form from the size and first word, parse decodes accordingly,
 * and serialize produces either form; read and write add the file access.
 */
#include "velmor/core/f64vector.hpp"

#include <limits>

namespace velmor::f64vector {

std::optional<Layout> classify(std::uint64_t size, std::int32_t first_word) {
    if (size == 0) return Layout{Form::Empty, 0, 0};
    // A counted file has 4 + 8n bytes, never a multiple of 8, so the two forms cannot be confused:
    // 12 bytes with first word 1 hold one counted value, 16 bytes two plain ones.
    if (size >= 12 && (size - 4) % 8 == 0) {
        const std::uint64_t n = (size - 4) / 8;
        if (first_word >= 0 && static_cast<std::uint64_t>(first_word) == n) return Layout{Form::Counted, 4, n};
    }
    if (size % 8 == 0) return Layout{Form::Plain, 0, size / 8};
    return std::nullopt;
}

std::optional<std::vector<double>> parse(Bytes bytes) {
    const std::int32_t first = bytes.size() >= 4 ? load_le<std::int32_t>(bytes, 0) : 0;
    auto layout = classify(bytes.size(), first);
    if (!layout) return std::nullopt;
    std::vector<double> out(static_cast<std::size_t>(layout->count));
    if (!out.empty()) decode_le(bytes, static_cast<std::size_t>(layout->offset), out.size(), out.data());
    return out;
}

std::optional<std::vector<double>> read(const std::filesystem::path& path) {
    auto bytes = io::read_regular_file(path.string());
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::vector<std::byte> serialize(std::span<const double> values, bool counted) {
    std::vector<std::byte> out;
    if (counted) {
        // An empty counted vector would take 4 bytes, a size classify rejects; the plain form
        // writes an empty file, which reads back as no values.
        if (values.empty()) throw FormatError("a counted float64 vector file holds at least one value");
        if (values.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw FormatError("too many values for a counted float64 vector file");
        }
        out.reserve(4 + 8 * values.size());
        append_le<std::int32_t>(out, static_cast<std::int32_t>(values.size()));
    } else {
        out.reserve(8 * values.size());
    }
    for (double v : values) append_le<double>(out, v);
    return out;
}

void write(const std::filesystem::path& path, std::span<const double> values, bool counted) {
    auto bytes = serialize(values, counted);
    io::replace_file(path.string(), bytes);
}

}  // namespace velmor::f64vector
