/*
 * Sizes a matrix of doubles without overflow and fills one row by row from separate columns.
 */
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
    // The byte count must also fit a signed pointer difference, so a product that fits 64 bits can
    // still be refused.
    if (!bytes || *bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return std::nullopt;
    return static_cast<std::size_t>(*cells);
}

void gather_columns(std::span<double> out, std::span<const ColumnSource> columns) {
    const auto cols = static_cast<std::int64_t>(columns.size());
    if (cols == 0) return;
    const auto rows = static_cast<std::int64_t>(out.size() / columns.size());
    for (const auto& c : columns) {
        // All columns are checked before the first write, so a mismatch leaves `out` untouched.
        if (c.rows != rows) {
            throw ShapeError("a column has " + std::to_string(c.rows) + " rows, the summary has " + std::to_string(rows));
        }
    }
    double* dst = out.data();
    for (std::int64_t r = 0; r < rows; ++r) {
        // memcpy needs no alignment of the source.
        for (const auto& c : columns) std::memcpy(dst++, c.data + r * c.stride, sizeof(double));
    }
}

}  // namespace velmor::summaries
