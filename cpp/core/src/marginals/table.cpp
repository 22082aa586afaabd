/*
 * Turns paired columns of points and densities into a table whose x strictly increases and whose
 * densities are all positive. Rows are checked in input order, the indices of the good ones are
 * sorted by x, and each run of equal x becomes one point. Strict mode throws at the first bad row,
 * while any other mode leaves bad rows out.
 */
#include "velmor/core/marginals/table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace velmor::marginals {

std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

namespace {

std::string row_note(const char* column, const char* what, double v, std::size_t row) {
    return std::string(column) + " holds " + what + " (" + number_text(v) + ") at row " + std::to_string(row);
}

}  // namespace

Table clean_table(std::span<const double> x, std::span<const double> y, Cleaning mode) {
    if (x.size() != y.size()) {
        throw TableError("x and y differ in length (" + std::to_string(x.size()) + " and " +
                         std::to_string(y.size()) + ")");
    }
    std::vector<std::size_t> rows;
    rows.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const char* fault = nullptr;
        const char* column = "x";
        double value = x[i];
        if (!std::isfinite(x[i])) {
            fault = "a non-finite value";
        } else if (!std::isfinite(y[i])) {
            fault = "a non-finite value", column = "y", value = y[i];
        } else if (y[i] < 0) {
            fault = "a negative density", column = "y", value = y[i];
        }
        if (!fault) {
            rows.push_back(i);
        } else if (mode == Cleaning::Strict) {
            throw TableError(row_note(column, fault, value, i));
        }
    }
    // Sorts indices, so x and y stay paired without being moved. Being stable, it adds up tied
    // rows in input order, and non-finite x are already gone, which the comparison needs for a
    // valid order.
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });

    Table t;
    for (std::size_t k = 0; k < rows.size();) {
        // Rows (1, 2), (1, 4), (2, 0) give the point (1, 3); x = 2 has mean 0 and is dropped, even
        // in strict mode, so one point is left and the size check throws.
        std::size_t end = k;
        double sum = 0;
        while (end < rows.size() && x[rows[end]] == x[rows[k]]) sum += y[rows[end++]];
        const double mean = sum / static_cast<double>(end - k);
        if (mean > 0) {
            t.x.push_back(x[rows[k]]);
            t.y.push_back(mean);
        }
        k = end;
    }
    if (t.x.size() < 2) {
        throw TableError("needs at least 2 distinct points of positive density, got " + std::to_string(t.x.size()));
    }
    return t;
}

}  // namespace velmor::marginals
