#include "velmor/core/utils/random_walk.hpp"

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

namespace {

// The generalised inverse G of an open walk of order p, through a regular matrix with a known
// triangular factor. Let S be the first differences with the first node kept (row 0 = e_0,
// row j = e_j - e_(j-1)) and T = S^p: its rows from p on are the p-th differences, so
// B = T'T = Q + W'W, W being the first p rows of T. For any such W with W V regular (V an
// orthonormal basis of the null space of Q, the polynomials of degree below p),
// B^-1 W' = V (W V)^-1, and G = P B^-1 P with P = I - V V'. So
//   G(i, i) = B^-1(i, i) - 2 V(i, :) Y(i, :)' + V(i, :) V'Y V(i, :)',  Y = B^-1 V.
// S^-1 is the running sum, so B^-1 = S^-p S^-p' needs no factorisation: row i of S^-p holds
// C(i - k + p - 1, p - 1) at k <= i, B^-1(i, i) is the running sum of their squares, and Y is
// p running sums from the last node down followed by p from the first node up. Every step is
// a running sum, compensated, so the rounding does not grow with n as a long recurrence's
// would; for p <= 2 the diagonal of B^-1 is exact while it stays below 2^53. What is left is
// the cancellation in G(i, i), which grows with B^-1(i, i) / G(i, i), largest far from node 0.
//
// The diagonal grows like n^(2p - 1) and can outgrow a double for high orders: the values are
// returned divided by 2^exponent, an even power of two chosen to centre their range.
struct ScaledVariances {
    std::vector<double> values;
    int exponent = 0;
};

// x[0], x[stride], ... replaced by their running sums (from the last towards the first when
// `downwards`), with the rounding error of each addition carried into the next.
void running_sum(double* x, std::size_t count, std::ptrdiff_t stride, bool downwards) {
    double sum = 0.0, carry = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        double& v = x[static_cast<std::ptrdiff_t>(downwards ? count - 1 - k : k) * stride];
        const double next = sum + v;
        carry += std::abs(sum) >= std::abs(v) ? (sum - next) + v : (v - next) + sum;
        sum = next;
        v = sum + carry;
    }
}

// An orthonormal basis (n x order) of the polynomials of degree below `order` on the nodes:
// the Legendre polynomials of the nodes mapped onto [-1, 1], already close to orthogonal,
// orthonormalised by Gram-Schmidt run twice.
Eigen::MatrixXd polynomial_basis(std::int64_t n, int order) {
    Eigen::MatrixXd v(n, order);
    const double half = 0.5 * static_cast<double>(n - 1);
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = n > 1 ? (static_cast<double>(i) - half) / half : 0.0;
        double previous = 0.0, current = 1.0;  // P(k - 1) and P(k) at x
        for (int k = 0; k < order; ++k) {
            v(i, k) = current;
            const double next = ((2.0 * k + 1.0) * x * current - k * previous) / (k + 1.0);
            previous = current;
            current = next;
        }
    }
    for (int k = 0; k < order; ++k) {
        for (int pass = 0; pass < 2; ++pass) {
            for (int j = 0; j < k; ++j) v.col(k) -= v.col(j).dot(v.col(k)) * v.col(j);
            v.col(k) /= v.col(k).norm();
        }
    }
    return v;
}

ScaledVariances open_variances(std::int64_t n, int order) {
    const auto size = static_cast<std::size_t>(n);
    ScaledVariances out;
    const double log2_range = (2.0 * order - 1.0) * std::log2(static_cast<double>(n));
    out.exponent = 2 * static_cast<int>(std::min(std::max(0.0, std::floor(log2_range / 4.0)), 500.0));
    std::vector<double>& g = out.values;
    g.assign(size, 1.0);
    if (order == 0) return out;

    // B^-1(i, i) / 2^exponent = sum over m <= i of (C(m + p - 1, p - 1) / 2^(exponent / 2))^2.
    const double root_unit = std::ldexp(1.0, -out.exponent / 2);
    for (std::size_t m = 0; m < size; ++m) {
        double c = root_unit;
        for (int k = 1; k < order; ++k) c = c * (static_cast<double>(m) + k) / k;
        g[m] = c * c;
    }
    running_sum(g.data(), size, 1, false);

    const Eigen::MatrixXd v = polynomial_basis(n, order);
    Eigen::MatrixXd y = std::ldexp(1.0, -out.exponent) * v;
    for (Eigen::Index c = 0; c < y.cols(); ++c) {
        for (int k = 0; k < order; ++k) running_sum(y.col(c).data(), size, 1, true);
        for (int k = 0; k < order; ++k) running_sum(y.col(c).data(), size, 1, false);
    }
    Eigen::MatrixXd s = v.transpose() * y;
    s = 0.5 * (s + s.transpose()).eval();
    for (std::size_t i = 0; i < size; ++i) {
        const auto row = static_cast<Eigen::Index>(i);
        double quadratic = 0.0, cross = 0.0;
        for (Eigen::Index a = 0; a < order; ++a) {
            double sv = 0.0;
            for (Eigen::Index c = 0; c < order; ++c) sv += s(a, c) * v(row, c);
            quadratic += v(row, a) * sv;
            cross += v(row, a) * y(row, a);
        }
        g[i] += quadratic - 2.0 * cross;
    }
    // The walk reads the same in both directions, and so does the diagonal of G: the first
    // half, where B^-1 is small next to G and cancels least, gives the second.
    std::reverse_copy(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(size / 2), g.end() - static_cast<std::ptrdiff_t>(size / 2));
    return out;
}

// The cyclic walk is circulant: its eigenvalues are (4 sin^2(pi k / n))^order, k = 0..n-1, on
// the Fourier vectors, each of modulus 1/sqrt(n) at every node. G drops k = 0 and has the
// constant diagonal (1/n) sum over k > 0 of (4 sin^2(pi k / n))^-order. Returns its logarithm,
// summed relative to the largest term so that high orders do not overflow.
double cyclic_log_variance(std::int64_t n, int order) {
    if (order == 0) return 0.0;
    const double pi = std::acos(-1.0);
    auto log_term = [&](std::int64_t m) {
        const double s = std::sin(pi * static_cast<double>(m) / static_cast<double>(n));
        return -order * std::log(4.0 * s * s);
    };
    const double top = log_term(1);
    double sum = 0.0;
    // k and n - k give the same term; the angle pi m / n with m = min(k, n - k) stays accurate.
    // The smallest terms first.
    for (std::int64_t m = n / 2; m >= 1; --m) {
        const double term = std::exp(log_term(m) - top);
        sum += (2 * m == n) ? term : 2.0 * term;
    }
    return top + std::log(sum) - std::log(static_cast<double>(n));
}

}  // namespace

std::vector<double> random_walk_generalised_variances(std::int64_t n, int order, bool cyclic) {
    check_random_walk(n, order);
    if (cyclic) return std::vector<double>(static_cast<std::size_t>(n), std::exp(cyclic_log_variance(n, order)));
    ScaledVariances scaled = open_variances(n, order);
    for (double& v : scaled.values) v = std::ldexp(v, scaled.exponent);
    return std::move(scaled.values);
}

double random_walk_scale_factor(std::int64_t n, int order, bool cyclic) {
    check_random_walk(n, order);
    if (cyclic) return std::exp(cyclic_log_variance(n, order));
    const ScaledVariances scaled = open_variances(n, order);
    double mean_log = 0.0;
    for (double v : scaled.values) mean_log += std::log(v);
    mean_log /= static_cast<double>(n);
    return std::exp(mean_log + scaled.exponent * std::log(2.0));
}

}  // namespace velmor::utils
