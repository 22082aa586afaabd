#include "velmor/core/utils/random_walk.hpp"

#include "velmor/core/utils/linalg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmor::utils {

void check_random_walk(std::int64_t n, std::int64_t order) {
    const bool too_small = order > (std::numeric_limits<std::int64_t>::max() - 1) / 2 || n < 1 + 2 * order;
    if (too_small) throw RandomWalkError("n must be >= 1 + 2*order");
    if (order < 0) throw RandomWalkError("order must be non-negative but got " + std::to_string(order));
}

namespace {

// C(p, 0..p) as doubles (exact while they stay below 2^53).
std::vector<double> binomials(int p) {
    std::vector<double> c(static_cast<std::size_t>(p) + 1, 1.0);
    for (int k = 1; k <= p; ++k) c[k] = c[k - 1] * (p - k + 1) / k;
    return c;
}

// Q[i][i + m] of the open walk (0 <= m <= order, i + m < n): the sum over the difference rows
// k that touch both columns. With t = i - k, row k must lie in [0, n - order - 1] and both t
// and t + m in [0, order]; every product has the sign (-1)^m, so nothing cancels.
double open_entry(std::int64_t n, int order, const std::vector<double>& c, std::int64_t i, int m) {
    const std::int64_t t_lo = std::max<std::int64_t>(0, i - (n - order - 1));
    const std::int64_t t_hi = std::min<std::int64_t>(order - m, i);
    double sum = 0.0;
    for (std::int64_t t = t_lo; t <= t_hi; ++t) sum += c[t] * c[t + m];
    return (m % 2 == 0) ? sum : -sum;
}

}  // namespace

std::vector<double> random_walk_stencil(int order) {
    if (order < 0) throw RandomWalkError("order must be non-negative but got " + std::to_string(order));
    const std::vector<double> c = binomials(2 * order);
    std::vector<double> s(static_cast<std::size_t>(order) + 1);
    for (int k = 0; k <= order; ++k) s[k] = (k % 2 == 0 ? 1.0 : -1.0) * c[order + k];
    return s;
}

std::vector<double> cyclic_first_row(std::int64_t n, int order) {
    check_random_walk(n, order);
    const std::vector<double> s = random_walk_stencil(order);
    std::vector<double> row(static_cast<std::size_t>(n), 0.0);
    for (int k = 0; k <= order; ++k) row[k] = s[k];
    for (int k = 1; k <= order; ++k) row[n - k] = s[k];
    return row;
}

std::size_t random_walk_nnz(std::int64_t n, int order, bool cyclic) {
    check_random_walk(n, order);
    const auto width = static_cast<std::size_t>(2 * order + 1);
    if (cyclic) return static_cast<std::size_t>(n) * width;
    return static_cast<std::size_t>(n) * width - static_cast<std::size_t>(order) * (order + 1);
}

int random_walk_rank_deficiency(int order, bool cyclic) {
    if (order <= 0) return 0;
    return cyclic ? 1 : order;
}

template <typename Index>
void fill_random_walk_triplets(std::int64_t n, int order, bool cyclic, Index* rows, Index* cols, double* values) {
    check_random_walk(n, order);
    std::size_t at = 0;
    if (cyclic) {
        const std::vector<double> s = random_walk_stencil(order);
        std::vector<std::pair<std::int64_t, double>> row(static_cast<std::size_t>(2 * order + 1));
        for (std::int64_t i = 0; i < n; ++i) {
            for (int d = -order; d <= order; ++d) {
                std::int64_t j = i + d;
                if (j < 0) j += n;
                if (j >= n) j -= n;
                row[static_cast<std::size_t>(d + order)] = {j, s[static_cast<std::size_t>(d < 0 ? -d : d)]};
            }
            // Only the rows whose band wraps around a corner are out of column order.
            if (i < order || i + order >= n) std::sort(row.begin(), row.end());
            for (const auto& [j, v] : row) {
                rows[at] = static_cast<Index>(i);
                cols[at] = static_cast<Index>(j);
                values[at] = v;
                ++at;
            }
        }
        return;
    }
    const std::vector<double> c = binomials(order);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t lo = std::max<std::int64_t>(0, i - order);
        const std::int64_t hi = std::min<std::int64_t>(n - 1, i + order);
        for (std::int64_t j = lo; j <= hi; ++j) {
            const std::int64_t first = std::min(i, j);
            rows[at] = static_cast<Index>(i);
            cols[at] = static_cast<Index>(j);
            values[at] = open_entry(n, order, c, first, static_cast<int>(std::max(i, j) - first));
            ++at;
        }
    }
}

template void fill_random_walk_triplets<std::int32_t>(std::int64_t, int, bool, std::int32_t*, std::int32_t*,
                                                      double*);
template void fill_random_walk_triplets<std::int64_t>(std::int64_t, int, bool, std::int64_t*, std::int64_t*,
                                                      double*);

Triplets random_walk_triplets(std::int64_t n, int order, bool cyclic) {
    const std::size_t nnz = random_walk_nnz(n, order, cyclic);
    Triplets t;
    t.rows.resize(nnz);
    t.cols.resize(nnz);
    t.values.resize(nnz);
    fill_random_walk_triplets<std::int64_t>(n, order, cyclic, t.rows.data(), t.cols.data(), t.values.data());
    return t;
}

Eigen::SparseMatrix<double> random_walk_matrix(std::int64_t n, int order, bool cyclic) {
    const Triplets t = random_walk_triplets(n, order, cyclic);
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(t.values.size());
    for (std::size_t k = 0; k < t.values.size(); ++k) {
        entries.emplace_back(static_cast<Eigen::Index>(t.rows[k]), static_cast<Eigen::Index>(t.cols[k]), t.values[k]);
    }
    Eigen::SparseMatrix<double> q(n, n);
    q.setFromTriplets(entries.begin(), entries.end());
    return q;
}

Eigen::MatrixXd random_walk_dense(std::int64_t n, int order, bool cyclic) {
    const Triplets t = random_walk_triplets(n, order, cyclic);
    Eigen::MatrixXd q = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t k = 0; k < t.values.size(); ++k) q(t.rows[k], t.cols[k]) = t.values[k];
    return q;
}

double random_walk_scale_factor(std::int64_t n, int order, bool cyclic) {
    const RowMajorMatrix q = random_walk_dense(n, order, cyclic);
    const int rd = random_walk_rank_deficiency(order, cyclic);
    const RowMajorMatrix g = generalised_inverse(q, std::sqrt(std::numeric_limits<double>::epsilon()), rd);
    double mean_log = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) mean_log += std::log(g(i, i));
    return std::exp(mean_log / static_cast<double>(n));
}

}  // namespace velmor::utils
