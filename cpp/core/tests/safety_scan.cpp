#include "velmor/core/safety/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace s = velmor::safety;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Element-wise comparison that treats NaN as equal to NaN and keeps the sign of zero.
void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        } else {
            EXPECT_EQ(got[i], want[i]) << "at " << i;
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "at " << i;
        }
    }
}

// A long clean vector with offenders planted far apart, across block boundaries.
std::vector<double> planted(std::size_t n, std::initializer_list<std::pair<std::size_t, double>> at) {
    std::vector<double> x(n, 1.0);
    for (auto [i, v] : at) x[i] = v;
    return x;
}

TEST(SafetyScan, FirstOffendersInOrderAcrossBlocks) {
    auto x = planted(100000, {{7, nan}, {511, inf}, {512, -inf}, {4096, nan}, {70000, inf}, {99999, -inf}});
    expect_values(s::nonfinite(x), {nan, inf, -inf, nan, inf});
    expect_values(s::nonfinite(x, 2), {nan, inf});
    expect_values(s::nonfinite(x, 0), {});
    expect_values(s::infinite(x), {inf, -inf, inf, -inf});
    expect_values(s::nonfinite(std::vector<double>{}), {});
}

TEST(SafetyScan, PositivityRefusesZeroNegativesNanAndInfinities) {
    std::vector<double> x{2.0, 0.0, -0.0, 1e-300, -1.0, nan, inf, -inf, 3.0};
    expect_values(s::not_finite_positive(x, 10), {0.0, -0.0, -1.0, nan, inf, -inf});
    expect_values(s::not_finite_positive(std::vector<double>{1e-300, 5.0, 1e300}), {});
}

TEST(SafetyScan, BoundsCollectBothRulesAndStopWhenBelowIsFull) {
    std::vector<double> x{0.0, 1.5, -0.5, nan, 1.0000000000001, 1.000000000002, inf};
    auto r = s::nonnegative_with_upper(x, 1.0 + 1e-12, false);
    expect_values(r.below, {-0.5, nan});
    expect_values(r.above, {1.5, 1.000000000002, inf});
    // Refusing infinity moves +inf to the lower rule.
    r = s::nonnegative_with_upper(x, inf, true);
    expect_values(r.below, {-0.5, nan, inf});
    expect_values(r.above, {});
    // Once five values are below, the scan stops: later values are not examined.
    auto many = planted(2000, {{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}, {1500, 7.0}});
    r = s::nonnegative_with_upper(many, 2.0, false);
    expect_values(r.below, {-1, -2, -3, -4, -5});
    expect_values(r.above, {});
}

TEST(SafetyScan, TrialsSeparatePositivityFromWholeness) {
    std::vector<double> x{3.0, 0.0, 2.5, -1.0, nan, inf, -inf, 1e17, 4503599627370497.0, -2.5};
    auto r = s::trials(x, 10);
    expect_values(r.non_positive, {0.0, -1.0, -inf, -2.5});
    expect_values(r.non_integer, {2.5, nan, inf});
    auto halves = s::trials(std::vector<double>(6, 0.5));
    expect_values(halves.non_positive, {});
    expect_values(halves.non_integer, {0.5, 0.5, 0.5, 0.5, 0.5});
}

struct SupportCase {
    const char* name;
    s::Support support;
    std::vector<double> values;
    std::vector<double> offenders;
};

class SupportTable : public ::testing::TestWithParam<SupportCase> {};

TEST_P(SupportTable, FindsValuesOutsideTheSupport) {
    const auto& c = GetParam();
    expect_values(s::outside_support(c.values, c.support, 10), c.offenders);
}

INSTANTIATE_TEST_SUITE_P(
    Supports, SupportTable,
    ::testing::Values(
        SupportCase{"counts", {0.0, inf, false, false, true, false}, {0, 3, nan, 1.5, -1, inf, 1e300}, {1.5, -1, inf}},
        SupportCase{"open_unit", {0.0, 1.0, true, true, false, false}, {0.5, 0.0, 1.0, nan, 1e-9, -inf}, {0.0, 1.0, -inf}},
        SupportCase{"positive", {0.0, inf, true, false, false, false}, {1e-300, 0.0, -0.0, 2.0}, {0.0, -0.0}},
        SupportCase{"real_line", {}, {-1e308, 0.0, nan, inf, -inf}, {inf, -inf}},
        SupportCase{"binary_ignoring_infinite", {0.0, 1.0, false, false, true, true}, {0, 1, inf, nan, 2, 0.5}, {2, 0.5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafetyScan, PairedBoundComparesPositionByPosition) {
    std::vector<double> y{1, 5, 3, nan, 2};
    std::vector<double> n{1, 4, 3, 2, nan};
    expect_values(s::above_paired(y, n), {5});
    EXPECT_THROW(s::above_paired(y, std::vector<double>{1.0}), std::invalid_argument);
}

}  // namespace
