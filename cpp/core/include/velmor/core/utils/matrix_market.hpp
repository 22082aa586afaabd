// The Matrix Market coordinate format, variant "real symmetric": a header line, a size line
// "n n nnz", then one "row col value" line per entry with 1-based indices and row >= col,
// the diagonal entries first and the strictly lower ones after, values in the ".16g" form
// ("nan", "inf" and "-inf" for the non-finite ones).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmor::utils {

// The text of a symmetric matrix given by its stored entries (0-based, in storage order).
// An entry above the diagonal stands for its mirror below it unless that mirror position is
// stored too, so a matrix stored in either triangle, in both, or partly in each is written
// with every symmetric pair once. Repeated positions within one triangle are all written.
// Storage order is kept within the diagonal group and within the lower group.
std::string matrix_market_symmetric(std::int64_t n, std::span<const std::int64_t> rows,
                                    std::span<const std::int64_t> cols, std::span<const double> values);

// The ".16g" text of a value, as the interpreter's format(x, ".16g") gives it.
std::string format_g16(double x);

}  // namespace velmor::utils
