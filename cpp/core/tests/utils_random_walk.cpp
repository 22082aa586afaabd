#include "velmor/core/utils/linalg.hpp"
#include "velmor/core/utils/random_walk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace vu = velmor::utils;

namespace {

// Q = D'D from an explicit difference operator: open (n - order rows) or circulant (n rows).
Eigen::MatrixXd reference(int n, int order, bool cyclic) {
    Eigen::MatrixXd d = Eigen::MatrixXd::Identity(n, n);
    for (int k = 0; k < order; ++k) {
        Eigen::MatrixXd next = Eigen::MatrixXd::Zero(cyclic ? n : d.rows() - 1, n);
        for (int r = 0; r < next.rows(); ++r) next.row(r) = d.row((r + 1) % d.rows()) - d.row(r);
        d = next;
    }
    return d.transpose() * d;
}

Eigen::MatrixXd from_triplets(const vu::Triplets& t, int n) {
    Eigen::MatrixXd q = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t k = 0; k < t.values.size(); ++k) q(t.rows[k], t.cols[k]) += t.values[k];
    return q;
}

}  // namespace

class RandomWalkShapes : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(RandomWalkShapes, TripletsEqualTheDifferenceOperatorProduct) {
    const auto [order, cyclic] = GetParam();
    for (int n = 2 * order + 1; n <= 2 * order + 9; ++n) {
        const vu::Triplets t = vu::random_walk_triplets(n, order, cyclic);
        ASSERT_EQ(t.values.size(), vu::random_walk_nnz(n, order, cyclic));
        EXPECT_EQ(from_triplets(t, n), reference(n, order, cyclic)) << "n=" << n;
        for (std::size_t k = 0; k < t.values.size(); ++k) {
            EXPECT_NE(t.values[k], 0.0);
            if (k > 0) {
                const bool ordered = t.rows[k - 1] < t.rows[k] || (t.rows[k - 1] == t.rows[k] && t.cols[k - 1] < t.cols[k]);
                EXPECT_TRUE(ordered) << "entry " << k << " out of row-major order";
            }
        }
        EXPECT_EQ(vu::random_walk_dense(n, order, cyclic), reference(n, order, cyclic));
        EXPECT_EQ(Eigen::MatrixXd(vu::random_walk_matrix(n, order, cyclic)), reference(n, order, cyclic));
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, RandomWalkShapes,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4), ::testing::Bool()));

TEST(RandomWalk, EntryCounts) {
    EXPECT_EQ(vu::random_walk_nnz(10, 1, false), 3u * 10 - 2);
    EXPECT_EQ(vu::random_walk_nnz(10, 2, false), 5u * 10 - 6);
    EXPECT_EQ(vu::random_walk_nnz(10, 1, true), 3u * 10);
    EXPECT_EQ(vu::random_walk_nnz(10, 2, true), 5u * 10);
}

TEST(RandomWalk, CyclicFirstRow) {
    EXPECT_EQ(vu::cyclic_first_row(5, 2), (std::vector<double>{6, -4, 1, 1, -4}));
    EXPECT_EQ(vu::cyclic_first_row(6, 1), (std::vector<double>{2, -1, 0, 0, 0, -1}));
}

TEST(RandomWalk, RefusesTooFewNodesAndNegativeOrders) {
    EXPECT_THROW(vu::random_walk_nnz(2, 1, false), vu::RandomWalkError);
    EXPECT_THROW(vu::random_walk_nnz(4, 2, true), vu::RandomWalkError);
    EXPECT_THROW(vu::random_walk_triplets(5, -1, false), vu::RandomWalkError);
    EXPECT_THROW(vu::check_random_walk(1LL << 62, 1LL << 62), vu::RandomWalkError);
    try {
        vu::check_random_walk(2, 1);
    } catch (const vu::RandomWalkError& e) {
        EXPECT_STREQ(e.what(), "n must be >= 1 + 2*order");
    }
}

