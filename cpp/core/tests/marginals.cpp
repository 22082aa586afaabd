/*
 * Checks tabulated one-dimensional densities against closed forms. The helpers build a normal and
 * a gamma table, the exact values to compare with, and the text of a refused table's error. The
 * first tests cover the spline and the cleaning of raw rows, and the next ones the normalised
 * marginal built from a table: moments, quantiles, intervals and expectations. The last ones push
 * a marginal through a monotone function, using a supplied or a differenced derivative. The tests
 * share no state, so they can run in any order.
 */
#include "velmor/core/marginals/marginal.hpp"
#include "velmor/core/marginals/transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace vm = velmor::marginals;

namespace {

// A normal density (times 3, the tables need not be normalised) at n even points over
// mean +- 6 sd.
vm::Table normal_table(double mean, double sd, int n = 61) {
    vm::Table t;
    for (int i = 0; i < n; ++i) {
        // With the default 61 points the step is 0.2 sd and i = 30 lands on the mean itself. n
        // must be at least 2, as n = 1 divides zero by zero.
        const double x = mean + sd * (-6.0 + 12.0 * i / (n - 1));
        const double z = (x - mean) / sd;
        t.x.push_back(x);
        t.y.push_back(3 * std::exp(-0.5 * z * z));
    }
    return t;
}

// The complementary error function keeps its relative precision in the lower tail, where 1 + erf
// would cancel.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// Gamma(shape 5, rate 1) at 0.25, 0.5, ..., 30: mode 4.
vm::Table gamma_table() {
    vm::Table t;
    for (int i = 1; i <= 120; ++i) {
        const double x = 0.25 * i;
        t.x.push_back(x);
        // 24 is 4!, which normalises the density over (0, inf). The table covers only [0.25, 30],
        // so the tests compare with the truncated law.
        t.y.push_back(x * x * x * x * std::exp(-x) / 24);
    }
    return t;
}

// P(X <= x) for X ~ Gamma(k, 1), k a whole number: 1 - e^-x sum_{j<k} x^j / j!.
double gamma_cdf(int k, double x) {
    double term = 1, sum = 0;
    // The comma order matters: sum takes x^j / j! before term moves on to j + 1. For k = 2, x = 3
    // it adds 1 and then 3.
    for (int j = 0; j < k; ++j) sum += term, term *= x / (j + 1);
    return 1 - std::exp(-x) * sum;
}

// The same for Gamma(5, 1) restricted to the table's range [0.25, 30]; E X^r over that range
// is Gamma(5 + r) / Gamma(5) times the Gamma(5 + r, 1) mass of the range over the Gamma(5, 1) one.
double truncated_cdf(double x) { return (gamma_cdf(5, x) - gamma_cdf(5, 0.25)) / (gamma_cdf(5, 30) - gamma_cdf(5, 0.25)); }
// The caller passes factor = Gamma(5 + r) / Gamma(5): 5 for r = 1, and 5 x 6 = 30 for r = 2.
double truncated_moment(int r, double factor) {
    return factor * (gamma_cdf(5 + r, 30) - gamma_cdf(5 + r, 0.25)) / (gamma_cdf(5, 30) - gamma_cdf(5, 0.25));
}

// An empty result means that the table was accepted. Any exception other than TableError escapes
// and fails the calling test.
std::string clean_error(std::vector<double> x, std::vector<double> y) {
    try {
        vm::clean_table(x, y);
    } catch (const vm::TableError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CubicSpline, InterpolatesTheKnotsAndContinuesAsTheTangent) {
    const vm::CubicSpline s({0, 1, 3, 4, 4.5}, {1, 2, 0, 5, 3});
    EXPECT_DOUBLE_EQ(s(0), 1);
    EXPECT_DOUBLE_EQ(s(1), 2);
    EXPECT_DOUBLE_EQ(s(3), 0);
    EXPECT_DOUBLE_EQ(s(4), 5);
    EXPECT_DOUBLE_EQ(s(4.5), 3);
    // Beyond the last knot, 4.5, the value is 3 plus the distance 1.5 times the end slope. Below
    // the first knot the same rule runs backwards, and a straight line has second derivative 0.
    EXPECT_NEAR(s(6), 3 + 1.5 * s(4.5, 1), 1e-12);
    EXPECT_NEAR(s(-1), 1 - s(0, 1), 1e-12);
    EXPECT_EQ(s(-1, 2), 0);
    // S' is continuous at an inner knot.
    EXPECT_NEAR(s(1 - 1e-9, 1), s(1 + 1e-9, 1), 1e-6);
}

TEST(CubicSpline, ReproducesCubicsAndParabolas) {
    auto cubic = [](double t) { return 1 - 2 * t + 0.5 * t * t - 0.25 * t * t * t; };
    const std::vector<double> x{-2, -0.5, 0, 1.5, 2, 3.5};
    std::vector<double> f;
    for (double t : x) f.push_back(cubic(t));
    const vm::CubicSpline s(x, f);
    for (double t : {-1.7, -0.2, 0.9, 1.8, 3.0}) {
        EXPECT_NEAR(s(t), cubic(t), 1e-12) << t;
        EXPECT_NEAR(s(t, 1), -2 + t - 0.75 * t * t, 1e-11) << t;
        EXPECT_NEAR(s(t, 2), 1 - 1.5 * t, 1e-11) << t;
    }
    const vm::CubicSpline parabola({0, 1, 3}, {0, 1, 9});
    EXPECT_NEAR(parabola(2), 4, 1e-12);
    const vm::CubicSpline line({0, 2}, {1, 5});
    EXPECT_NEAR(line(0.5), 2, 1e-12);
}

TEST(CubicSpline, FindsTheStationaryPointOfASymmetricBump) {
    const vm::CubicSpline s({-2, -1, 1, 2}, {0, 3, 3, 0});
    const std::vector<double> roots = s.stationary_points(1);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_NEAR(roots[0], 0, 1e-12);
}

// The two rows at x = 1 merge into their mean density, (1 + 3) / 2 = 2, and the row at x = 0 goes
// because its density is 0.
TEST(CleanTable, SortsMergesAndDropsZeroDensities) {
    const vm::Table t = vm::clean_table(std::vector<double>{2, 0, 1, 1, 3}, std::vector<double>{4, 0, 1, 3, 5});
    EXPECT_EQ(t.x, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(t.y, (std::vector<double>{2, 4, 5}));
}

// Row 1 has a negative density, row 2 a NaN position and row 4 an infinite density, which leaves x
// = 0 and x = 2.
TEST(CleanTable, LenientCleaningDropsRowsThatStrictCleaningRefuses) {
    const double nan = std::nan("");
    const std::vector<double> x{0, 1, nan, 2, 3};
    const std::vector<double> y{1, -1, 1, 2, INFINITY};
    const vm::Table t = vm::clean_table(x, y, vm::Cleaning::Lenient);
    EXPECT_EQ(t.x, (std::vector<double>{0, 2}));
    EXPECT_EQ(t.y, (std::vector<double>{1, 2}));
}

TEST(CleanTable, RefusesTablesThatDescribeNoDensity) {
    const double nan = std::nan("");
    // Row numbers in the messages count from 0. Zero densities and repeated positions are no
    // errors in themselves; those tables fail because fewer than two points remain.
    const struct {
        std::vector<double> x, y;
        std::string message;
    } cases[] = {
        {{0, 1, 2}, {1, 1}, "marginal: x and y differ in length (3 and 2)"},
        {{0, nan, 2}, {1, 1, 1}, "marginal: x holds a non-finite value (nan) at row 1"},
        {{0, 1, 2}, {1, 1, -INFINITY}, "marginal: y holds a non-finite value (-inf) at row 2"},
        {{0, 1, 2}, {1, -0.5, 1}, "marginal: y holds a negative density (-0.5) at row 1"},
        {{0, 1, 2}, {0, 1, 0}, "marginal: needs at least 2 distinct points of positive density, got 1"},
        {{1, 1}, {1, 2}, "marginal: needs at least 2 distinct points of positive density, got 1"},
        {{}, {}, "marginal: needs at least 2 distinct points of positive density, got 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_error(c.x, c.y), c.message);
}

TEST(Marginal, NormalTableGivesTheNormalsMomentsAndQuantiles) {
    const vm::Marginal m(normal_table(1.5, 2.0));
    const vm::Moments mo = m.moments();
    EXPECT_NEAR(mo.mean, 1.5, 1e-6);
    EXPECT_NEAR(mo.sd, 2.0, 1e-5);
    // The table stops at 6 sd, where the missing tail mass is about 2e-9, so the untruncated
    // normal's values serve as the reference.
    EXPECT_NEAR(m.quantile(0.975), 1.5 + 2 * 1.959963984540054, 1e-4);
    EXPECT_NEAR(m.quantile(0.5), 1.5, 1e-9);
    EXPECT_NEAR(m.cdf(0.5), normal_cdf(-0.5), 1e-6);
    // The table's factor of 3 must have been divided out for this peak height, about 0.1995, to
    // hold.
    EXPECT_NEAR(m.density(1.5), 1 / (2 * std::sqrt(2 * std::numbers::pi)), 1e-5);
    EXPECT_NEAR(m.mode(), 1.5, 1e-9);
    // The ends are compared exactly: probabilities 0 and 1 give the table's range, and outside it
    // the distribution function is flat and the density zero.
    EXPECT_EQ(m.quantile(0), m.lower());
    EXPECT_EQ(m.quantile(1), m.upper());
    EXPECT_EQ(m.cdf(-100), 0);
    EXPECT_EQ(m.cdf(100), 1);
    EXPECT_EQ(m.log_density(100), -INFINITY);
    EXPECT_THROW(m.quantile(1.5), velmor::Error);
}

TEST(Marginal, QuantileInvertsTheDistributionFunction) {
    const vm::Marginal m(gamma_table());
    // The smallest p falls inside the table's first cell, so inversion is also tested right at the
    // lower end.
    for (double p : {1e-9, 0.001, 0.1, 0.5, 0.9, 0.999999}) EXPECT_NEAR(m.cdf(m.quantile(p)), p, 1e-12) << p;
}

TEST(Marginal, SkewedTableGivesItsModeAndMoments) {
    const vm::Marginal m(gamma_table());
    EXPECT_NEAR(m.mode(), 4.0, 1e-4);
    // Without truncation these would be 5 and 30, hence a variance of 30 - 25 = 5.
    const double mean = truncated_moment(1, 5), second = truncated_moment(2, 30);
    EXPECT_NEAR(m.moments().mean, mean, 1e-4);
    EXPECT_NEAR(m.moments().sd, std::sqrt(second - mean * mean), 1e-4);
    for (double x : {0.5, 2.0, 4.0, 10.0}) EXPECT_NEAR(m.cdf(x), truncated_cdf(x), 1e-4) << x;
}

TEST(Marginal, ShortestIntervalOfASymmetricDensityIsCentral) {
    const vm::Marginal m(normal_table(-1.0, 0.5));
    const vm::Interval i = m.shortest_interval(0.95);
    EXPECT_NEAR(i.low, -1.0 - 0.5 * 1.959963984540054, 1e-4);
    EXPECT_NEAR(i.high, -1.0 + 0.5 * 1.959963984540054, 1e-4);
    const vm::Interval all = m.shortest_interval(1.0);
    EXPECT_EQ(all.low, m.lower());
    EXPECT_EQ(all.high, m.upper());
    EXPECT_THROW(m.shortest_interval(0.0), velmor::Error);
}

// Sliding the interval to the right always trades higher density for lower, so the optimum sits on
// the boundary and not where the densities at both ends are equal. The upper end comes to about
// 0.693.
TEST(Marginal, ShortestIntervalOfADecreasingDensityStartsAtTheLowerEnd) {
    vm::Table t;
    for (int i = 0; i <= 100; ++i) t.x.push_back(0.1 * i), t.y.push_back(std::exp(-0.1 * i));
    const vm::Marginal m(t);
    const vm::Interval i = m.shortest_interval(0.5);
    EXPECT_NEAR(i.low, 0, 1e-9);
    // Truncated at 10: P(X <= q) = (1 - e^-q) / (1 - e^-10).
    EXPECT_NEAR(i.high, -std::log(1 - 0.5 * (1 - std::exp(-10.0))), 1e-5);
}

TEST(Marginal, WeightsIntegrateLinearFunctionsExactly) {
    const vm::Marginal m(gamma_table());
    std::vector<double> values;
    // Values are interleaved by grid point, the constant 1 and then t, matching the 2 functions
    // passed to expectation.
    for (double t : m.grid()) values.push_back(1.0), values.push_back(t);
    const std::vector<double> e = vm::expectation(m, values, 2);
    EXPECT_NEAR(e[0], 1.0, 1e-13);
    EXPECT_NEAR(e[1], m.moments().mean, 1e-13);
}

TEST(Transform, ExpOfANormalGivesTheLogNormalDensity) {
    const vm::Marginal m(normal_table(0.0, 0.25));
    const std::vector<double> x = vm::transform_points(m, 201, vm::Spacing::Quantile);
    std::vector<double> f, g, slope;
    // The derivative of exp is exp itself, so g and slope hold the same numbers.
    for (double t : x) f.push_back(m.density(t)), g.push_back(std::exp(t)), slope.push_back(std::exp(t));
    const vm::Table t = vm::transformed_table(x, f, g, slope);
    for (std::size_t i = 0; i < t.x.size(); i += 20) {
        const double y = t.x[i], z = std::log(y) / 0.25;
        const double lognormal = std::exp(-0.5 * z * z) / (y * 0.25 * std::sqrt(2 * std::numbers::pi));
        // Comparing the ratio makes the tolerance relative, so the tails count as much as the
        // peak.
        EXPECT_NEAR(t.y[i] / lognormal, 1.0, 1e-4) << y;
    }
}

TEST(Transform, DecreasingFunctionGivesAnIncreasingTable) {
    // This is g = 1/x with slope -1/x^2. Each density is f / |slope|, so x = 4 gives 1 / (1/16) =
    // 16 at y = 0.25, and the rows are reversed to keep positions increasing.
    const std::vector<double> x{1, 2, 4}, f{1, 1, 1}, g{1, 0.5, 0.25}, slope{-1, -0.25, -1.0 / 16};
    const vm::Table t = vm::transformed_table(x, f, g, slope);
    EXPECT_EQ(t.x, (std::vector<double>{0.25, 0.5, 1}));
    EXPECT_EQ(t.y, (std::vector<double>{16, 4, 1}));
}

TEST(Transform, RefusesFunctionsThatAreNotMonotoneOrFinite) {
    const std::vector<double> x{-1, 0, 1}, f{1, 1, 1};
    auto message = [&](std::vector<double> g, std::vector<double> slope) -> std::string {
        try {
            vm::transformed_table(x, f, g, slope);
        } catch (const vm::TransformError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message({1, 0, 1}, {-2, 0, 2}), "the transformation is not strictly monotone: its derivative is 0 at x = 0");
    // A sign change is reported at the first point with the new sign, here x = 1 after slopes of
    // -2 and -1.
    EXPECT_EQ(message({1, 0.5, 1}, {-2, -1, 2}), "the transformation is not strictly monotone: its derivative changes sign at x = 1");
    EXPECT_EQ(message({0, INFINITY, 2}, {1, 1, 1}), "the transformation gives a non-finite value (inf) at x = 0");
    EXPECT_EQ(message({0, 1, 2}, {1, std::nan(""), 1}), "the transformation has a non-finite derivative (nan) at x = 0");
}

TEST(Transform, DifferencePointsStayInsideTheRange) {
    const std::vector<double> x{0, 0.5, 1};
    // Steps are clipped to [0, 1], so the end points get one-sided differences.
    const vm::DifferencePoints at = vm::difference_points(x, 0.1, 0, 1);
    EXPECT_EQ(at.minus, (std::vector<double>{0, 0.4, 0.9}));
    EXPECT_EQ(at.plus, (std::vector<double>{0.1, 0.6, 1}));
    const std::vector<double> gp{0.01, 0.36, 1}, gm{0, 0.16, 0.81};
    const std::vector<double> q = vm::difference_quotients(at, gp, gm);
    // The samples are t^2, so the middle quotient is (0.36 - 0.16) / (0.6 - 0.4) = 1, the exact
    // derivative at 0.5.
    EXPECT_NEAR(q[1], 1.0, 1e-12);
}
