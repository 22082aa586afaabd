#include "velmor/core/priors/constrained.hpp"

#include "velmor/core/inference/sparse_gaussian.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace vp = velmor::priors;

namespace {

using Dense = Eigen::MatrixXd;

vp::SparseMatrix sparse(const Dense& m) { return m.sparseView(0.0, 0.0); }

Dense laplacian(Eigen::Index n, const std::vector<std::tuple<int, int, double>>& edges) {
    Dense L = Dense::Zero(n, n);
    for (auto [i, j, w] : edges) {
        L(i, j) -= w, L(j, i) -= w;
        L(i, i) += w, L(j, j) += w;
    }
    return L;
}

Dense rw2(Eigen::Index n) {
    Dense D = Dense::Zero(n - 2, n);
    for (Eigen::Index i = 0; i + 2 < n; ++i) D.row(i).segment(i, 3) << 1.0, -2.0, 1.0;
    return D.transpose() * D;
}

// The dense reference: V an orthonormal basis of {x : A x = 0}, diag V (V'QV)^-1 V' and log|V'QV|.
struct Reference {
    Eigen::VectorXd variances;
    double log_det;
};
Reference dense(const Dense& Q, const Dense& A) {
    const Eigen::Index n = Q.rows();
    Dense V = Dense::Identity(n, n);
    if (A.rows()) {
        Eigen::JacobiSVD<Dense> svd(A, Eigen::ComputeFullV);
        V = svd.matrixV().rightCols(n - A.rows());
    }
    const Dense H = V.transpose() * Q * V;
    const Eigen::LLT<Dense> llt(H);
    return {(V * llt.solve(V.transpose())).diagonal(), 2.0 * Eigen::VectorXd(llt.matrixLLT().diagonal()).array().log().sum()};
}

void expect_matches(const Dense& Q, const Dense& A, double tol) {
    const vp::ConstrainedGaussian got = vp::constrained_gaussian(sparse(Q), A, true, false);
    const Reference want = dense(Q, A);
    ASSERT_EQ(got.variances.size(), std::size_t(Q.rows()));
    for (Eigen::Index i = 0; i < Q.rows(); ++i) EXPECT_NEAR(got.variances[std::size_t(i)] / want.variances[i], 1.0, tol) << i;
    EXPECT_NEAR(got.log_det, want.log_det, tol);
}

vp::ConstrainedError refusal(const Dense& Q, const Dense& A, bool skip_islands = false) {
    try {
        vp::constrained_gaussian(sparse(Q), A, true, skip_islands);
    } catch (const vp::ConstrainedError& e) {
        return e;
    }
    ADD_FAILURE() << "not refused";
    return vp::ConstrainedError(vp::ConstrainedError::Reason::DependentRows, {}, 0, 0);
}

}  // namespace

TEST(PriorsConstrained, LaplacianComponentsUnderTheirRowsAndMore) {
    // two weighted components; their sum-to-zero rows, then rows of other weights, then a third
    // row that also fixes a direction Q determines
    const Dense L = laplacian(7, {{0, 1, 2.0}, {1, 2, 1.0}, {2, 3, 0.5}, {0, 3, 1.0}, {4, 5, 1.0}, {5, 6, 3.0}});
    Dense rows = Dense::Zero(2, 7);
    rows.row(0).head(4).setOnes();
    rows.row(1).tail(3).setOnes();
    expect_matches(L, rows, 1e-12);
    Dense weighted(2, 7);
    weighted << 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1, -1, 3;
    expect_matches(L, weighted, 1e-12);
    Dense three(3, 7);
    three << 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1, -1, 3, 1, 0, 0, 0, 1, 0, 0;
    expect_matches(L, three, 1e-12);
}

TEST(PriorsConstrained, WalkNullSpaceFromItsPins) {
    // rw2 is no graph Laplacian (its rows sum to zero, yet two directions are null): its pins come
    // from the inertia, and the constant and the trend as rows give the dense values
    for (Eigen::Index n : {4, 10, 40}) {
        Dense A(2, n);
        A.row(0).setOnes();
        A.row(1) = Eigen::VectorXd::LinSpaced(n, 0.0, double(n - 1)).transpose();
        expect_matches(rw2(n), A, 1e-9);
    }
}

