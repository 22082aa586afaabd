#include "elimination.hpp"

#include <Eigen/OrderingMethods>

#include <algorithm>
#include <cmath>

namespace velmor::priors::detail {

namespace {

using velmor::inference::Wide;

std::vector<Index> steps_of(const std::vector<Index>& order) {
    std::vector<Index> step(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) step[std::size_t(order[k])] = Index(k);
    return step;
}

}  // namespace

std::vector<Index> fill_reducing_order(const SparseMatrix& pattern) {
    const Index n = pattern.rows();
    std::vector<Index> order(static_cast<std::size_t>(n));
    if (n == 0) return order;
    // Eigen's minimum degree ordering reads the diagonal's entries as part of the structure:
    // without them (a graph's weights) it returns the natural order.
    SparseMatrix identity(n, n);
    identity.setIdentity();
    const SparseMatrix structure = SparseMatrix(pattern.cwiseAbs()) + identity;
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
    Eigen::AMDOrdering<int>()(structure, inverse);
    // Eigen's convention (as its Cholesky factorisations use it): the permuted matrix is
    // P A P' with P the inverse of the ordering's result, so the node at step k is inverse(k).
    for (Index k = 0; k < n; ++k) order[std::size_t(k)] = inverse.indices()[k];
    return order;
}

FactorPattern factor_pattern(const SparseMatrix& pattern, const std::vector<Index>& order) {
    const auto n = order.size();
    const std::vector<Index> step = steps_of(order);
    // The earlier neighbours of each step (the upper triangle of the ordered pattern, by columns).
    std::vector<std::vector<int>> earlier(n);
    for (Index j = 0; j < pattern.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(pattern, j); it; ++it) {
            const auto a = step[std::size_t(it.row())], b = step[std::size_t(j)];
            if (a < b) earlier[std::size_t(b)].push_back(int(a));
            if (b < a) earlier[std::size_t(a)].push_back(int(b));
        }
    // The elimination tree; row k of the factor is the union of the paths up the tree from its
    // earlier neighbours, which the first pass counts and the second records, column by column
    // in increasing order of k.
    std::vector<int> parent(n, -1), flag(n, -1), count(n, 0);
    for (int k = 0; k < int(n); ++k) {
        flag[std::size_t(k)] = k;
        for (int i : earlier[std::size_t(k)])
            for (; flag[std::size_t(i)] != k; i = parent[std::size_t(i)]) {
                if (parent[std::size_t(i)] == -1) parent[std::size_t(i)] = k;
                ++count[std::size_t(i)];
                flag[std::size_t(i)] = k;
            }
    }
    FactorPattern f;
    f.start.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) f.start[k + 1] = f.start[k] + count[k];
    f.row.resize(std::size_t(f.start[n]));
    std::vector<int> next(f.start.begin(), f.start.end() - 1);
    std::fill(flag.begin(), flag.end(), -1);
    for (int k = 0; k < int(n); ++k) {
        flag[std::size_t(k)] = k;
        for (int i : earlier[std::size_t(k)])
            for (; flag[std::size_t(i)] != k; i = parent[std::size_t(i)]) {
                f.row[std::size_t(next[std::size_t(i)]++)] = k;
                flag[std::size_t(i)] = k;
            }
    }
    return f;
}

