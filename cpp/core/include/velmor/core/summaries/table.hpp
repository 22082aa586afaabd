// A summary matrix assembled from the column blocks of a result block.
//
// The collectors of random effects, linear combinations and the predictor read a block's
// summary triples, quantile, mode, cdf and kld columns as separate arrays (views of the
// files' bytes, often strided or transposed). The summary matrix is allocated once, row-major,
// and each block is copied into its columns in one pass, whatever its strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace velmor::summaries {

// A block does not fit the matrix (its rows differ from the matrix's, or its columns run past
// the matrix's width).
class ShapeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A rows x cols float64 array somewhere in memory: element (r, c) starts at
// data + r * row_stride + c * col_stride (strides in bytes, any sign, any alignment).
struct StridedBlock {
    const std::byte* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;
};

// The number of doubles of a rows x cols matrix, or nothing when it does not fit in memory
// addresses (checked arithmetic; negative extents give nothing).
std::optional<std::size_t> matrix_cells(std::int64_t rows, std::int64_t cols);

// Copies `block` into columns [first_col, first_col + block.cols) of the row-major matrix
// `out` of `out_cols` columns and out.size() / out_cols rows. Throws ShapeError when the
// block's rows differ from the matrix's or its columns do not fit.
void place_columns(std::span<double> out, std::int64_t out_cols, std::int64_t first_col, const StridedBlock& block);

}  // namespace velmor::summaries
