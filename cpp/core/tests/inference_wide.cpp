// The factorisation in double-double against matrices whose LDL' is known exactly, and the
// Laplace approximation's inner iterations on a walk whose precision exceeds the noise's by more
// than double precision resolves.
#include "../src/inference/laplace.hpp"
#include "../src/inference/wide.hpp"
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

// A = L D L' with L unit lower bidiagonal, L(i + 1, i) = -1, so that L^-1 is the lower triangle
// of ones and A^-1(i, j) = sum over k >= max(i, j) of 1 / d_k. A's entries d_i + d_(i-1) and
// -d_i are exact in double-double; in double, pivots of 2^-70 beside 1 are rounded away.
struct KnownPivots {
    const char* name;
    std::vector<double> d;
};

class WideFactorisation : public ::testing::TestWithParam<KnownPivots> {};

TEST_P(WideFactorisation, HasTheKnownPivotsSolvesAndInverse) {
    const std::vector<double>& d = GetParam().d;
    const auto n = static_cast<Eigen::Index>(d.size());
    std::vector<Eigen::Triplet<double>> t;
    for (Eigen::Index i = 0; i < n; ++i) {
        t.emplace_back(i, i, 1.0);
        if (i + 1 < n) t.emplace_back(i + 1, i, 1.0);
    }
    SparseMatrix lower(n, n);
    lower.setFromTriplets(t.begin(), t.end());
    lower.makeCompressed();
    std::vector<Wide> values(static_cast<std::size_t>(lower.nonZeros()));
    for (Eigen::Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(lower, j); it; ++it) {
            const auto at = static_cast<std::size_t>(&it.value() - lower.valuePtr());
            const auto i = static_cast<std::size_t>(it.row());
            values[at] = it.row() == j ? (i > 0 ? Wide::sum(d[i], d[i - 1]) : Wide(d[i])) : Wide(-d[static_cast<std::size_t>(j)]);
        }
    WideLdlt ldlt(lower);
    ASSERT_TRUE(ldlt.factorize(values));
    double log_det = 0.0;
    for (Eigen::Index k = 0; k < n; ++k) {
        EXPECT_DOUBLE_EQ(ldlt.pivot(k), d[static_cast<std::size_t>(k)]) << k;
        log_det += std::log(std::fabs(d[static_cast<std::size_t>(k)]));
    }
    EXPECT_NEAR(ldlt.log_abs_determinant(), log_det, 1e-13 * std::fabs(log_det));

    // A x = b for x = (1, 2, ..., n): b = L D L' x, with L' x = (x_i - x_(i+1)) = -1 but for the last.
    Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, 1.0, double(n));
    std::vector<Wide> b(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = i + 1 < n ? -1.0 : x[n - 1];  // (L' x)_i
        b[static_cast<std::size_t>(i)] += Wide::product(d[static_cast<std::size_t>(i)], u);
        if (i > 0) b[static_cast<std::size_t>(i)] += d[static_cast<std::size_t>(i - 1)];  // - d_(i-1) (L' x)_(i-1)
    }
    EXPECT_LT((ldlt.solve(b) - x).cwiseAbs().maxCoeff(), 1e-14 * n);

    ldlt.compute_selected_inverse();
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i; j < std::min(n, i + 2); ++j) {
            Wide expected;
            for (Eigen::Index k = j; k < n; ++k) expected += Wide(1.0) / Wide(d[static_cast<std::size_t>(k)]);
            const Eigen::Index at = ldlt.inverse_position(j, i);
            ASSERT_GE(at, 0);
            EXPECT_NEAR(ldlt.inverse_at(at).value(), expected.value(), 1e-15 * std::fabs(expected.value())) << i << ", " << j;
        }
    EXPECT_EQ(ldlt.inverse_position(n - 1, 0), -1);  // outside the factor's pattern
}

INSTANTIATE_TEST_SUITE_P(
    InferenceWide, WideFactorisation,
    ::testing::Values(KnownPivots{"Positive", {1.0, 0x1p-70, 1.0, 0x1p-90, 3.0, 0x1p-60}},
                      KnownPivots{"SaddlePoint", {1.0, -0x1p-70, 0.5, 0x1p-50, -1.0, -0x1p-95, 2.0}},
                      KnownPivots{"AlternatingScales", {0x1p40, 0x1p-40, 0x1p40, 0x1p-40}}),
    [](const ::testing::TestParamInfo<KnownPivots>& info) { return std::string(info.param.name); });

