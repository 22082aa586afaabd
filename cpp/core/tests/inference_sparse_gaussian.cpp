/*
 * Checks the sparse Gaussian routines against dense linear algebra on problems of at most nine
 * nodes, where an explicit inverse or pseudo-inverse is cheap. Two helpers carry matrices across:
 * one turns a dense matrix into the sparse input, the other spreads a selected inverse back into a
 * dense matrix. The lattice Laplacian serves the inverse and scaling tests; the density and
 * constraint tests use inputs small enough to work out by hand.
 */
#include "velmor/core/inference/sparse_gaussian.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>

namespace vi = velmor::inference;

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

vi::SparseMatrix sparse(const Eigen::MatrixXd& d) { return d.sparseView(); }

// The Laplacian of a 3 x 3 lattice: a graph whose factor has fill-in.
Eigen::MatrixXd lattice_laplacian(int side) {
    const int n = side * side;
    Eigen::MatrixXd L = Eigen::MatrixXd::Zero(n, n);
    auto edge = [&](int a, int b) {
        // Each edge adds one to both degrees, so every row sums to zero and the constant vector is
        // in the null space.
        L(a, b) = L(b, a) = -1.0;
        L(a, a) += 1.0;
        L(b, b) += 1.0;
    };
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            // Linking only to the right and downward neighbours visits each edge once; a second
            // visit would double the degrees on the diagonal.
            if (c + 1 < side) edge(r * side + c, r * side + c + 1);
            if (r + 1 < side) edge(r * side + c, (r + 1) * side + c);
        }
    return L;
}

// Entries outside the pattern stay zero, which the caller reads as "not computed".
Eigen::MatrixXd dense_of(const vi::SelectedInverse& s) {
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(s.n, s.n);
    for (std::size_t k = 0; k < s.values.size(); ++k) d(s.rows[k], s.cols[k]) = s.values[k];
    return d;
}

}  // namespace

TEST(SparseGaussian, SelectedInverseIsExactOnItsPatternWithAndWithoutConstraints) {
    // The Laplacian alone is singular; the added diagonal makes Q invertible.
    const Eigen::MatrixXd Q = lattice_laplacian(3) + 0.5 * Eigen::MatrixXd::Identity(9, 9);
    const Eigen::MatrixXd S = Q.inverse();
    const Eigen::MatrixXd A = Eigen::MatrixXd::Ones(1, 9);
    const Eigen::MatrixXd V = S * A.transpose();
    // The covariance conditioned on A x = 0: S less the part explained by the sum.
    const Eigen::MatrixXd Sc = S - V * (A * V).inverse() * V.transpose();
    for (const bool constrained : {false, true}) {
        const Eigen::MatrixXd got = dense_of(vi::selected_inverse(sparse(Q), constrained ? A : Eigen::MatrixXd(0, 9)));
        const Eigen::MatrixXd& want = constrained ? Sc : S;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) {
                // The comparison below passes over zeros, so without this check an empty result
                // would pass.
                if (Q(i, j) != 0.0) EXPECT_NE(got(i, j), 0.0) << i << "," << j;  // pattern of Q is covered
                if (got(i, j) != 0.0) EXPECT_NEAR(got(i, j), want(i, j), 1e-12) << i << "," << j;
            }
    }
}

TEST(SparseGaussian, ScaleModelGivesUnitGeometricMeanOfThePseudoInverseDiagonal) {
    const Eigen::MatrixXd R = lattice_laplacian(3);
    // The pseudo-inverse leaves out the constant direction, matching the sum-to-zero constraint
    // passed below.
    const Eigen::VectorXd pinv_diag = R.completeOrthogonalDecomposition().pseudoInverse().diagonal();
    const double factor = std::exp(pinv_diag.array().log().mean());
    const vi::ScaledModel s = vi::scale_model(sparse(R), Eigen::MatrixXd::Ones(1, 9), 1.4901161193847656e-08);
    EXPECT_NEAR(s.factor, factor, 1e-6 * factor);
    EXPECT_NEAR(s.var.array().log().mean(), 0.0, 1e-12);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.var[i], pinv_diag[i] / factor, 1e-6);
}

TEST(SparseGaussian, ConstrainedLogDensityOfIndependentNormalsUnderASum) {
    // x ~ N(0, I_n) given sum(x) = e: on the hyperplane x is N(e/n 1, I - 11'/n), a standard
    // normal in n - 1 orthonormal coordinates around the point e/n 1.
    const int n = 4;
    const double e = 2.0;
    Eigen::MatrixXd x(n, 1);
    x << 1.0, 0.5, -0.25, 0.75;  // sums to 2
    // With e / n = 0.5 the deviations are 0.5, 0, -0.75 and 0.25, their squares summing to 0.875.
    const Eigen::VectorXd centred = x.col(0).array() - e / n;
    const double want = -0.5 * (n - 1) * kLog2Pi - 0.5 * centred.squaredNorm();
    const Eigen::VectorXd got = vi::constrained_log_density(sparse(Eigen::MatrixXd::Identity(n, n)), Eigen::MatrixXd::Ones(1, n),
                                                            Eigen::VectorXd::Constant(1, e), x);
    EXPECT_NEAR(got[0], want, 1e-12);
    // a constraint row scaled by 3 describes the same hyperplane and the same density
    const Eigen::VectorXd scaled = vi::constrained_log_density(sparse(Eigen::MatrixXd::Identity(n, n)),
                                                               3.0 * Eigen::MatrixXd::Ones(1, n), Eigen::VectorXd::Constant(1, 3 * e), x);
    EXPECT_NEAR(scaled[0], want, 1e-12);
    // x sums to 2, not 0, so it lies off the hyperplane and must be refused.
    EXPECT_THROW(vi::constrained_log_density(sparse(Eigen::MatrixXd::Identity(n, n)), Eigen::MatrixXd::Ones(1, n),
                                             Eigen::VectorXd::Zero(1), x),
                 vi::InferenceError);
}

TEST(SparseGaussian, ComponentConstraintsSkipIsolatedNodes) {
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(5, 5);
    W(0, 3) = W(3, 0) = 1.0;
    W(2, 4) = W(4, 2) = 1.0;
    Eigen::MatrixXd want(2, 5);
    // Components {0, 3} and {2, 4} give one row each, ordered by their lowest node; node 1 has no
    // neighbour and gets none.
    want << 1, 0, 0, 1, 0, 0, 0, 1, 0, 1;
    EXPECT_EQ(vi::component_constraints(sparse(W)), want);
}