TEST(PriorsConstrained, NearlySingularDefiniteComponent) {
    // L + delta I is definite; its row removes the near-null constant, and the result is the
    // dense one however small delta is above rounding
    for (double delta : {1e-3, 1e-9, 1e-12}) {
        const Dense Q = laplacian(6, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {3, 4, 1.0}, {4, 5, 1.0}, {5, 0, 1.0}}) +
                        delta * Dense::Identity(6, 6);
        expect_matches(Q, Dense::Ones(1, 6), 1e-10);
    }
}

TEST(PriorsConstrained, Refusals) {
    // rw2 under one row: two null directions, one left free
    auto e = refusal(rw2(10), Dense::Ones(1, 10));
    EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::NullDirectionLeft);
    EXPECT_EQ(e.null_directions, 2u);
    EXPECT_EQ(e.left, 1u);
    EXPECT_EQ(e.nodes.size(), 10u);
    // the signless ring: its alternating null vector sums to zero
    Dense signless = laplacian(8, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {4, 5, 1}, {5, 6, 1}, {6, 7, 1}, {7, 0, 1}});
    signless = signless.cwiseAbs();
    e = refusal(signless, Dense::Ones(1, 8));
    EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::NullDirectionLeft);
    EXPECT_EQ(e.left, 1u);
    // one row over two paths: two components, two null directions, one left
    const Dense paths = laplacian(6, {{0, 1, 1}, {1, 2, 1}, {3, 4, 1}, {4, 5, 1}});
    e = refusal(paths, Dense::Ones(1, 6));
    EXPECT_EQ(e.components, 2u);
    EXPECT_EQ(e.nodes.front(), 0);
    EXPECT_EQ(e.left, 1u);
    // indefinite, with and without a pin meeting the negative direction
    Dense negative = Dense::Identity(3, 3);
    negative(1, 1) = -1.0;
    e = refusal(negative, Dense(0, 3));
    EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::NotSemiDefinite);
    EXPECT_EQ(e.nodes, (std::vector<std::int64_t>{1}));
    // negative only along the constant and the trend, which the rows remove: definite on the
    // subspace they leave, so computed; negative beyond them (below rw2(6)'s third eigenvalue,
    // 0.39), refused
    Dense A(2, 6);
    A << 1, 1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 5;
    expect_matches(rw2(6) - 1e-3 * Dense::Identity(6, 6), A, 1e-12);
    e = refusal(rw2(6) - 1.0 * Dense::Identity(6, 6), A);
    EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::NotSemiDefinite);
    e = refusal(rw2(6) - 1e-3 * Dense::Identity(6, 6), Dense::Ones(1, 6));
    EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::NegativeLeft);
    // a row twice
    e = refusal(Dense::Identity(3, 3), Dense::Ones(2, 3));
    EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::DependentRows);
    // an island is a null direction unless left out
    Dense island = Dense::Zero(3, 3);
    island.topLeftCorner(2, 2) = laplacian(2, {{0, 1, 1.0}});
    Dense row = Dense::Zero(1, 3);
    row(0, 0) = row(0, 1) = 1.0;
    e = refusal(island, row);
    EXPECT_EQ(e.nodes, (std::vector<std::int64_t>{2}));
    const auto left_out = vp::constrained_gaussian(sparse(island), row, true, true);
    EXPECT_TRUE(std::isnan(left_out.variances[2]));
    EXPECT_NEAR(left_out.variances[0], 0.25, 1e-15);
    EXPECT_NEAR(left_out.log_det, std::log(2.0), 1e-15);
}

TEST(PriorsConstrained, MessagesNameTheArgumentAndTheCallersNodes) {
    const vp::ConstrainedError e(vp::ConstrainedError::Reason::NullDirectionLeft, {2, 3, 4}, 2, 1);
    EXPECT_EQ(vp::explain(e, "graph", {10, 11, 12, 13, 14}, "its sum-to-zero row leaves", "it does not exist."),
              "`graph` has a component of 3 nodes (the first is node 12) whose precision has 2 null directions, and its "
              "sum-to-zero row leaves 1 of them free, so it does not exist.");
    const vp::ConstrainedError one(vp::ConstrainedError::Reason::NotSemiDefinite, {5}, 0, 0);
    EXPECT_EQ(vp::explain(one, "Q", {}, "", "no."),
              "`Q` is not positive semi-definite: a component of one node (node 5) has a negative eigenvalue beyond "
              "rounding, so no.");
}

