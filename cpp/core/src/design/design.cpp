/*
 * Builds and checks the numeric pieces of a design: coordinate matrices and their products,
 * indicator and interaction columns, offset tables, and the grouping of rows by factor level. The
 * functions share no state and work on caller-supplied spans. Mismatched lengths and bad indices
 * are thrown as errors, except that read_triplets returns index problems as values. A negative
 * code or level stands for a missing observation. The LevelRows made by rows_by_level is what
 * constant_within_levels walks.
 */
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

// Works in two passes: the first checks, cleans and truncates the entries, the second shifts them
// to 0-based and finds the extents. When a problem is returned, out is only partly processed and
// must not be used.
std::optional<TripletProblem> read_triplets(std::span<const double> i, std::span<const double> j,
                                            std::span<const double> x, const TripletOptions& options,
                                            Triplets& out) {
    const std::size_t k = x.size();
    if (i.size() != k || j.size() != k) throw Error(Error::Kind::Value, "triplet vectors differ in length");
    out = Triplets{};
    out.rows.reserve(k);
    out.cols.reserve(k);
    out.values.reserve(k);
    // Dropped zeros make kept positions differ from input positions; this maps them back so that a
    // problem names the caller's entry.
    std::vector<std::size_t> origin;
    origin.reserve(k);
    for (std::size_t t = 0; t < k; ++t) {
        for (bool column : {false, true}) {
            const double idx = column ? j[t] : i[t];
            // The indices are checked before zeros are dropped, so an entry with a NaN index is
            // reported even if its value is 0.
            if (!std::isfinite(idx) || std::fabs(idx) > kLargestIndex) {
                return TripletProblem{TripletProblem::Kind::NonFiniteIndex, t, column, idx};
            }
        }
        double v = x[t];
        // Cleaning comes before the zero test, so with both options set a NaN entry disappears
        // altogether.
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
    // A smallest index of 1 on either axis marks both axes as 1-based. Rows 1 2 with columns 1 3
    // become rows 0 1 and columns 0 2, a 2 x 3 matrix. The minimums cover only the kept entries.
    const std::int64_t shift = (min_row == 1 || min_col == 1) ? 1 : 0;
    for (std::size_t t = 0; t < out.values.size(); ++t) {
        for (bool column : {false, true}) {
            std::int64_t& idx = column ? out.cols[t] : out.rows[t];
            idx -= shift;
            if (idx < 0) {
                const std::size_t item = origin[t];
                // The index reported is the caller's original number, before truncation and shift.
                return TripletProblem{TripletProblem::Kind::NegativeIndex, item, column, column ? j[item] : i[item]};
            }
        }
        out.nrows = std::max(out.nrows, out.rows[t] + 1);
        out.ncols = std::max(out.ncols, out.cols[t] + 1);
    }
    return std::nullopt;
}

// The result is row-major, and entries at the same position add up.
std::vector<double> dense_from_triplets(const Triplets& t) {
    const auto rows = static_cast<std::size_t>(t.nrows), cols = static_cast<std::size_t>(t.ncols);
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing;
    // the cols test guards the division.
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

// Only the shorter of the two lengths is copied; further elements of out keep their old values.
void copy_finite(std::span<const double> values, std::span<double> out) {
    const std::size_t k = std::min(values.size(), out.size());
    for (std::size_t t = 0; t < k; ++t) out[t] = std::isfinite(values[t]) ? values[t] : 0.0;
}

// The product starts from ones, so no factors at all give a column of ones.
void multiply_columns(std::span<const std::span<const double>> factors, std::span<double> out) {
    std::fill(out.begin(), out.end(), 1.0);
    for (const auto& f : factors) {
        if (f.size() != out.size()) throw Error(Error::Kind::Value, "interaction factors differ in length");
        for (std::size_t t = 0; t < out.size(); ++t) out[t] *= f[t];
    }
}

// Here out is column-major, and column maps each level code to its design column, a negative entry
// giving that level none. With 3 rows and column holding -1 2, code 1 in row 0 sets out[6]. Only
// the ones are written, so the caller supplies the zeros.
void fill_indicators(std::span<const std::int64_t> codes, std::span<const std::int64_t> column,
                     std::span<double> out) {
    const std::size_t rows = codes.size();
    const auto levels = static_cast<std::int64_t>(column.size());
    for (std::int64_t c : column) {
        // Every target column is checked before the first write, so the loop below can index out
        // by column without a test.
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

// Entries at the same position add up, as in dense_from_triplets. Each index is checked just
// before use, so y may hold partial sums when an error is thrown.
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

// The matrix is row-major, with its shape taken from the vectors: y.size() rows by x.size()
// columns.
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

// The table is column-major with two columns, the 0-based row number and then the offsets,
// observations before formula. With m = 2 and n = 1 the numbers 0 1 2 fill out[0] to out[2] and
// the offsets out[3] to out[5].
void offset_table(std::span<const double> obs, std::span<const double> formula, std::span<double> out) {
    const std::size_t m = obs.size(), n = formula.size(), rows = m + n;
    if (out.size() != 2 * rows) throw Error(Error::Kind::Value, "offset table of the wrong size");
    double* index = out.data();
    double* value = out.data() + rows;
    for (std::size_t r = 0; r < rows; ++r) index[r] = static_cast<double>(r);
    std::copy(obs.begin(), obs.end(), value);
    std::copy(formula.begin(), formula.end(), value + m);
}

// Each time becomes the 1-based rank of its value among the distinct times, so gaps vanish: 5 2 5
// gives 2 1 2.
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

// A counting sort: rows of level k end up at offsets[k] up to, but not including, offsets[k + 1],
// in ascending order. Levels 1 0 -1 1 with two levels give offsets 0 1 3 and rows 1 0 3; the
// missing row 2 appears nowhere.
LevelRows rows_by_level(std::span<const std::int64_t> level, std::size_t levels) {
    LevelRows out;
    out.offsets.assign(levels + 1, 0);
    for (std::int64_t k : level) {
        if (k < 0) continue;
        if (static_cast<std::size_t>(k) >= levels) {
            throw Error(Error::Kind::Index, "level " + std::to_string(k) + " of a factor of " + std::to_string(levels) +
                                                " levels");
        }
        // Counting one slot to the right lets the running sum below turn the counts into start
        // positions.
        ++out.offsets[static_cast<std::size_t>(k) + 1];
    }
    for (std::size_t k = 0; k < levels; ++k) out.offsets[k + 1] += out.offsets[k];
    out.rows.resize(static_cast<std::size_t>(out.offsets[levels]));
    // A separate copy serves as write cursors, because the offsets themselves are returned.
    std::vector<std::int64_t> next(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t r = 0; r < level.size(); ++r) {
        if (level[r] < 0) continue;
        out.rows[static_cast<std::size_t>(next[static_cast<std::size_t>(level[r])]++)] = static_cast<std::int64_t>(r);
    }
    return out;
}

std::vector<double> ids_beside_first_level(std::span<const std::int64_t> level, std::span<const std::int64_t> numbers) {
    std::vector<double> ids(level.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t r = 0; r < level.size(); ++r) {
        // Level 0 as well as missing levels keep the NaN set above; other levels look up their
        // number by the level itself.
        if (level[r] < 1) continue;
        const auto k = static_cast<std::size_t>(level[r]);
        if (k >= numbers.size()) {
            throw Error(Error::Kind::Index, "level " + std::to_string(k) + " of a factor of " +
                                                std::to_string(numbers.size()) + " levels");
        }
        ids[r] = static_cast<double>(numbers[k]);
    }
    return ids;
}

// Each row is compared with the first row of its level, and two NaN entries count as equal. An
// empty level passes, since its inner loop never runs.
bool constant_within_levels(std::span<const double> column, const LevelRows& groups) {
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (std::size_t k = 0; k + 1 < groups.offsets.size(); ++k) {
        const auto first = static_cast<std::size_t>(groups.offsets[k]);
        const auto last = static_cast<std::size_t>(groups.offsets[k + 1]);
        for (std::size_t t = first; t < last; ++t) {
            const auto row = static_cast<std::size_t>(groups.rows[t]);
            if (row >= column.size()) throw Error(Error::Kind::Index, "a level's row lies outside the column");
            if (!same(column[row], column[static_cast<std::size_t>(groups.rows[first])])) return false;
        }
    }
    return true;
}

// Level numbers may differ as long as they correspond one to one, and missing rows must coincide.
// Levels 0 0 1 and 5 5 2 match.
bool same_partition(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
    if (a.size() != b.size()) throw Error(Error::Kind::Value, "factors differ in length");
    // Each level of a is matched to the level of b of its first row, and each level of b to the
    // level of a; a row that breaks either match splits the two factors apart.
    std::vector<std::int64_t> a_to_b, b_to_a;
    auto match = [](std::vector<std::int64_t>& to, std::int64_t from, std::int64_t level) {
        const auto k = static_cast<std::size_t>(from);
        if (k >= to.size()) to.resize(k + 1, -1);
        if (to[k] < 0) to[k] = level;
        return to[k] == level;
    };
    for (std::size_t r = 0; r < a.size(); ++r) {
        if ((a[r] < 0) != (b[r] < 0)) return false;
        if (a[r] < 0) continue;
        // Both directions are needed: for a = 0 1 and b = 3 3 the map from a to b holds, but b's
        // level 3 would have to match both 0 and 1.
        if (!match(a_to_b, a[r], b[r]) || !match(b_to_a, b[r], a[r])) return false;
    }
    return true;
}

}  // namespace velmor::design
