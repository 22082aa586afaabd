// Linear constraints on a random component's latent vector.
#pragma once

#include <cstddef>
#include <span>

namespace velmor::random {

// Whether `row` is a linear combination of the `count` rows of `rows` (stored row after row, each
// as long as `row`): the least-squares residual of `row` on them is below 1e-8 of its norm. A
// constraint row in that span adds nothing to the rows, or contradicts them.
bool in_row_span(std::span<const double> rows, std::size_t count, std::span<const double> row);

}  // namespace velmor::random
