#include "velmor/core/collect/triplets.hpp"

namespace velmor::collect {

bool triplet_indices_within(std::span<const std::int32_t> row_index, std::span<const std::int32_t> col_index,
                            std::int32_t rows, std::int32_t cols) {
    if (row_index.size() != col_index.size() || rows < 0 || cols < 0) return false;
    // As unsigned numbers a negative index is at least 2^31, above every extent: one compare
    // covers both bounds. The loop has no early exit so that it vectorises, and it walks both
    // arrays at once, which reads memory faster than two passes.
    const auto row_limit = static_cast<std::uint32_t>(rows);
    const auto col_limit = static_cast<std::uint32_t>(cols);
    const std::int32_t* r = row_index.data();
    const std::int32_t* c = col_index.data();
    std::uint32_t outside = 0;
    for (std::size_t k = 0; k < row_index.size(); ++k) {
        outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(r[k]) >= row_limit) |
                   static_cast<std::uint32_t>(static_cast<std::uint32_t>(c[k]) >= col_limit);
    }
    return outside == 0;
}

}  // namespace velmor::collect
