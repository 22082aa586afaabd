#include "cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::inference {

PatternCholesky::PatternCholesky(const SparseMatrix& lower) : n_(lower.rows()) {
    llt_.analyzePattern(lower);
    perm_ = llt_.permutationP().indices();
}

bool PatternCholesky::factorize(const SparseMatrix& lower) {
    inverse_.clear();
    llt_.factorize(lower);
    return llt_.info() == Eigen::Success;
}

double PatternCholesky::log_determinant() const {
    const SparseMatrix& L = llt_.matrixL().nestedExpression();
    double sum = 0.0;
    for (Eigen::Index j = 0; j < n_; ++j) sum += std::log(L.valuePtr()[L.outerIndexPtr()[j]]);
    return 2.0 * sum;
}

Eigen::VectorXd PatternCholesky::solve(const Eigen::VectorXd& b) const { return llt_.solve(b); }

Eigen::MatrixXd PatternCholesky::solve(const Eigen::MatrixXd& b) const { return llt_.solve(b); }

std::vector<double> selected_inverse(const SparseMatrix& L) {
    const Eigen::Index n = L.cols();
    const int* Lp = L.outerIndexPtr();
    const int* Li = L.innerIndexPtr();
    const double* Lx = L.valuePtr();
    std::vector<double> inverse(static_cast<std::size_t>(Lp[n]), 0.0);
    std::vector<double> acc;
    // Columns from last to first: column i needs only entries of columns after it, and the
    // rows below the diagonal of column i lie in the pattern of each other's columns.
    for (Eigen::Index i = n - 1; i >= 0; --i) {
        const int p0 = Lp[i];
        const int m = Lp[i + 1] - p0 - 1;
        acc.assign(static_cast<std::size_t>(m), 0.0);
        for (int k = 1; k <= m; ++k) {
            const int rk = Li[p0 + k];
            const double lk = Lx[p0 + k];
            int q = Lp[rk];
            for (int t = k; t <= m; ++t) {
                const int rt = Li[p0 + t];
                while (Li[q] < rt) ++q;
                const double s = inverse[static_cast<std::size_t>(q)];
                acc[static_cast<std::size_t>(k - 1)] += Lx[p0 + t] * s;
                if (t != k) acc[static_cast<std::size_t>(t - 1)] += lk * s;
            }
        }
        const double lii = Lx[p0];
        double diag_sum = 0.0;
        for (int k = 1; k <= m; ++k) {
            const double s = -acc[static_cast<std::size_t>(k - 1)] / lii;
            inverse[static_cast<std::size_t>(p0 + k)] = s;
            diag_sum += Lx[p0 + k] * s;
        }
        inverse[static_cast<std::size_t>(p0)] = (1.0 / lii - diag_sum) / lii;
    }
    return inverse;
}

void PatternCholesky::compute_selected_inverse() { inverse_ = selected_inverse(llt_.matrixL().nestedExpression()); }

Eigen::Index PatternCholesky::inverse_position(Eigen::Index i, Eigen::Index j) const {
    if (i < 0 || i >= n_ || j < 0 || j >= n_) return -1;
    const SparseMatrix& L = llt_.matrixL().nestedExpression();
    const int a = perm_[i], b = perm_[j];
    const int col = std::min(a, b), row = std::max(a, b);
    const int* begin = L.innerIndexPtr() + L.outerIndexPtr()[col];
    const int* end = L.innerIndexPtr() + L.outerIndexPtr()[col + 1];
    const int* it = std::lower_bound(begin, end, row);
    if (it == end || *it != row) return -1;
    return it - L.innerIndexPtr();
}

double PatternCholesky::inverse_diagonal(Eigen::Index i) const {
    const SparseMatrix& L = llt_.matrixL().nestedExpression();
    return inverse_[static_cast<std::size_t>(L.outerIndexPtr()[perm_[i]])];
}

PatternLdlt::PatternLdlt(const SparseMatrix& lower) : n_(lower.rows()) { ldlt_.analyzePattern(lower); }

bool PatternLdlt::factorize(const SparseMatrix& lower) {
    inverse_.clear();
    ldlt_.factorize(lower);
    return ldlt_.info() == Eigen::Success && ldlt_.vectorD().allFinite();
}

