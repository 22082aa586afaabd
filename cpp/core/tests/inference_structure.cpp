// Random blocks' priors and the bordered factorisation, against closed forms and dense matrices.
#include "../src/inference/cholesky.hpp"
#include "../src/inference/structure.hpp"
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

constexpr double kLog2Pi = 1.8378770664093454836;

// diag(R^+) of an open walk without forming R: R^+ = B B', B the columns of a pinned walk's
// covariance factor (node i depends on increment m as 1, or as (i - m + 1) for rw2, the first
// `order` increments left out) projected off the null space.
Eigen::VectorXd walk_generalised_variances(int n, int order) {
    Eigen::MatrixXd V(n, order);
    V.col(0).setOnes();
    if (order == 2) V.col(1) = Eigen::VectorXd::LinSpaced(n, 0.0, n - 1.0);
    const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(V).householderQ() * Eigen::MatrixXd::Identity(n, order);
    Eigen::VectorXd out = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd column(n);
    for (int m = order; m < n; ++m) {
        for (int i = 0; i < n; ++i) column[i] = i < m ? 0.0 : (order == 1 ? 1.0 : i - m + 1.0);
        column -= Q * (Q.transpose() * column);
        out += column.cwiseAbs2();
    }
    return out;
}

struct WalkCase {
    BlockModel model;
    int n;
    double log_det;  // log |R|_+: n for rw1, n^2 (n^2 - 1) / 12 for rw2
};

class ScaledWalk : public ::testing::TestWithParam<WalkCase> {};

// The scale is the geometric mean of diag(R^+), and the intrinsic prior's constant holds log |R|_+
// of the scaled structure, where the smallest nonzero eigenvalues of R are far below any raised
// diagonal (1.6e-9 times the diagonal for an rw2 of 1000 nodes).
TEST_P(ScaledWalk, MatchesTheClosedForms) {
    const WalkCase c = GetParam();
    const int order = c.model == BlockModel::Rw1 ? 1 : 2;
    RandomBlock block;
    block.model = c.model;
    block.n = c.n;
    block.scale_model = true;
    const BlockPrior prior = build_block_prior(block, "block");
    double expected = 0.0;
    if (c.model == BlockModel::Rw1) {  // in closed form, from the covariance of a walk from 0
        double var_mean = 0.0;
        Eigen::VectorXd cov_mean(c.n);
        for (int i = 0; i < c.n; ++i) {
            cov_mean[i] = (i * (i + 1.0) / 2 + i * (c.n - 1.0 - i)) / c.n;
            var_mean += cov_mean[i] / c.n;
        }
        for (int i = 0; i < c.n; ++i) expected += std::log(i - 2 * cov_mean[i] + var_mean) / c.n;
    } else {
        expected = walk_generalised_variances(c.n, order).array().log().mean();
    }
    // log s enters log p(y | theta) (n - order) / 2 times: 1e-12 keeps that term right to 1e-9
    // at 2000 nodes, where cancelling W = M^-1 V (entries near n^3.5) in double precision left
    // 3e-11.
    EXPECT_NEAR(std::log(prior.scale), expected, 1e-12);
    ASSERT_TRUE(prior.intrinsic.has_value());
    const double log_det = (c.n - order) * std::log(prior.scale) + c.log_det;
    EXPECT_NEAR(prior.intrinsic->constant, -0.5 * (c.n - order) * kLog2Pi + 0.5 * log_det, 1e-8 * std::fabs(log_det));
}

INSTANTIATE_TEST_SUITE_P(InferenceStructure, ScaledWalk,
                         ::testing::Values(WalkCase{BlockModel::Rw1, 100000, std::log(100000.0)},
                                           WalkCase{BlockModel::Rw2, 300, std::log(300.0 * 300 * (300.0 * 300 - 1) / 12)},
                                           WalkCase{BlockModel::Rw2, 2000,
                                                    std::log(2000.0 * 2000 * (2000.0 * 2000 - 1) / 12)}),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return std::string(info.param.model == BlockModel::Rw1 ? "rw1_" : "rw2_") +
                                    std::to_string(info.param.n);
                         });

// The adjacency of `copies` copies of a triangle, a path of three nodes and an island.
SparseMatrix triangle_path_island(int copies) {
    std::vector<Eigen::Triplet<double>> t;
    for (int c = 0; c < copies; ++c)
        for (const auto& [a, b] : {std::pair{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}}) {
            t.emplace_back(7 * c + a, 7 * c + b, 1.0);
            t.emplace_back(7 * c + b, 7 * c + a, 1.0);
        }
    SparseMatrix W(7 * copies, 7 * copies);
    W.setFromTriplets(t.begin(), t.end());
    return W;
}