WeightsLdlt::WeightsLdlt(const SparseMatrix& weights, const Eigen::VectorXd& ground)
    : order_(fill_reducing_order(weights)), step_(steps_of(order_)), pattern_(factor_pattern(weights, order_)) {
    const auto n = order_.size();
    const std::vector<int>& start = pattern_.start;
    const std::vector<int>& row = pattern_.row;
    std::vector<double> w(row.size(), 0.0);  // the Schur complements' edges, on the pattern
    for (Index j = 0; j < weights.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(weights, j); it; ++it) {
            if (it.row() <= j) continue;
            const int a = int(step_[std::size_t(it.row())]), b = int(step_[std::size_t(j)]);
            const int column = std::min(a, b), at = std::max(a, b);
            const auto first = row.begin() + start[std::size_t(column)], last = row.begin() + start[std::size_t(column) + 1];
            w[std::size_t(std::lower_bound(first, last, at) - row.begin())] += it.value();
        }
    std::vector<double> g(n);
    for (std::size_t k = 0; k < n; ++k) g[k] = ground[order_[k]];
    // Column by column (left-looking): column j takes the updates of the earlier columns k that
    // have an entry in its row, w_ij += (w_jk / d_k) w_ik for the rows i > j of column k, through
    // a map from rows to its positions; then its pivot is the sum of its weights and ground.
    std::vector<int> row_start(n + 1, 0), row_column, row_position;
    for (int r : row) ++row_start[std::size_t(r) + 1];
    for (std::size_t j = 0; j < n; ++j) row_start[j + 1] += row_start[j];
    row_column.resize(row.size());
    row_position.resize(row.size());
    {
        std::vector<int> next(row_start.begin(), row_start.end() - 1);
        for (std::size_t k = 0; k < n; ++k)
            for (int p = start[k]; p < start[k + 1]; ++p) {
                const int at = next[std::size_t(row[std::size_t(p)])]++;
                row_column[std::size_t(at)] = int(k);
                row_position[std::size_t(at)] = p;
            }
    }
    pivot_.assign(n, 0.0);
    multiplier_.assign(row.size(), 0.0);
    std::vector<double> update(n, 0.0);  // by row
    for (std::size_t j = 0; j < n; ++j) {
        const int begin = start[j], end = start[j + 1];
        for (int at = row_start[j]; at < row_start[j + 1]; ++at) {
            const auto k = std::size_t(row_column[std::size_t(at)]);
            const int pk = row_position[std::size_t(at)];
            const double share = multiplier_[std::size_t(pk)];  // w_jk / d_k
            if (g[k] != 0.0) g[j] += share * g[k];
            for (int p2 = pk + 1; p2 < start[k + 1]; ++p2) update[std::size_t(row[std::size_t(p2)])] += share * w[std::size_t(p2)];
        }
        double d = g[j];
        for (int p = begin; p < end; ++p) {
            double& u = update[std::size_t(row[std::size_t(p)])];
            w[std::size_t(p)] += u;
            u = 0.0;
            d += w[std::size_t(p)];
        }
        pivot_[j] = d;
        if (!(d > 0.0) || !std::isfinite(d)) {
            failed_ = order_[j];
            return;
        }
        for (int p = begin; p < end; ++p) multiplier_[std::size_t(p)] = w[std::size_t(p)] / d;
    }
}

double WeightsLdlt::log_determinant() const {
    double sum = 0.0;
    for (double d : pivot_) sum += std::log(d);
    return sum;
}

Eigen::MatrixXd WeightsLdlt::solve(const Eigen::MatrixXd& b) const {
    const auto n = order_.size();
    const std::vector<int>& start = pattern_.start;
    const std::vector<int>& row = pattern_.row;
    Eigen::MatrixXd out(b.rows(), b.cols());
    std::vector<double> y(n);
    for (Index c = 0; c < b.cols(); ++c) {
        for (std::size_t k = 0; k < n; ++k) y[k] = b(order_[k], c);
        for (std::size_t k = 0; k < n; ++k) {  // L y = b, L(i, k) = -multiplier
            const double yk = y[k];
            if (yk != 0.0)
                for (int p = start[k]; p < start[k + 1]; ++p) y[std::size_t(row[std::size_t(p)])] += multiplier_[std::size_t(p)] * yk;
            y[k] = yk / pivot_[k];
        }
        for (std::size_t k = n; k-- > 0;) {  // L' x = D^-1 y
            double s = y[k];
            for (int p = start[k]; p < start[k + 1]; ++p) s += multiplier_[std::size_t(p)] * y[std::size_t(row[std::size_t(p)])];
            y[k] = s;
        }
        for (std::size_t k = 0; k < n; ++k) out(order_[k], c) = y[k];
    }
    return out;
}