TEST(RandomWalk, ScaleFactorsOfFiveNodes) {
    EXPECT_NEAR(vu::random_walk_scale_factor(5, 1, false), std::pow(648.0 / 3125.0, 0.2), 1e-12);
    EXPECT_NEAR(vu::random_walk_scale_factor(5, 2, false), 0.2775819, 1e-7);
    EXPECT_NEAR(vu::random_walk_scale_factor(5, 1, true), 0.4, 1e-12);
    EXPECT_NEAR(vu::random_walk_scale_factor(5, 2, true), 0.24, 1e-12);
}

// A cyclic walk of any order has only the constants in its null space: after scaling, the
// generalised variances (from a pseudo-inverse computed independently) average to 1.
TEST(RandomWalk, CyclicScalingUsesOneNullVectorForEveryOrder) {
    EXPECT_EQ(vu::random_walk_rank_deficiency(3, true), 1);
    EXPECT_EQ(vu::random_walk_rank_deficiency(3, false), 3);
    for (int order = 1; order <= 3; ++order) {
        const int n = 9;
        const double fac = vu::random_walk_scale_factor(n, order, true);
        const Eigen::MatrixXd q = fac * reference(n, order, true);
        const Eigen::MatrixXd g = q.completeOrthogonalDecomposition().pseudoInverse();
        double mean_log = 0.0;
        for (int i = 0; i < n; ++i) mean_log += std::log(g(i, i)) / n;
        EXPECT_NEAR(mean_log, 0.0, 1e-9) << "order " << order;
    }
}

// The banded and circulant paths against the dense generalised inverse (a singular value
// decomposition) of the same matrix, node by node, at sizes where the dense path is accurate to
// well below the tolerance (its rounding grows like n^(2 order)).
class GeneralisedVariances : public ::testing::TestWithParam<std::tuple<int, bool, int>> {};

TEST_P(GeneralisedVariances, MatchTheDenseGeneralisedInverse) {
    const auto [order, cyclic, n] = GetParam();
    if (n < 2 * order + 1) GTEST_SKIP();
    const int rd = vu::random_walk_rank_deficiency(order, cyclic);
    const vu::RowMajorMatrix g = vu::generalised_inverse(vu::random_walk_dense(n, order, cyclic), 1.4901161193847656e-08, rd);
    const std::vector<double> fast = vu::random_walk_generalised_variances(n, order, cyclic);
    ASSERT_EQ(fast.size(), static_cast<std::size_t>(n));
    double mean_log = 0.0;
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(fast[i] / g(i, i), 1.0, 1e-10) << "node " << i;
        mean_log += std::log(g(i, i)) / n;
    }
    EXPECT_NEAR(vu::random_walk_scale_factor(n, order, cyclic) / std::exp(mean_log), 1.0, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(SizesAndOrders, GeneralisedVariances,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3), ::testing::Bool(),
                                            ::testing::Values(3, 6, 7, 30)));
INSTANTIATE_TEST_SUITE_P(LongFirstOrderWalks, GeneralisedVariances,
                         ::testing::Combine(::testing::Values(1), ::testing::Bool(), ::testing::Values(101, 400)));

// Closed forms of the generalised variances: the open first-order walk,
// ((n + 1)(2n + 1) - 6 (i + 1)(n - i)) / 6n at node i, and the cyclic walks of orders 1 and 2,
// (n^2 - 1) / 12n and (n^2 - 1)(n^2 + 11) / 720n at every node; far beyond any dense size.
TEST(RandomWalk, GeneralisedVariancesOfLongWalksFollowTheirClosedForms) {
    for (const std::int64_t n : {7LL, 1000LL, 100000LL}) {
        const double m = static_cast<double>(n);
        const std::vector<double> open = vu::random_walk_generalised_variances(n, 1, false);
        for (std::int64_t i = 0; i < n; i += 1 + n / 97) {
            const double expected = ((m + 1) * (2 * m + 1) - 6.0 * (i + 1) * (m - i)) / (6 * m);
            EXPECT_NEAR(open[i] / expected, 1.0, 1e-12) << "n=" << n << " node " << i;
        }
        EXPECT_NEAR(vu::random_walk_generalised_variances(n, 1, true)[n / 2] / ((m * m - 1) / (12 * m)), 1.0, 1e-12);
        EXPECT_NEAR(vu::random_walk_scale_factor(n, 2, true) / ((m * m - 1) * (m * m + 11) / (720 * m)), 1.0, 1e-12);
    }
}
