/*
 * Maps zero-based entry coordinates to zero-based cells of a scaled grid, optionally renumbering
 * them first. The output spans hold the renumbered positions between the two steps, so they must
 * be at least as long as their inputs, and a bad index throws before any scaling.
 */
#include "velmor/core/utils/sparse_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::utils {

namespace {

// Expects a one-based position: 5 with scale 0.5 and size 10 gives ceil(2.5) = 3, so cell 2.
std::int64_t cell(std::int64_t position, double size, double scale) {
    double c = std::min(size, std::ceil(static_cast<double>(position) * scale));
    // Keeps the conversion defined; such values only come from absurd inputs.
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min() / 2);
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    // Must precede the clamp, which lets NaN through. Only a NaN size gets here, as std::min
    // returns size when the product is NaN.
    if (std::isnan(c)) c = lo;
    c = std::clamp(c, lo, hi);
    return static_cast<std::int64_t>(c) - 1;
}

std::int64_t renumber(std::optional<std::span<const std::int64_t>> reordering, std::int64_t position) {
    if (!reordering) return position;
    const std::int64_t index = position - 1;
    if (index < 0 || static_cast<std::uint64_t>(index) >= reordering->size()) {
        throw ReorderingIndexError(index, reordering->size());
    }
    return (*reordering)[static_cast<std::size_t>(index)];
}

}  // namespace

void pattern_cells(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                   std::optional<std::span<const std::int64_t>> reordering, double size0, double size1,
                   double scale0, double scale1, std::span<std::int64_t> cell_rows,
                   std::span<std::int64_t> cell_cols) {
    // Rows first, then columns, as a whole-array computation would report a bad index.
    for (std::size_t k = 0; k < rows.size(); ++k) cell_rows[k] = renumber(reordering, rows[k] + 1);
    for (std::size_t k = 0; k < cols.size(); ++k) cell_cols[k] = renumber(reordering, cols[k] + 1);
    for (std::size_t k = 0; k < rows.size(); ++k) cell_rows[k] = cell(cell_rows[k], size0, scale0);
    for (std::size_t k = 0; k < cols.size(); ++k) cell_cols[k] = cell(cell_cols[k], size1, scale1);
}

}  // namespace velmor::utils
