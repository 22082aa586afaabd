// A summary matrix assembled from the column blocks of a result block.
//
// The collectors of random effects, linear combinations and the predictor read a block's
// summary triples, quantile, mode, cdf and kld columns as separate arrays (views of the
// files' bytes, often strided or transposed). The summary matrix is allocated once, row-major,
// in its final column order, and filled in one pass over its rows, whatever the sources' strides.
#pragma once

#include "velmor/core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace velmor::summaries {

// A column does not fit the matrix: its rows differ from the matrix's.
class ShapeError : public Error {
public:
    explicit ShapeError(const std::string& what) : Error(Kind::Value, what) {}
};

// One column of float64 values somewhere in memory: value r starts at data + r * stride
// (stride in bytes, any sign, any alignment), as in a strided or transposed array view.
struct ColumnSource {
    const std::byte* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t stride = 0;
};

// The number of doubles of a rows x cols matrix, or nothing when it does not fit in memory
// addresses (checked arithmetic; negative extents give nothing).
std::optional<std::size_t> matrix_cells(std::int64_t rows, std::int64_t cols);

// Fills the row-major matrix `out` of columns.size() columns and out.size() / columns.size()
// rows, column c from columns[c], in one pass over the rows. Throws ShapeError when a column's
// rows differ from the matrix's.
void gather_columns(std::span<double> out, std::span<const ColumnSource> columns);

}  // namespace velmor::summaries
