// The trellan matrix file.
//
//   int32 H (>= 6) | H int32 header words | body | (ignored trailing bytes)
//   word 1: N stored elements, word 2: rows, word 3: columns,
//   word 4: storage (0 dense, else sparse), word 5: value type (0 int32, else float64);
//   word 0 and words 6.. are not interpreted.
//   Dense body: N = rows * columns values in column-major order.
//   Sparse body: N int32 row indices, N int32 column indices, N values (0-based triplets,
//   in any order; repeated positions are kept as separate entries).
// All numbers little-endian. Every count is checked against the bytes present before any
// allocation, so a short or hostile file is simply not a trellan matrix.
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace velmor::trellan {

struct Layout {
    std::int32_t header_words = 0;
    std::int32_t n = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    bool sparse = false;
    bool float64 = true;
    std::uint64_t body_offset = 0;       // 4 + 4H
    std::uint64_t row_index_offset = 0;  // sparse only
    std::uint64_t col_index_offset = 0;  // sparse only
    std::uint64_t values_offset = 0;
    std::uint64_t end = 0;               // one past the last byte of the body

    std::uint64_t value_width() const { return float64 ? 8 : 4; }
};

// The number of bytes taken by the length word and the header (4 + 4H), or nothing when H is
// below 6 or the header does not fit in a file of `file_size` bytes.
std::optional<std::uint64_t> header_size(std::int32_t header_words, std::uint64_t file_size);

// The body layout described by the header words (words.size() == H), or nothing when the
// counts are negative, a dense N is not rows * columns, or the body does not fit in the file.
std::optional<Layout> layout_from_header(std::span<const std::int32_t> words, std::uint64_t file_size);

// The layout of a whole file image, or nothing.
std::optional<Layout> read_layout(Bytes bytes);

struct Matrix {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    bool sparse = false;
    bool float64 = true;
    std::vector<std::int32_t> row_index;  // sparse only
    std::vector<std::int32_t> col_index;  // sparse only
    std::vector<std::int32_t> ivalues;    // values when !float64 (dense: column-major)
    std::vector<double> dvalues;          // values when float64 (dense: column-major)

    std::size_t stored() const { return float64 ? dvalues.size() : ivalues.size(); }
};

// Whether every row index lies in [0, rows) and every column index in [0, cols) (extents >= 0),
// in one pass over both index arrays together. Arrays of different lengths do not pass.
bool indices_within(std::span<const std::int32_t> row_index, std::span<const std::int32_t> col_index,
                    std::int32_t rows, std::int32_t cols);

// Decodes a whole file image. With `check_indices`, a sparse index outside its extent makes
// the file unreadable (nothing), as the typed readers require.
std::optional<Matrix> parse(Bytes bytes, bool check_indices = true);

// Reads a file; nothing when it is missing, unreadable or not a trellan matrix.
std::optional<Matrix> read(const std::filesystem::path& path, bool check_indices = true);

// The bytes of a file holding `m` (H = 6, word 0 = 0). Throws FormatError when the matrix is
// inconsistent (negative extents, dense size not rows * columns, index arrays of other
// lengths than the values, sparse indices outside the extents).
std::vector<std::byte> serialize(const Matrix& m);

// Writes a file atomically. Throws FormatError, or an OS error when the file cannot be written.
void write(const std::filesystem::path& path, const Matrix& m);

// A dense float64 matrix that stays where its owner keeps it: element (i, j) is
// data[i * row_stride + j * col_stride] (strides counted in elements, any sign). Lets a caller
// write an array in any memory order without first copying it into a Matrix.
struct DenseView {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    const double* data = nullptr;
    std::ptrdiff_t row_stride = 1;
    std::ptrdiff_t col_stride = 1;
};

// The bytes of a dense float64 file holding `m`, gathered into the file's column-major order
// in one pass. Throws FormatError for negative extents or more than INT32_MAX elements.
std::vector<std::byte> serialize(const DenseView& m);

// Writes a file atomically, as write() does.
void write(const std::filesystem::path& path, const DenseView& m);

// One column of a dense float64 matrix given column by column: `rows` values at `data`
// (contiguous), or, when `data` is null, `constant` in every row.
struct Column {
    const double* data = nullptr;
    double constant = 0.0;
};

// Writes the dense float64 matrix of `rows` rows whose columns are `columns`, atomically as
// write() does. The file holds the columns one after another, so each is written from where
// it lies, and a constant from one small block written as often as it takes: nothing is
// gathered first. Throws FormatError for a negative row count or more than INT32_MAX elements.
void write_columns(const std::filesystem::path& path, std::int32_t rows, std::span<const Column> columns);

}  // namespace velmor::trellan
