// The engine's vector files as the summary collectors read them (docs/engine-results.md).
//
// A vector file is a float64 vector file (counted or plain form, see f64vector.hpp). Its values
// carry one of three layouts, fixed by the file's name:
//   flat values       the numbers themselves;
//   record vector     records "w, v_0 .. v_{w-1}", w a whole number >= 1, one width per vector;
//   vector of vectors elements "n, x_1, y_1 .. x_n, y_n", n a whole number >= 0.
// The decoders never guess: a vector that does not fit its layout is rejected as a whole, and
// every width and count is checked against the values that remain before it is used.
#pragma once

#include "velmor/core/bytes.hpp"
#include "velmor/core/f64vector.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmor::binary_io {

// A record vector decoded: `rows` records of `width` values, row-major, without the widths.
struct Records {
    std::uint64_t rows = 0;
    std::uint64_t width = 0;
    std::vector<double> values;
};

// The shape of a record vector: `rows` records of `width` values, record r's values at
// v[r * (width + 1) + 1 ..] (a strided view of v, one width ahead of each record).
struct RecordShape {
    std::uint64_t rows = 0;
    std::uint64_t width = 0;
};

// Checks a non-empty record vector without copying it; nothing when it does not fit the layout.
std::optional<RecordShape> record_shape(std::span<const double> v);

// Decodes a non-empty record vector; nothing when it does not fit the layout.
std::optional<Records> decode_records(std::span<const double> v);

// The record vector of `rows` records of `width` values each (values row-major).
// Throws FormatError when width is 0 or values.size() is not rows * width.
std::vector<double> encode_records(std::span<const double> values, std::uint64_t width);

// One element of a vector of vectors: `points` (x, y) pairs starting at value `offset`.
struct Segment {
    std::uint64_t offset = 0;
    std::uint64_t points = 0;
};

// Decodes a vector of vectors strictly; nothing when any count is not a whole number >= 0 or
// an element is cut short. An empty vector gives no elements.
std::optional<std::vector<Segment>> decode_vector_list(std::span<const double> v);

// The forgiving split used by the collection module's own vector-of-vectors helper: a count
// is truncated toward zero, a count <= 0 gives an element without points, and an element cut
// short ends the split (it and everything after it are dropped).
// A count that is NaN or infinite cannot be truncated: `bad_count` is set to its position and
// the segments before it are returned.
struct LenientSplit {
    std::vector<Segment> segments;
    std::optional<std::uint64_t> bad_count;
};
LenientSplit split_vector_list_lenient(std::span<const double> v);

// The vector of vectors of the given (x, y) pair lists.
std::vector<double> encode_vector_list(const std::vector<std::vector<std::pair<double, double>>>& elements);

// Where the values of a vector file on disk are: the file's size and layout, or nothing when
// the entry is missing, not a regular file, or fits neither form.
struct FileLayout {
    std::uint64_t size = 0;
    f64vector::Layout layout{f64vector::Form::Empty, 0, 0};
};
enum class Probe { Missing, Unusable, Ok };
Probe probe_vector_file(const std::filesystem::path& path, FileLayout& out);

// Reads the values described by `where` into `out` (out.size() == where.layout.count). False
// when the file can no longer be read as it was probed (it changed size, vanished, ...).
bool read_vector_values(const std::filesystem::path& path, const FileLayout& where, std::span<double> out);

// A float64 vector file open for reading, through one descriptor: opened by
// io::open_regular_file (its OS error when that fails: missing, not a regular file, ...), its
// size taken from the open descriptor and its layout from that size and its first word.
class VectorFile {
public:
    explicit VectorFile(const std::string& path);
    ~VectorFile();
    VectorFile(const VectorFile&) = delete;
    VectorFile& operator=(const VectorFile&) = delete;

    std::uint64_t size() const { return size_; }
    // The file's form, or nothing when it fits neither.
    const std::optional<f64vector::Layout>& layout() const { return layout_; }
    // Fills `out` with the bytes from `offset` on; false when the file holds fewer now.
    bool read(std::uint64_t offset, std::span<std::byte> out) const;
    // The layout's values into `out` (layout()->count of them), in the host's byte order;
    // false when the file holds fewer now.
    bool read_values(std::span<double> out) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::optional<f64vector::Layout> layout_;
};

}  // namespace velmor::binary_io
