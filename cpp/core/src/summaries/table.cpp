#include "velmor/core/summaries/table.hpp"

#include "velmor/core/bytes.hpp"

#include <cstring>
#include <string>

namespace velmor::summaries {

std::optional<std::size_t> matrix_cells(std::int64_t rows, std::int64_t cols) {
    if (rows < 0 || cols < 0) return std::nullopt;
    const auto cells = checked_mul(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols));
    if (!cells) return std::nullopt;
    const auto bytes = checked_mul(*cells, sizeof(double));
    if (!bytes || *bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return std::nullopt;
    return static_cast<std::size_t>(*cells);
}

void place_columns(std::span<double> out, std::int64_t out_cols, std::int64_t first_col, const StridedBlock& block) {
    if (out_cols <= 0 || first_col < 0 || block.rows < 0 || block.cols < 0) {
        throw ShapeError("invalid column block");
    }
    const auto out_rows = static_cast<std::int64_t>(out.size() / static_cast<std::size_t>(out_cols));
    if (block.rows != out_rows) {
        throw ShapeError("a column block has " + std::to_string(block.rows) + " rows, the summary has " +
                         std::to_string(out_rows));
    }
    if (block.cols > out_cols - first_col) {
        throw ShapeError("a column block runs past the summary's " + std::to_string(out_cols) + " columns");
    }
    if (block.cols == 0 || block.rows == 0) return;
    for (std::int64_t r = 0; r < block.rows; ++r) {
        const std::byte* row = block.data + r * block.row_stride;
        double* dst = out.data() + r * out_cols + first_col;
        if (block.col_stride == sizeof(double)) {
            std::memcpy(dst, row, static_cast<std::size_t>(block.cols) * sizeof(double));
            continue;
        }
        for (std::int64_t c = 0; c < block.cols; ++c) std::memcpy(dst + c, row + c * block.col_stride, sizeof(double));
    }
}

}  // namespace velmor::summaries