// The annual flow of the Nile at Aswan, 1871-1970, in 10^8 m^3.
const double kNile[] = {
    1120, 1160, 963, 1210, 1160, 1160, 813, 1230, 1370, 1140, 995, 935, 1110, 994, 1020, 960, 1180, 799, 958, 1140,
    1100, 1210, 1150, 1250, 1260, 1220, 1030, 1100, 774, 840, 874, 694, 940, 833, 701, 916, 692, 1020, 1050, 969,
    831, 726, 456, 824, 702, 1120, 1100, 832, 764, 821, 768, 845, 864, 862, 698, 845, 744, 796, 1040, 759,
    781, 865, 845, 944, 984, 897, 822, 1010, 771, 676, 649, 846, 812, 742, 801, 1040, 860, 874, 848, 890,
    744, 749, 838, 1050, 918, 986, 797, 923, 975, 815, 1020, 906, 901, 1170, 912, 746, 919, 718, 714, 740};

// y = mu + f + noise: the flow x 3000, a flat intercept and a sum-to-zero rw2 over the years.
Problem nile_problem() { return series_problem(3000 * Eigen::Map<const Eigen::VectorXd>(kNile, 100), BlockModel::Rw2); }

// Around the mode of log p(theta | y), where the walk's precision is some e^36 times the noise's
// (a grid of +-1 in each theta): log p(y | theta) is finite everywhere, and started from the mode
// of the theta before (as the search starts each evaluation) it is the value started afresh, to
// far below what the search resolves (its differences over 1e-3 to its gradient tolerance 1e-5).
TEST(InferenceWide, AWarmStartGivesTheFreshValueWhereDoublePrecisionLosesTheNoise) {
    const Problem problem = nile_problem();
    const Eigen::Vector2d mode(-26.02115192, 9.9034874);
    LaplaceModel warm(problem);
    for (int a = -4; a <= 4; ++a)
        for (int c = -4; c <= 4; ++c) {
            const Eigen::VectorXd theta = mode + 0.25 * Eigen::Vector2d(a, c);
            LaplaceModel fresh(problem);
            const double expected = fresh.evaluate(theta);
            ASSERT_TRUE(std::isfinite(expected)) << theta.transpose();
            EXPECT_NEAR(warm.evaluate(theta), expected, 1e-9) << theta.transpose();
            EXPECT_LT(warm.log_likelihood_rounding(), 1e-9);
        }
}

// Away from the mode the search allows its evaluations a larger rounding of log p(y | theta) (see
// LaplaceModel::set_rounding_allowance). With the walk's precision e^24 and e^30 times the noise's,
// double precision's estimate of its rounding is some 2e-4: without an allowance, or with one
// below that, the posterior precision is factorised in double-double; with one above it, in double,
// and log p(y | theta) is then the double-double value to within that estimate, which says so.
TEST(InferenceWide, AnAllowanceAboveDoublePrecisionsRoundingKeepsDouble) {
    const Problem problem = nile_problem();
    for (const Eigen::Vector2d theta : {Eigen::Vector2d(-20, 9.9), Eigen::Vector2d(-26, 4)}) {
        LaplaceModel exact(problem);
        const double expected = exact.evaluate(theta);
        ASSERT_TRUE(exact.double_double()) << theta.transpose();
        ASSERT_LT(exact.evaluation_rounding(), 1e-12);
        for (const double allowance : {1e-5, 1e-3}) {
            LaplaceModel model(problem);
            model.set_rounding_allowance(allowance);
            const double value = model.evaluate(theta);
            const bool coarse = allowance > 1e-4;
            EXPECT_EQ(model.double_double(), !coarse) << theta.transpose() << ", allowance " << allowance;
            EXPECT_LE(model.evaluation_rounding(), allowance);
            if (coarse) EXPECT_GT(model.evaluation_rounding(), 1e-5);
            EXPECT_NEAR(value, expected, std::max(model.evaluation_rounding(), 1e-12)) << theta.transpose();
        }
    }
}

}  // namespace