// A besag graph of many copies of a small graph has the prior of as many replicates of one: the
// same normalising terms (summed over the components' groups of constraint rows), the same
// constraint rows, and free directions (the islands) that fall back one at a time.
TEST(InferenceStructure, AGraphOfManyComponentsHasThePriorOfItsReplicates) {
    constexpr int kCopies = 50;
    for (const bool scaled : {false, true}) {
        RandomBlock copies, replicates;
        copies.model = replicates.model = BlockModel::Besag;
        copies.scale_model = replicates.scale_model = scaled;
        copies.n = 7 * kCopies;
        copies.graph = triangle_path_island(kCopies);
        replicates.n = 7;
        replicates.replicates = kCopies;
        replicates.graph = triangle_path_island(1);
        const BlockPrior a = build_block_prior(copies, "copies"), b = build_block_prior(replicates, "replicates");
        EXPECT_EQ(a.C.rows(), b.C.rows());
        EXPECT_EQ(a.power, b.power);
        EXPECT_NEAR(a.constant, b.constant, 1e-12 * std::fabs(b.constant)) << scaled;
        EXPECT_NEAR(a.logdet_cc, b.logdet_cc, 1e-12 * std::fabs(b.logdet_cc));
        ASSERT_TRUE(a.intrinsic.has_value() && b.intrinsic.has_value());
        EXPECT_NEAR(a.intrinsic->constant, b.intrinsic->constant, 1e-12 * std::fabs(b.intrinsic->constant)) << scaled;
        EXPECT_EQ(a.intrinsic->power, b.intrinsic->power);
        const int islands = scaled ? 0 : 1;  // scaled, an island has its own precision
        EXPECT_EQ(a.intrinsic->free.cols(), islands * kCopies);
        EXPECT_EQ(b.intrinsic->free.cols(), islands);
        EXPECT_TRUE(a.intrinsic->separate);
        for (std::size_t j = 0; j < a.intrinsic->free_pinned.size(); ++j)
            EXPECT_EQ(a.intrinsic->free_pinned[j], 7 * static_cast<int>(j) + 6);  // each island at itself
    }
}

// The bordered matrix [[P, C'], [C, 0]], its multipliers after the nodes: the L D L' factorisation
// without reordering gives the dense inverse on its pattern, its determinant and its solves.
TEST(InferenceStructure, BorderedFactorisationIsTheDenseInverse) {
    Random rng(7);
    const int n = 9, k = 2;
    Eigen::MatrixXd P = rw1_structure(n) * 3.0;
    for (int i = 0; i < n; ++i) P(i, i) += 0.5 + rng.uniform();
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + k, n + k);
    A.topLeftCorner(n, n) = P;
    for (int i = 0; i < n; ++i) {
        A(n, i) = A(i, n) = 1.0;  // a sum-to-zero row
        if (i >= 5) A(n + 1, i) = A(i, n + 1) = rng.normal();
    }
    for (int a = 0; a < k; ++a) A(n + a, n + a) = 0.0;
    Eigen::MatrixXd lower = A.triangularView<Eigen::Lower>();
    for (int a = 0; a < k; ++a) lower(n + a, n + a) = 1.0;  // in the pattern
    SparseMatrix pattern = lower.sparseView(0.0, 0.0);
    for (int a = 0; a < k; ++a) pattern.coeffRef(n + a, n + a) = 0.0;

    PatternLdlt ldlt(pattern);
    ASSERT_TRUE(ldlt.factorize(pattern));
    const Eigen::MatrixXd inverse = A.inverse();
    EXPECT_NEAR(ldlt.log_abs_determinant(), std::log(std::fabs(A.determinant())), 1e-10);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n + k, -1.0, 2.0);
    EXPECT_LT((ldlt.solve(b) - inverse * b).cwiseAbs().maxCoeff(), 1e-10);
    ldlt.compute_selected_inverse();
    for (Eigen::Index j = 0; j < n + k; ++j)
        for (Eigen::Index i = j; i < n + k; ++i) {
            const Eigen::Index at = ldlt.inverse_position(i, j);
            if (lower(i, j) != 0) ASSERT_GE(at, 0) << i << ", " << j;
            if (at >= 0) EXPECT_NEAR(ldlt.inverse_at(at), inverse(i, j), 1e-10) << i << ", " << j;
        }
}

// A pivot that is what cancellation leaves of its terms: [[3, 1], [1, 1/3 + delta]] has the
// second pivot delta, from terms of size 1/3. The estimated rounding of log |det| covers the
// error of the factorisation against the determinant 3 c - 1 computed exactly (in long double,
// where 3 c needs 55 bits), and it grows as 1 / delta from eps where there is no cancellation.
TEST(InferenceStructure, LogDeterminantRoundingGrowsWithTheCancellationOfThePivots) {
    double previous = 0.0;
    for (double delta : {1.0, 1e-4, 1e-8, 1e-12}) {
        const double c = 1.0 / 3.0 + delta;
        Eigen::MatrixXd lower(2, 2);
        lower << 3.0, 0.0, 1.0, c;
        const SparseMatrix pattern = lower.sparseView(0.0, 0.0);
        PatternLdlt ldlt(pattern);
        ASSERT_TRUE(ldlt.factorize(pattern));
        const long double exact = 3.0L * static_cast<long double>(c) - 1.0L;
        const double error = std::fabs(ldlt.log_abs_determinant() - static_cast<double>(std::log(exact)));
        const double rounding = ldlt.log_determinant_rounding();
        EXPECT_LE(error, rounding) << delta;
        EXPECT_LT(rounding, 1e-14 / delta) << delta;
        EXPECT_GT(rounding, previous) << delta;
        previous = rounding;
    }
}

}  // namespace