double PatternLdlt::log_abs_determinant() const { return ldlt_.vectorD().array().abs().log().sum(); }

double PatternLdlt::log_determinant_rounding() const {
    const SparseMatrix& L = ldlt_.matrixL().nestedExpression();
    const Eigen::VectorXd& d = ldlt_.vectorD();
    std::vector<double> magnitude(static_cast<std::size_t>(n_));
    for (Eigen::Index k = 0; k < n_; ++k) magnitude[static_cast<std::size_t>(k)] = std::fabs(d[k]);
    for (Eigen::Index j = 0; j < n_; ++j)
        for (SparseMatrix::InnerIterator it(L, j); it; ++it)
            magnitude[static_cast<std::size_t>(it.row())] += it.value() * it.value() * std::fabs(d[j]);
    constexpr double eps = std::numeric_limits<double>::epsilon();
    double sum = 0.0;
    for (Eigen::Index k = 0; k < n_; ++k) sum += std::pow(eps * magnitude[static_cast<std::size_t>(k)] / std::fabs(d[k]), 2);
    return std::sqrt(sum);
}

Eigen::VectorXd PatternLdlt::solve(const Eigen::VectorXd& b) const { return ldlt_.solve(b); }

void PatternLdlt::compute_selected_inverse() {
    // Takahashi's recursions for Z = L^-T D^-1 L^-1 with L unit lower triangular (its diagonal not
    // stored): from the last column to the first, Z(k, i) = -sum_t L(t, i) Z(k, t) over the rows t
    // below the diagonal of column i, and Z(i, i) = 1 / d_i - sum_t L(t, i) Z(t, i).
    const SparseMatrix& L = ldlt_.matrixL().nestedExpression();
    const Eigen::VectorXd& d = ldlt_.vectorD();
    const int* Lp = L.outerIndexPtr();
    const int* Li = L.innerIndexPtr();
    const double* Lx = L.valuePtr();
    const auto n = static_cast<std::size_t>(n_);
    inverse_.assign(n + static_cast<std::size_t>(Lp[n_]), 0.0);
    double* diagonal = inverse_.data();
    double* below = inverse_.data() + n;
    std::vector<double> acc;
    for (Eigen::Index i = n_ - 1; i >= 0; --i) {
        const int p0 = Lp[i];
        const int m = Lp[i + 1] - p0;
        acc.assign(static_cast<std::size_t>(m), 0.0);
        for (int k = 0; k < m; ++k) {
            const int rk = Li[p0 + k];
            const double lk = Lx[p0 + k];
            acc[static_cast<std::size_t>(k)] += lk * diagonal[rk];
            int q = Lp[rk];
            for (int t = k + 1; t < m; ++t) {
                const int rt = Li[p0 + t];
                while (Li[q] < rt) ++q;
                const double s = below[q];
                acc[static_cast<std::size_t>(k)] += Lx[p0 + t] * s;
                acc[static_cast<std::size_t>(t)] += lk * s;
            }
        }
        double diag_sum = 0.0;
        for (int k = 0; k < m; ++k) {
            const double s = -acc[static_cast<std::size_t>(k)];
            below[p0 + k] = s;
            diag_sum += Lx[p0 + k] * s;
        }
        diagonal[i] = 1.0 / d[i] - diag_sum;
    }
}

Eigen::Index PatternLdlt::inverse_position(Eigen::Index i, Eigen::Index j) const {
    if (i < 0 || i >= n_ || j < 0 || j >= n_) return -1;
    if (i == j) return i;
    const SparseMatrix& L = ldlt_.matrixL().nestedExpression();
    const auto col = static_cast<int>(std::min(i, j)), row = static_cast<int>(std::max(i, j));
    const int* begin = L.innerIndexPtr() + L.outerIndexPtr()[col];
    const int* end = L.innerIndexPtr() + L.outerIndexPtr()[col + 1];
    const int* it = std::lower_bound(begin, end, row);
    if (it == end || *it != row) return -1;
    return n_ + (it - L.innerIndexPtr());
}

}  // namespace velmor::inference