// On {A x = e} the density of a semi-definite Q equals that of the definite Q + c A'A for every
// c > 0 (both the determinant on the subspace and the quadratic form about the minimiser agree),
// which the engine's formula for a definite precision computes: an independent reference.
TEST(PriorsConstrained, LogDensityOfASemiDefinitePrecision) {
    Dense Q = Dense::Zero(7, 7);
    Q.topLeftCorner(4, 4) = laplacian(4, {{0, 1, 1.0}, {1, 2, 1e-3}, {2, 3, 2.0}, {3, 0, 5.0}});
    Q.bottomRightCorner(3, 3) = laplacian(3, {{0, 1, 1e4}, {1, 2, 0.5}});
    Dense A = Dense::Zero(3, 7);
    A.row(0).head(4).setOnes();
    A.row(1).tail(3).setOnes();
    A(2, 1) = 1.0, A(2, 5) = -2.0;
    const Eigen::VectorXd e = Eigen::Vector3d(1.5, -0.5, 0.25);
    // Samples on the subspace: z less its part off it.
    Dense z(7, 2);
    z << 0.3, -1.0, 0.1, 2.0, -0.2, 0.0, 0.5, 1.0, 1.0, -0.5, 0.7, 0.2, -0.4, 0.9;
    const Dense x = z - A.transpose() * (A * A.transpose()).ldlt().solve(A * z - e.replicate(1, 2));
    const Eigen::VectorXd got = vp::constrained_log_density(sparse(Q), A, e, x);
    for (double c : {1e-2, 1.0, 1e2}) {
        const Dense bordered = Q + c * A.transpose() * A;
        const Eigen::VectorXd want = velmor::inference::constrained_log_density(sparse(bordered), A, e, x);
        for (Eigen::Index j = 0; j < 2; ++j) EXPECT_NEAR(got[j], want[j], 1e-9 * (1.0 + std::fabs(want[j]))) << c;
    }
    // A definite precision gives the engine's formula itself.
    const Dense definite = Q + 0.1 * Dense::Identity(7, 7);
    const Eigen::VectorXd plain = vp::constrained_log_density(sparse(definite), A, e, x);
    const Eigen::VectorXd engine = velmor::inference::constrained_log_density(sparse(definite), A, e, x);
    for (Eigen::Index j = 0; j < 2; ++j) EXPECT_NEAR(plain[j], engine[j], 1e-10 * (1.0 + std::fabs(engine[j])));
    // Without the second component's row its constant is free: no density.
    EXPECT_THROW(vp::constrained_log_density(sparse(Q), A.topRows(1), e.head(1), x.col(0)), vp::ConstrainedError);
}

// A Laplacian's row sums carrying single precision's rounding, of either sign, at half and at
// twice the band (terms x 2^-24 x the row's absolute sum), rescaled over sixteen orders. Within it
// the component is the Laplacian of its weights (its results are those of the weights' Laplacian,
// and its diagonal is theirs; without a row its constant is a null direction left free); beyond
// it, it is judged as stored, on the subspace that its row leaves, where it is definite (without a
// row its negative direction, the sums being negative on the whole, is refused).
TEST(PriorsConstrained, SinglePrecisionRoundingOfARowSumBothSidesOfItsBand) {
    const std::vector<std::tuple<int, int, double>> edges{
        {0, 1, 1.0}, {1, 2, 2.0}, {2, 3, 0.5}, {3, 4, 1.0}, {4, 5, 3.0}, {5, 6, 1.0}, {6, 7, 1.5}, {7, 0, 1.0}, {1, 5, 0.25}};
    const Dense L = laplacian(8, edges);
    for (double scale : {1e-8, 1.0, 1e8})
        for (double times : {0.5, 2.0}) {
            Dense Q = scale * L;
            for (Eigen::Index i = 0; i < 8; ++i) {
                const double absolute = 2.0 * Q(i, i);
                const double terms = double((Q.row(i).array() != 0.0).count());
                Q(i, i) += (i % 4 ? -1.0 : 1.0) * times * terms * 0x1p-24 * absolute;
            }
            const Dense row = Dense::Ones(1, 8);
            const vp::ConstrainedGaussian got = vp::constrained_gaussian(sparse(Q), row, true, false);
            const Reference want = dense(times < 1.0 ? Dense(scale * L) : Q, row);
            for (Eigen::Index i = 0; i < 8; ++i)
                EXPECT_NEAR(got.variances[std::size_t(i)] / want.variances[i], 1.0, 1e-12) << scale << " " << times;
            EXPECT_NEAR(got.log_det, want.log_det, 1e-12);
            EXPECT_EQ(got.diagonal[3], times < 1.0 ? scale * L(3, 3) : Q(3, 3));
            EXPECT_EQ(refusal(Q, Dense(0, 8)).reason, times < 1.0 ? vp::ConstrainedError::Reason::NullDirectionLeft
                                                                   : vp::ConstrainedError::Reason::NotSemiDefinite);
        }
}

