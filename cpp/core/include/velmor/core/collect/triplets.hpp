// Sparse triplets of an engine matrix: the checks their indices must pass.
#pragma once

#include <cstdint>
#include <span>

namespace velmor::collect {

// Whether every row index lies in [0, rows) and every column index in [0, cols) (extents >= 0),
// in one pass over both index arrays together. Arrays of different lengths do not pass.
bool triplet_indices_within(std::span<const std::int32_t> row_index, std::span<const std::int32_t> col_index,
                            std::int32_t rows, std::int32_t cols);

}  // namespace velmor::collect
