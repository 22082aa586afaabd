/*
 * Factorises a sparse symmetric matrix as L D L' in double-double numbers and answers solves, log
 * determinants and entries of the inverse from the factor. The constructor works out the pattern
 * of L once. factorize() then fills in numbers for one set of values and may be repeated for
 * others on the same pattern. The queries read the l_ arrays and d_ it leaves, so they need a call
 * that returned true. compute_selected_inverse() is a further step on top, and each new
 * factorize() discards its result.
 */
#include "wide.hpp"

#include <algorithm>

namespace velmor::inference {

// Symbolic analysis: it touches the positions of `lower` but none of its numbers. The row index of
// an entry of the lower triangle becomes its column in the upper one, so a counting sort by row
// does the transposition.
WideLdlt::WideLdlt(const SparseMatrix& lower) : n_(lower.rows()) {
    const auto n = static_cast<std::size_t>(n_);
    // The upper triangle by columns: entry (i, j), i >= j, of the lower one is (j, i) of it.
    upper_start_.assign(n + 1, 0);
    // Counts go one slot late so that the running sum turns them into starts: entries in rows 0,
    // 1, 1 give 0, 1, 2 and then 0, 1, 3.
    for (Eigen::Index j = 0; j < n_; ++j)
        for (SparseMatrix::InnerIterator it(lower, j); it; ++it) ++upper_start_[static_cast<std::size_t>(it.row()) + 1];
    for (std::size_t k = 0; k < n; ++k) upper_start_[k + 1] += upper_start_[k];
    upper_row_.resize(static_cast<std::size_t>(upper_start_[n]));
    upper_value_.resize(upper_row_.size());
    // A write cursor for each column. As j ascends, the rows within a column of the upper triangle
    // come out ascending.
    std::vector<int> next(upper_start_.begin(), upper_start_.end() - 1);
    for (Eigen::Index j = 0; j < n_; ++j)
        for (SparseMatrix::InnerIterator it(lower, j); it; ++it) {
            const int at = next[static_cast<std::size_t>(it.row())]++;
            upper_row_[static_cast<std::size_t>(at)] = static_cast<int>(j);
            // The offset into the value array of `lower`, which lets factorize() pick its numbers
            // from a plain vector in the same order.
            upper_value_[static_cast<std::size_t>(at)] = static_cast<int>(&it.value() - lower.valuePtr());
        }
    // The elimination tree and the count of each column of L.
    parent_.assign(n, -1);
    l_count_.assign(n, 0);
    std::vector<int> flag(n, -1);
    // Each climb from an entry i visits the nodes whose columns of L have a nonzero in row k, and
    // the flag stops it where an earlier climb for k passed. With entries (1,0) and (2,0), row 1
    // makes 1 the parent of 0; row 2 then climbs 0, 1 and so counts the fill-in (2,1).
    for (int k = 0; k < static_cast<int>(n); ++k) {
        flag[static_cast<std::size_t>(k)] = k;
        for (int p = upper_start_[static_cast<std::size_t>(k)]; p < upper_start_[static_cast<std::size_t>(k) + 1]; ++p)
            for (int i = upper_row_[static_cast<std::size_t>(p)]; i < k && flag[static_cast<std::size_t>(i)] != k;
                 i = parent_[static_cast<std::size_t>(i)]) {
                if (parent_[static_cast<std::size_t>(i)] == -1) parent_[static_cast<std::size_t>(i)] = k;
                ++l_count_[static_cast<std::size_t>(i)];
                flag[static_cast<std::size_t>(i)] = k;
            }
    }
    l_start_.assign(n + 1, 0);
    // Room for the whole factor, fill-in included, is fixed here; factorize() writes into it
    // without growing it.
    for (std::size_t k = 0; k < n; ++k) l_start_[k + 1] = l_start_[k] + l_count_[k];
    l_row_.resize(static_cast<std::size_t>(l_start_[n]));
    l_value_.resize(l_row_.size());
    d_.resize(n);
}

// Computes L and d_ row by row. For the matrix [4 2; 2 3], d_0 = 4, L(1,0) = 2 / 4 = 0.5 and d_1 =
// 3 - 0.5 * 2 = 2. When it returns false, rows from the failing one on are not computed.
bool WideLdlt::factorize(const std::vector<Wide>& values) {
    inverse_.clear();
    const auto n = static_cast<std::size_t>(n_);
    // Dense workspace for one row. Each entry is set back to zero once used, so the next row
    // starts from zeros without a full clear.
    std::vector<Wide> y(n);
    std::vector<int> flag(n, -1), pattern(n);
    // The counts now serve as fill cursors: column i holds l_count_[i] entries so far, and is back
    // at its analysed size when the last row is done.
    std::fill(l_count_.begin(), l_count_.end(), 0);
    for (int k = 0; k < static_cast<int>(n); ++k) {
        const auto uk = static_cast<std::size_t>(k);
        // The pattern of row k of L: the paths up the elimination tree from the entries of
        // column k of the upper triangle, in topological order.
        std::size_t top = n;
        flag[uk] = k;
        for (int p = upper_start_[uk]; p < upper_start_[uk + 1]; ++p) {
            int i = upper_row_[static_cast<std::size_t>(p)];
            y[static_cast<std::size_t>(i)] += values[static_cast<std::size_t>(upper_value_[static_cast<std::size_t>(p)])];
            std::size_t length = 0;
            for (; flag[static_cast<std::size_t>(i)] != k; i = parent_[static_cast<std::size_t>(i)]) {
                // A path is gathered from the bottom up and then put in front of the earlier ones,
                // so a column is handled before its ancestors, whose y it still changes.
                pattern[length++] = i;
                flag[static_cast<std::size_t>(i)] = k;
            }
            while (length > 0) pattern[--top] = pattern[--length];
        }
        d_[uk] = y[uk];
        y[uk] = Wide();
        for (; top < n; ++top) {
            const auto i = static_cast<std::size_t>(pattern[top]);
            const Wide yi = y[i];
            y[i] = Wide();
            const int end = l_start_[i] + l_count_[i];
            for (int p = l_start_[i]; p < end; ++p)
                y[static_cast<std::size_t>(l_row_[static_cast<std::size_t>(p)])] -= l_value_[static_cast<std::size_t>(p)] * yi;
            // yi is L(k,i) d_i, the value before division by the pivot, hence l * yi is the
            // L(k,i)^2 d_i to take from the diagonal.
            const Wide l = yi / d_[i];
            d_[uk] -= l * yi;
            // Appending row k as k grows keeps the rows of a column sorted, which the selected
            // inverse and the binary search in inverse_position() rely on.
            l_row_[static_cast<std::size_t>(end)] = k;
            l_value_[static_cast<std::size_t>(end)] = l;
            ++l_count_[i];
        }
        // Negative pivots pass, so the matrix may be indefinite. A NaN gets through the first test
        // but not through isfinite.
        if (!(d_[uk].hi != 0.0) || !std::isfinite(d_[uk].hi) || !std::isfinite(d_[uk].lo)) return false;
    }
    return true;
}

double WideLdlt::log_abs_determinant() const {
    double sum = 0.0;
    for (const Wide& d : d_) sum += log_abs(d);
    return sum;
}

// Takes the error of pivot k as the unit of rounding times the sizes of the terms it was formed
// from, |d_k| + sum_j L(k,j)^2 |d_j|, relative to |d_k|. The pivots' errors are combined as a root
// of squares. For [4 2; 2 3] the ratios are 1 and (2 + 1) / 2 = 1.5.
double WideLdlt::log_determinant_rounding() const {
    std::vector<double> magnitude(static_cast<std::size_t>(n_));
    for (Eigen::Index k = 0; k < n_; ++k) magnitude[static_cast<std::size_t>(k)] = std::fabs(d_[static_cast<std::size_t>(k)].hi);
    for (Eigen::Index j = 0; j < n_; ++j)
        for (int p = l_start_[static_cast<std::size_t>(j)]; p < l_start_[static_cast<std::size_t>(j) + 1]; ++p) {
            const double l = l_value_[static_cast<std::size_t>(p)].hi;
            magnitude[static_cast<std::size_t>(l_row_[static_cast<std::size_t>(p)])] += l * l * std::fabs(d_[static_cast<std::size_t>(j)].hi);
        }
    double sum = 0.0;
    for (Eigen::Index k = 0; k < n_; ++k)
        sum += std::pow(kEpsilon * magnitude[static_cast<std::size_t>(k)] / std::fabs(d_[static_cast<std::size_t>(k)].hi), 2);
    return std::sqrt(sum);
}

Eigen::VectorXd WideLdlt::solve(const Eigen::VectorXd& b) const { return solve(std::vector<Wide>(b.begin(), b.end())); }

// Works in its own copy of the right-hand side; rounding to double happens once, at the end.
Eigen::VectorXd WideLdlt::solve(std::vector<Wide> z) const {
    const auto n = static_cast<std::size_t>(n_);
    for (std::size_t j = 0; j < n; ++j)  // L z = b
        for (int p = l_start_[j]; p < l_start_[j + 1]; ++p) z[static_cast<std::size_t>(l_row_[static_cast<std::size_t>(p)])] -= l_value_[static_cast<std::size_t>(p)] * z[j];
    for (std::size_t j = 0; j < n; ++j) z[j] = z[j] / d_[j];
    for (std::size_t j = n; j-- > 0;)  // L' x = z
        for (int p = l_start_[j]; p < l_start_[j + 1]; ++p) z[j] -= l_value_[static_cast<std::size_t>(p)] * z[static_cast<std::size_t>(l_row_[static_cast<std::size_t>(p)])];
    Eigen::VectorXd out(n_);
    for (std::size_t k = 0; k < n; ++k) out[static_cast<Eigen::Index>(k)] = z[k].value();
    return out;
}

void WideLdlt::compute_selected_inverse() {
    // Takahashi's recursions for Z = L^-T D^-1 L^-1, from the last column to the first:
    // Z(k, i) = -sum_t L(t, i) Z(k, t) over the rows t below the diagonal of column i, and
    // Z(i, i) = 1 / d_i - sum_t L(t, i) Z(t, i). The rows below the diagonal of a column lie in
    // the pattern of each other's columns.
    const auto n = static_cast<std::size_t>(n_);
    // `below` runs parallel to l_row_ and l_value_: slot p holds the inverse at the position of
    // L's entry p.
    std::vector<Wide> diagonal(n), below(l_row_.size());
    std::vector<Wide> acc;
    for (std::size_t i = n; i-- > 0;) {
        const int p0 = l_start_[i];
        const int m = l_start_[i + 1] - p0;
        acc.assign(static_cast<std::size_t>(m), Wide());
        for (int k = 0; k < m; ++k) {
            const auto rk = static_cast<std::size_t>(l_row_[static_cast<std::size_t>(p0 + k)]);
            const Wide lk = l_value_[static_cast<std::size_t>(p0 + k)];
            acc[static_cast<std::size_t>(k)] += lk * diagonal[rk];
            // Both row lists ascend, so q moves forward through column rk just once for all t.
            int q = l_start_[rk];
            for (int t = k + 1; t < m; ++t) {
                const int rt = l_row_[static_cast<std::size_t>(p0 + t)];
                while (l_row_[static_cast<std::size_t>(q)] < rt) ++q;
                // One stored value stands for Z(rk, rt) and Z(rt, rk), so it feeds the sums of
                // both rows.
                const Wide s = below[static_cast<std::size_t>(q)];
                acc[static_cast<std::size_t>(k)] += l_value_[static_cast<std::size_t>(p0 + t)] * s;
                acc[static_cast<std::size_t>(t)] += lk * s;
            }
        }
        Wide diag_sum;
        for (int k = 0; k < m; ++k) {
            const Wide s = -acc[static_cast<std::size_t>(k)];
            below[static_cast<std::size_t>(p0 + k)] = s;
            diag_sum += l_value_[static_cast<std::size_t>(p0 + k)] * s;
        }
        // For [4 2; 2 3] the last diagonal is 1/2, the entry below the first is -0.5 * 0.5 =
        // -0.25, and the first diagonal is 1/4 + 0.5 * 0.25 = 0.375.
        diagonal[i] = Wide(1.0) / d_[i] - diag_sum;
    }
    inverse_ = std::move(diagonal);
    inverse_.insert(inverse_.end(), below.begin(), below.end());
}

// The order of i and j does not matter. The search reads l_row_, which factorize() fills; the
// positions stay the same for later values on the same pattern.
Eigen::Index WideLdlt::inverse_position(Eigen::Index i, Eigen::Index j) const {
    if (i < 0 || i >= n_ || j < 0 || j >= n_) return -1;
    if (i == j) return i;
    const auto col = static_cast<std::size_t>(std::min(i, j));
    const auto row = static_cast<int>(std::max(i, j));
    const auto begin = l_row_.begin() + l_start_[col], end = l_row_.begin() + l_start_[col + 1];
    const auto it = std::lower_bound(begin, end, row);
    if (it == end || *it != row) return -1;
    return n_ + (it - l_row_.begin());
}

}  // namespace velmor::inference