// The directions that the rows leave free are null, or Q is numerically singular beyond its null
// directions: rw2 + delta I has the eigenvalue delta along the constant and the trend, both within
// the rounding of its factorisation. With one row the trend is left: null where delta is within
// the rounding of Q's entries along it (2^-53 |f|'|Q||f|, 16 2^-53 for rw2), not where it is
// above. Both sides, rescaled.
TEST(PriorsConstrained, DirectionsLeftFreeAreNullOrNumericallySingular) {
    const double u = 0x1p-53;
    for (double scale : {1e-8, 1.0, 1e8})
        for (double times : {0.25, 4.0}) {
            const Dense Q = scale * (rw2(10) + times * 16.0 * u * Dense::Identity(10, 10));
            const vp::ConstrainedError e = refusal(Q, Dense::Ones(1, 10));
            EXPECT_EQ(e.reason, times < 1.0 ? vp::ConstrainedError::Reason::NullDirectionLeft
                                            : vp::ConstrainedError::Reason::NumericallySingular)
                << scale << " " << times;
            EXPECT_EQ(e.null_directions, 2u);
            EXPECT_EQ(e.left, 1u);
        }
    // A walk of 20,000 nodes under rows that span its null space: its next eigenvalues, about
    // (pi k / n)^4, are within the rounding of its factorisation but not null.
    const Eigen::Index n = 20000;
    std::vector<Eigen::Triplet<double>> t;
    for (Eigen::Index i = 0; i + 2 < n; ++i) {
        const double c[3] = {1, -2, 1};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) t.emplace_back(i + a, i + b, c[a] * c[b]);
    }
    vp::SparseMatrix R(n, n);
    R.setFromTriplets(t.begin(), t.end());
    Dense A(2, n);
    A.row(0).setOnes();
    A.row(1) = Eigen::VectorXd::LinSpaced(n, 0.0, double(n - 1)).transpose();
    try {
        vp::constrained_gaussian(R, A, false, false);
        ADD_FAILURE() << "not refused";
    } catch (const vp::ConstrainedError& e) {
        EXPECT_EQ(e.reason, vp::ConstrainedError::Reason::NumericallySingular);
        EXPECT_EQ(e.null_directions - e.left, 2u);
    }
}

// Weights over thirty orders: a tree's constrained variances are diag(L^+), from its effective
// resistances in long double (sums of positive numbers), and log|V'LV| = log n + sum log w.
TEST(PriorsConstrained, TreeAtEveryWeightRange) {
    const int n = 30;
    std::vector<std::tuple<int, int, double>> edges;
    for (int i = 1; i < n; ++i) edges.emplace_back((i * 7) % i, i, std::pow(10.0, double((i * 13) % 31) - 15.0));
    const Dense L = laplacian(n, edges);
    std::vector<std::vector<std::pair<int, long double>>> next(n);
    long double log_det = std::log((long double)n);
    for (auto [i, j, w] : edges) {
        next[i].emplace_back(j, 1.0L / w), next[j].emplace_back(i, 1.0L / w);
        log_det += std::log((long double)w);
    }
    std::vector<std::vector<long double>> R(n, std::vector<long double>(n, -1.0L));
    long double total = 0.0L;
    for (int s = 0; s < n; ++s) {
        R[s][s] = 0.0L;
        std::vector<int> stack{s};
        while (!stack.empty()) {
            const int a = stack.back();
            stack.pop_back();
            for (auto [b, r] : next[a])
                if (R[s][b] < 0.0L) R[s][b] = R[s][a] + r, stack.push_back(b);
        }
        for (int j = 0; j < n; ++j) total += R[s][j];
    }
    const vp::ConstrainedGaussian got = vp::constrained_gaussian(sparse(L), Dense::Ones(1, n), true, false);
    for (int i = 0; i < n; ++i) {
        long double mean = 0.0L;
        for (int j = 0; j < n; ++j) mean += R[i][j] / n;
        EXPECT_NEAR(got.variances[std::size_t(i)] / double(mean - total / (2.0L * n * n)), 1.0, 1e-12) << i;
    }
    EXPECT_NEAR(got.log_det, double(log_det), 1e-12 * std::fabs(double(log_det)));
}