Eigen::VectorXd WeightsLdlt::inverse_diagonal() const {
    // Takahashi's recursions for Z = G^-1 from the last step to the first, with L(i, k) = -m_ik:
    // Z(i, k) = sum_t m_tk Z(i, t) over the rows t of column k, and Z(k, k) = 1 / d_k + sum_t
    // m_tk Z(t, k). Every term is positive.
    const auto n = order_.size();
    const std::vector<int>& start = pattern_.start;
    const std::vector<int>& row = pattern_.row;
    std::vector<double> diagonal(n), below(row.size()), acc;
    for (std::size_t k = n; k-- > 0;) {
        const int p0 = start[k], m = start[k + 1] - p0;
        acc.assign(std::size_t(m), 0.0);
        for (int t = 0; t < m; ++t) {
            const auto rt = std::size_t(row[std::size_t(p0 + t)]);
            const double mt = multiplier_[std::size_t(p0 + t)];
            acc[std::size_t(t)] += mt * diagonal[rt];
            int q = start[rt];
            for (int u = t + 1; u < m; ++u) {
                const int ru = row[std::size_t(p0 + u)];
                while (row[std::size_t(q)] < ru) ++q;
                const double s = below[std::size_t(q)];
                acc[std::size_t(t)] += multiplier_[std::size_t(p0 + u)] * s;
                acc[std::size_t(u)] += mt * s;
            }
        }
        double sum = 0.0;
        for (int t = 0; t < m; ++t) {
            below[std::size_t(p0 + t)] = acc[std::size_t(t)];
            sum += multiplier_[std::size_t(p0 + t)] * acc[std::size_t(t)];
        }
        diagonal[k] = 1.0 / pivot_[k] + sum;
    }
    Eigen::VectorXd out(static_cast<Index>(n));
    for (std::size_t k = 0; k < n; ++k) out[order_[k]] = diagonal[k];
    return out;
}

WideFactor::WideFactor(const SparseMatrix& m) : order_(fill_reducing_order(m)), step_(steps_of(order_)) {
    const Index n = m.rows();
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(std::size_t(m.nonZeros()) + std::size_t(n));
    for (Index k = 0; k < n; ++k) t.emplace_back(k, k, 0.0);  // every pivot's position
    for (Index j = 0; j < m.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(m, j); it; ++it) {
            if (it.row() < j) continue;
            const Index a = step_[std::size_t(it.row())], b = step_[std::size_t(j)];
            t.emplace_back(std::max(a, b), std::min(a, b), it.value());
        }
    SparseMatrix lower(n, n);
    lower.setFromTriplets(t.begin(), t.end());
    lower.makeCompressed();
    ldlt_ = std::make_unique<velmor::inference::WideLdlt>(lower);
    const std::vector<Wide> values(lower.valuePtr(), lower.valuePtr() + lower.nonZeros());
    ldlt_->factorize(values);
    for (Index k = 0; k < n; ++k)
        if (!(ldlt_->pivot(k) > 0.0) || !std::isfinite(ldlt_->pivot(k))) {
            failed_ = order_[std::size_t(k)];
            break;
        }
}

Eigen::MatrixXd WideFactor::solve(const Eigen::MatrixXd& b) const {
    const auto n = order_.size();
    Eigen::MatrixXd out(b.rows(), b.cols());
    std::vector<Wide> z(n);
    for (Index c = 0; c < b.cols(); ++c) {
        for (std::size_t k = 0; k < n; ++k) z[k] = Wide(b(order_[k], c));
        const Eigen::VectorXd x = ldlt_->solve(z);
        for (std::size_t k = 0; k < n; ++k) out(order_[k], c) = x[Index(k)];
    }
    return out;
}

Eigen::VectorXd WideFactor::inverse_diagonal() {
    ldlt_->compute_selected_inverse();
    Eigen::VectorXd out(static_cast<Index>(order_.size()));
    for (std::size_t k = 0; k < order_.size(); ++k) out[order_[k]] = ldlt_->inverse_at(Index(k)).value();
    return out;
}

}  // namespace velmor::priors::detail
