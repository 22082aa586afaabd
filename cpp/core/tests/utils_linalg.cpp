/*
 * Tests three dense matrix helpers on small matrices whose answers can be worked out by hand: the
 * generalised inverse, the list of retained eigenvalues and the lift to positive definiteness. The
 * cases share one tolerance and centre on how a requested rank deficiency interacts with that
 * tolerance, and on the error type raised for bad input.
 */
#include "velmor/core/utils/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vu = velmor::utils;

namespace {
const double kTol = std::sqrt(std::numeric_limits<double>::epsilon());

// Fills row by row, so the list reads like the printed matrix. It must hold at least r * c values,
// because the iterator is not checked against the end.
vu::RowMajorMatrix mat(int r, int c, std::initializer_list<double> v) {
    vu::RowMajorMatrix m(r, c);
    auto it = v.begin();
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) m(i, j) = *it++;
    return m;
}
}  // namespace

TEST(GeneralisedInverse, SatisfiesThePenroseConditionsOfARankDeficientMatrix) {
    // Rank 2, 4 x 3.
    const vu::RowMajorMatrix a = mat(4, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1, 0, 1, 1});
    const vu::RowMajorMatrix g = vu::generalised_inverse(a, kTol, std::nullopt);
    ASSERT_EQ(g.rows(), 3);
    ASSERT_EQ(g.cols(), 4);
    EXPECT_TRUE((a * g * a).isApprox(a, 1e-12));
    EXPECT_TRUE((g * a * g).isApprox(g, 1e-12));
    EXPECT_TRUE((a * g).isApprox((a * g).transpose(), 1e-12));
    EXPECT_TRUE((g * a).isApprox((g * a).transpose(), 1e-12));
}

TEST(GeneralisedInverse, RankDeficiencyDropsTheSmallestValues) {
    const vu::RowMajorMatrix a = mat(2, 2, {2, 0, 0, 0});
    EXPECT_EQ(vu::generalised_inverse(a, kTol, std::nullopt), mat(2, 2, {0.5, 0, 0, 0}));
    EXPECT_EQ(vu::generalised_inverse(a, kTol, 1), mat(2, 2, {0.5, 0, 0, 0}));
    // The deficiency overrides the tolerance: dropping both values discards the 2 as well, leaving
    // zero. Dropping 3 of 2 is an error.
    EXPECT_EQ(vu::generalised_inverse(a, kTol, 2), vu::RowMajorMatrix::Zero(2, 2));
    EXPECT_EQ(vu::generalised_inverse(a, kTol, -1), mat(2, 2, {0.5, 0, 0, 0}));
    EXPECT_THROW(vu::generalised_inverse(a, kTol, 3), vu::RankError);
    EXPECT_EQ(vu::generalised_inverse(vu::RowMajorMatrix::Zero(2, 3), kTol, std::nullopt),
              vu::RowMajorMatrix::Zero(3, 2));
    EXPECT_THROW(vu::generalised_inverse(mat(1, 1, {NAN}), kTol, std::nullopt), vu::LinAlgError);
}

TEST(RetainedEigenvalues, ToleranceAndSlicingRules) {
    const vu::RowMajorMatrix a = mat(2, 2, {2, 0, 0, 0});
    // The expected lists are those of slicing the ascending values {0, 2} from the given position:
    // 1 and -1 leave {2}, 2 and 7 leave nothing, and -5 leaves both.
    EXPECT_EQ(vu::retained_eigenvalues(a, kTol, std::nullopt), std::vector<double>{2.0});
    EXPECT_EQ(vu::retained_eigenvalues(a, kTol, 1), std::vector<double>{2.0});
    EXPECT_EQ(vu::retained_eigenvalues(a, kTol, -1), std::vector<double>{2.0});
    EXPECT_TRUE(vu::retained_eigenvalues(a, kTol, 2).empty());
    EXPECT_TRUE(vu::retained_eigenvalues(a, kTol, 7).empty());
    EXPECT_EQ(vu::retained_eigenvalues(a, kTol, -5).size(), 2u);
    // Eigenvalues +-i: real parts 0, nothing above the cut-off.
    EXPECT_TRUE(vu::retained_eigenvalues(mat(2, 2, {0, 1, -1, 0}), kTol, std::nullopt).empty());
    EXPECT_THROW(vu::retained_eigenvalues(vu::RowMajorMatrix(0, 0), kTol, std::nullopt), vu::EmptyMatrixError);
    EXPECT_THROW(vu::retained_eigenvalues(vu::RowMajorMatrix::Zero(2, 3), kTol, std::nullopt), vu::LinAlgError);
}

TEST(EnsurePositiveDefinite, LiftsSmallEigenvaluesAndReadsTheLowerTriangle) {
    const vu::RowMajorMatrix lifted = vu::ensure_positive_definite(mat(2, 2, {1, 0, 0, -1}), kTol);
    EXPECT_TRUE(lifted.isApprox(mat(2, 2, {1, 0, 0, kTol}), 1e-15));
    // The 5 above the diagonal is ignored, so the input counts as the identity and comes back
    // unchanged.
    EXPECT_TRUE(vu::ensure_positive_definite(mat(2, 2, {1, 5, 0, 1}), kTol).isApprox(mat(2, 2, {1, 0, 0, 1}), 1e-15));
    EXPECT_THROW(vu::ensure_positive_definite(vu::RowMajorMatrix(0, 0), kTol), vu::EmptyMatrixError);
}
