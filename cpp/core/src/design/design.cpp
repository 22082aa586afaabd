#include "velmor/core/design/design.hpp"

#include "velmor/core/error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace velmor::design {

namespace {

// Indices beyond this are refused rather than converted: they cannot address a matrix that
// fits in memory, and converting them would overflow.
constexpr double kLargestIndex = 9.0e15;

}  // namespace

std::optional<TripletProblem> read_triplets(std::span<const double> i, std::span<const double> j,
                                            std::span<const double> x, const TripletOptions& options,
                                            Triplets& out) {
    const std::size_t k = x.size();
    if (i.size() != k || j.size() != k) throw Error(Error::Kind::Value, "triplet vectors differ in length");
    out = Triplets{};
    out.rows.reserve(k);
    out.cols.reserve(k);
    out.values.reserve(k);
    std::vector<std::size_t> origin;
    origin.reserve(k);
    for (std::size_t t = 0; t < k; ++t) {
        for (bool column : {false, true}) {
            const double idx = column ? j[t] : i[t];
            if (!std::isfinite(idx) || std::fabs(idx) > kLargestIndex) {
                return TripletProblem{TripletProblem::Kind::NonFiniteIndex, t, column, idx};
            }
        }
        double v = x[t];
        if (options.clean && !std::isfinite(v)) v = 0.0;
        if (options.drop_zeros && v == 0.0) continue;
        out.rows.push_back(static_cast<std::int64_t>(std::trunc(i[t])));
        out.cols.push_back(static_cast<std::int64_t>(std::trunc(j[t])));
        out.values.push_back(v);
        origin.push_back(t);
    }
    if (out.values.empty()) return std::nullopt;

    const std::int64_t min_row = *std::min_element(out.rows.begin(), out.rows.end());
    const std::int64_t min_col = *std::min_element(out.cols.begin(), out.cols.end());
    const std::int64_t shift = (min_row == 1 || min_col == 1) ? 1 : 0;
    for (std::size_t t = 0; t < out.values.size(); ++t) {
        for (bool column : {false, true}) {
            std::int64_t& idx = column ? out.cols[t] : out.rows[t];
            idx -= shift;
            if (idx < 0) {
                const std::size_t item = origin[t];
                return TripletProblem{TripletProblem::Kind::NegativeIndex, item, column, column ? j[item] : i[item]};
            }
        }
        out.nrows = std::max(out.nrows, out.rows[t] + 1);
        out.ncols = std::max(out.ncols, out.cols[t] + 1);
    }
    return std::nullopt;
}

std::vector<double> dense_from_triplets(const Triplets& t) {
    const auto rows = static_cast<std::size_t>(t.nrows), cols = static_cast<std::size_t>(t.ncols);
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
        throw Error(Error::Kind::Overflow, "dense matrix too large");
    }
    std::vector<double> out(rows * cols, 0.0);
    for (std::size_t k = 0; k < t.values.size(); ++k) {
        out[static_cast<std::size_t>(t.rows[k]) * cols + static_cast<std::size_t>(t.cols[k])] += t.values[k];
    }
    return out;
}

std::size_t count_nonfinite(std::span<const double> values) {
    std::size_t count = 0;
    for (double v : values) count += std::isfinite(v) ? 0 : 1;
    return count;
}

void copy_finite(std::span<const double> values, std::span<double> out) {
    const std::size_t k = std::min(values.size(), out.size());
    for (std::size_t t = 0; t < k; ++t) out[t] = std::isfinite(values[t]) ? values[t] : 0.0;
}

void multiply_columns(std::span<const std::span<const double>> factors, std::span<double> out) {
    std::fill(out.begin(), out.end(), 1.0);
    for (const auto& f : factors) {
        if (f.size() != out.size()) throw Error(Error::Kind::Value, "interaction factors differ in length");
        for (std::size_t t = 0; t < out.size(); ++t) out[t] *= f[t];
    }
}

void fill_indicators(std::span<const std::int64_t> codes, std::span<const std::int64_t> column,
                     std::span<double> out) {
    const std::size_t rows = codes.size();
    const auto levels = static_cast<std::int64_t>(column.size());
    for (std::int64_t c : column) {
        if (c >= 0 && (rows != 0 && static_cast<std::size_t>(c) >= out.size() / rows)) {
            throw Error(Error::Kind::Index, "indicator column outside the design matrix");
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t code = codes[r];
        if (code < 0) continue;
        if (code >= levels) throw Error(Error::Kind::Index, "factor code " + std::to_string(code) + " has no level");
        const std::int64_t col = column[static_cast<std::size_t>(code)];
        if (col >= 0) out[static_cast<std::size_t>(col) * rows + r] = 1.0;
    }
}

void sparse_times(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                  std::span<const double> values, std::span<const double> x, std::span<double> y) {
    if (rows.size() != values.size() || cols.size() != values.size()) {
        throw Error(Error::Kind::Value, "coordinate vectors differ in length");
    }
    std::fill(y.begin(), y.end(), 0.0);
    const auto m = static_cast<std::int64_t>(y.size()), n = static_cast<std::int64_t>(x.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (rows[k] < 0 || rows[k] >= m || cols[k] < 0 || cols[k] >= n) {
            throw Error(Error::Kind::Index, "matrix entry (" + std::to_string(rows[k]) + ", " +
                                                std::to_string(cols[k]) + ") outside the shape");
        }
        y[static_cast<std::size_t>(rows[k])] += values[k] * x[static_cast<std::size_t>(cols[k])];
    }
}

void dense_times(std::span<const double> a, std::span<const double> x, std::span<double> y) {
    const std::size_t n = x.size();
    if (a.size() != y.size() * n) throw Error(Error::Kind::Value, "matrix and vector sizes differ");
    for (std::size_t r = 0; r < y.size(); ++r) {
        double s = 0.0;
        const double* row = a.data() + r * n;
        for (std::size_t c = 0; c < n; ++c) s += row[c] * x[c];
        y[r] = s;
    }
}

void offset_table(std::span<const double> obs, std::span<const double> formula, std::span<double> out) {
    const std::size_t m = obs.size(), n = formula.size(), rows = m + n;
    if (out.size() != 2 * rows) throw Error(Error::Kind::Value, "offset table of the wrong size");
    double* index = out.data();
    double* value = out.data() + rows;
    for (std::size_t r = 0; r < rows; ++r) index[r] = static_cast<double>(r);
    std::copy(obs.begin(), obs.end(), value);
    std::copy(formula.begin(), formula.end(), value + m);
}

std::vector<std::int64_t> step_indices(std::span<const double> times) {
    std::vector<double> distinct(times.begin(), times.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::int64_t> out(times.size());
    for (std::size_t t = 0; t < times.size(); ++t) {
        out[t] = std::lower_bound(distinct.begin(), distinct.end(), times[t]) - distinct.begin() + 1;
    }
    return out;
}

}  // namespace velmor::design
