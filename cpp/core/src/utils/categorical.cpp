/*
 * Numbers the distinct rows of a row-major matrix and expands integer codes into indicator form,
 * either dense or as row and column pairs. unique_rows finds candidates by hash and confirms them
 * element by element, so bits and same must agree on which values are equal. Its row numbers start
 * at 1, whereas the indicator functions use codes as columns counted from 0.
 */
#include "velmor/core/utils/categorical.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_map>

namespace velmor::utils {

namespace {

// Any two NaNs match, but other floating-point values compare by their bytes, so 0.0 and -0.0 are
// different.
template <typename T>
bool same(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    } else {
        return a == b;
    }
}

template <typename T>
std::uint64_t bits(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return 0x7ff8000000000001ULL;
        // A float fills only part of b; starting from zero keeps the remaining bytes the same for
        // equal values.
        std::uint64_t b = 0;
        std::memcpy(&b, &v, sizeof(T));
        return b;
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

template <typename T>
std::uint64_t row_hash(const T* row, std::size_t cols) {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t j = 0; j < cols; ++j) {
        h ^= bits(row[j]) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

template <typename T>
UniqueRows unique_rows(const T* data, std::size_t rows, std::size_t cols) {
    UniqueRows out;
    out.idx.resize(rows);
    // Hash of a row -> the distinct rows (indices into out.first) with that hash.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
    seen.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const T* row = data + i * cols;
        auto& bucket = seen[row_hash(row, cols)];
        // Starts as the next unused number; if it is unchanged after the search, the row is new.
        // Rows A, B, A give first = {0, 1} and idx = {1, 2, 1}.
        std::size_t number = out.first.size();
        for (std::size_t d : bucket) {
            const T* other = data + out.first[d] * cols;
            bool equal = true;
            for (std::size_t j = 0; j < cols && equal; ++j) equal = same(row[j], other[j]);
            if (equal) {
                number = d;
                break;
            }
        }
        if (number == out.first.size()) {
            out.first.push_back(i);
            bucket.push_back(number);
        }
        out.idx[i] = static_cast<std::int64_t>(number) + 1;
    }
    return out;
}

template UniqueRows unique_rows<double>(const double*, std::size_t, std::size_t);
template UniqueRows unique_rows<float>(const float*, std::size_t, std::size_t);
template UniqueRows unique_rows<std::int64_t>(const std::int64_t*, std::size_t, std::size_t);
template UniqueRows unique_rows<std::uint64_t>(const std::uint64_t*, std::size_t, std::size_t);

// Writes only the ones, so out must already hold codes.size() * k zeros. A code outside 0 to k - 1
// leaves its row as it was.
void fill_indicator(std::span<const std::int64_t> codes, std::size_t k, double* out) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] >= 0 && static_cast<std::size_t>(codes[i]) < k) out[i * k + static_cast<std::size_t>(codes[i])] = 1.0;
    }
}

IndicatorEntries indicator_entries(std::span<const std::int64_t> codes) {
    IndicatorEntries e;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // There is no upper limit here, unlike in fill_indicator; the caller's column count must
        // exceed the largest code.
        if (codes[i] < 0) continue;
        e.rows.push_back(static_cast<std::int64_t>(i));
        e.cols.push_back(codes[i]);
    }
    return e;
}

}  // namespace velmor::utils
