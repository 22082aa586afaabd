// Distinct rows of a numeric matrix and indicator matrices of coded categories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmor::utils {

struct UniqueRows {
    std::vector<std::size_t> first;  // the row where each distinct row first occurs, in order
    std::vector<std::int64_t> idx;   // per row, the 1-based number of its distinct row
};

// Distinct rows of a row-major rows x cols matrix. Two rows are the same when their entries
// print alike: floating-point entries compare by their bits, except that every NaN equals
// every other NaN (so 0.0 and -0.0 differ); integer entries compare by value.
template <typename T>
UniqueRows unique_rows(const T* data, std::size_t rows, std::size_t cols);

// The n x k indicator matrix (row-major, zero-filled by the caller) of category codes: row i
// gets 1.0 in column codes[i]; a code below 0 marks a missing observation and leaves its row 0.
void fill_indicator(std::span<const std::int64_t> codes, std::size_t k, double* out);

// The same as coordinates: one (row, column) pair per present observation, in row order.
struct IndicatorEntries {
    std::vector<std::int64_t> rows, cols;
};
IndicatorEntries indicator_entries(std::span<const std::int64_t> codes);

}  // namespace velmor::utils
