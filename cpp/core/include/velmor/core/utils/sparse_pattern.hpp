// The pattern of a matrix's stored entries on a grid of another size: each entry, renumbered
// by an optional reordering, is sent to the cell that covers its 1-based position.
#pragma once

#include "velmor/core/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace velmor::utils {

// A reordering vector too short for a position of the matrix.
class ReorderingIndexError : public Error {
public:
    ReorderingIndexError(std::int64_t index, std::size_t size)
        : Error(Kind::Index, "index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                                 std::to_string(size)),
          index(index),
          size(size) {}
    std::int64_t index;  // the 0-based position looked up
    std::size_t size;    // the length of the reordering vector
};

// For every entry k at 0-based (rows[k], cols[k]): the 1-based positions i = rows[k] + 1 and
// j = cols[k] + 1, renumbered as i = reordering[i - 1], j = reordering[j - 1] when a reordering
// is given, then sent to the 0-based cell min(size, ceil(i * scale)) - 1 along each axis
// (scale = size / extent, computed by the caller). A target below 0 is left for the caller's
// matrix constructor to refuse.
void pattern_cells(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                   std::optional<std::span<const std::int64_t>> reordering, double size0, double size1,
                   double scale0, double scale1, std::span<std::int64_t> cell_rows,
                   std::span<std::int64_t> cell_cols);

}  // namespace velmor::utils
