/*
 * Computes a pseudo-inverse by SVD, selects eigenvalues by cutoff or by position, and rebuilds a
 * symmetric matrix with its small eigenvalues raised. Unsuitable shapes, non-finite input and
 * failed decompositions end in exceptions. The functions share no state.
 */
#include "velmor/core/utils/linalg.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::utils {

void require_finite(ConstMatrixRef x) {
    if (!x.allFinite()) throw LinAlgError("Array must not contain infs or NaNs");
}

namespace {

void require_square(ConstMatrixRef x) {
    if (x.rows() != x.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
}

}  // namespace

// A positive rankdef drops that many of the smallest singular values; when it is absent, zero or
// negative, tol decides instead.
RowMajorMatrix generalised_inverse(ConstMatrixRef x, double tol, std::optional<long long> rankdef) {
    const Eigen::Index m = x.rows(), n = x.cols(), k = std::min(m, n);
    const bool by_rank = rankdef && *rankdef > 0;
    if (by_rank && *rankdef > k) throw RankError("rankdef out of range");
    // Must come before the cutoff below, which reads s[0].
    if (k == 0) return RowMajorMatrix::Zero(n, m);
    if (!x.allFinite()) throw LinAlgError("SVD did not converge");

    Eigen::BDCSVD<Eigen::MatrixXd> svd(Eigen::MatrixXd(x), Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) throw LinAlgError("SVD did not converge");
    const Eigen::VectorXd& s = svd.singularValues();  // decreasing

    Eigen::VectorXd s_inv = Eigen::VectorXd::Zero(k);
    if (by_rank) {
        for (Eigen::Index i = 0; i < k - *rankdef; ++i) s_inv[i] = 1.0 / s[i];
    } else {
        // The cutoff is relative to the largest singular value: s = (10, 1, 1e-9) with tol = 1e-6
        // gives 1e-5 and drops the third. The strict compare against at least 0 keeps zeros from
        // being inverted.
        const double cutoff = std::max(tol * s[0], 0.0);
        for (Eigen::Index i = 0; i < k; ++i) {
            if (s[i] > cutoff) s_inv[i] = 1.0 / s[i];
        }
    }
    if (s_inv.isZero(0.0)) return RowMajorMatrix::Zero(n, m);
    return svd.matrixV() * s_inv.asDiagonal() * svd.matrixU().transpose();
}

// Without rankdef, or with 0, the kept values stay in the solver's order; otherwise they come back
// ascending. Imaginary parts are discarded.
std::vector<double> retained_eigenvalues(ConstMatrixRef x, double tol, std::optional<long long> rankdef) {
    require_square(x);
    const Eigen::Index n = x.rows();
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    if (n > 0) {
        require_finite(x);
        Eigen::EigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(x), /*computeEigenvectors=*/false);
        if (es.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
        for (Eigen::Index i = 0; i < n; ++i) values.push_back(es.eigenvalues()[i].real());
    }

    if (!rankdef || *rankdef == 0) {
        if (values.empty()) throw EmptyMatrixError("zero-size array to reduction operation maximum which has no identity");
        const double largest = *std::max_element(values.begin(), values.end());
        const double cutoff = std::max(tol * largest, 0.0);
        std::vector<double> kept;
        for (double v : values) {
            if (v > cutoff) kept.push_back(v);
        }
        return kept;
    }
    std::sort(values.begin(), values.end());
    const long long size = static_cast<long long>(values.size());
    long long start = *rankdef;
    // Works like a slice start on the sorted values: of five, 2 keeps the largest three, -2 the
    // largest two, 9 none and -9 all.
    if (start < 0) start = std::max(0LL, size + start);
    start = std::min(start, size);
    return std::vector<double>(values.begin() + start, values.end());
}

RowMajorMatrix ensure_positive_definite(ConstMatrixRef a, double tol) {
    require_square(a);
    if (a.rows() == 0) throw EmptyMatrixError("zero-size array to reduction operation maximum which has no identity");
    require_finite(a);
    // Reads the lower triangle only.
    const Eigen::MatrixXd dense = a;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(dense);
    if (es.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
    Eigen::VectorXd w = es.eigenvalues();  // ascending
    // Eigenvalues (-0.5, 2, 4) with tol = 0.01 give a floor of 0.04 and become (0.04, 2, 4).
    const double floor = tol * w[w.size() - 1];
    w = w.cwiseMax(floor);
    const Eigen::MatrixXd& v = es.eigenvectors();
    // The eigenvectors are orthonormal, so the transpose serves as the inverse when the matrix is
    // rebuilt.
    return v * w.asDiagonal() * v.transpose();
}

}  // namespace velmor::utils
