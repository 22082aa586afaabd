/*
 * Checks scans that return the first offending values of a vector, in order and up to a limit.
 * Each rule is tried on short vectors that name its edge cases, and long vectors place offenders
 * far apart to exercise the block-wise search. A randomised test then compares most of the scans
 * with a plain loop. Results are compared through one helper, because NaN and signed zeros matter
 * here.
 */
#include "velmor/core/safety/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace s = velmor::safety;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Element-wise comparison that treats NaN as equal to NaN and keeps the sign of zero.
void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
    // A size mismatch leaves this helper at once, so the loop never reads past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        } else {
            EXPECT_EQ(got[i], want[i]) << "at " << i;
            // -0.0 == 0.0 holds, so the equality above cannot tell them apart.
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "at " << i;
        }
    }
}

// A long clean vector with offenders planted far apart, across block boundaries.
std::vector<double> planted(std::size_t n, std::initializer_list<std::pair<std::size_t, double>> at) {
    // The filler 1.0 is finite, positive and whole, so only the planted values can be reported.
    std::vector<double> x(n, 1.0);
    for (auto [i, v] : at) x[i] = v;
    return x;
}

TEST(SafetyScan, FirstOffendersInOrderAcrossBlocks) {
    auto x = planted(100000, {{7, nan}, {511, inf}, {512, -inf}, {4096, nan}, {70000, inf}, {99999, -inf}});
    // Six offenders are planted but the default limit is five, so the last -inf is missing.
    // Indices 511 and 512 lie on either side of a multiple of 512.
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
    // The bound leaves room for rounding: 1 + 1e-13 passes and 1 + 2e-12 does not. NaN is reported
    // under below.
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
    // Each value lands in one list at most: -2.5 is neither positive nor whole but is reported
    // only as non-positive. NaN and +inf go to the other list. 4503599627370497 is 2^52 + 1, a
    // whole number that a double holds exactly.
    expect_values(r.non_positive, {0.0, -1.0, -inf, -2.5});
    expect_values(r.non_integer, {2.5, nan, inf});
    auto halves = s::trials(std::vector<double>(6, 0.5));
    expect_values(halves.non_positive, {});
    expect_values(halves.non_integer, {0.5, 0.5, 0.5, 0.5, 0.5});
}

struct SupportCase {
    const char* name;
    // The initialisers read as lower end, upper end, lower end open, upper end open, whole numbers
    // only, infinities ignored.
    s::Support support;
    std::vector<double> values;
    std::vector<double> offenders;
};

class SupportTable : public ::testing::TestWithParam<SupportCase> {};

TEST_P(SupportTable, FindsValuesOutsideTheSupport) {
    const auto& c = GetParam();
    // NaN is not an offender for any support in the table. Infinity is one even when the upper end
    // is infinite, unless the support ignores infinities.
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

// The block tests are supersets written on bits; compare every scan with a plain element-wise
// reference on long vectors whose rare special values land anywhere in a block.
TEST(SafetyScan, BlockTestsMissNoOffender) {
    // The fixed seed makes each run draw the same vectors, so a failure can be repeated.
    std::mt19937_64 gen(7);
    const std::vector<double> specials{0.0, -0.0, nan, -nan, inf, -inf, 2.5, -3.0, 1e-310, 4503599627370497.0,
                                       9007199254740993.0, 1e300, 0.5, 1.0 + 1e-15};
    auto reference = [](const std::vector<double>& x, std::function<bool(double)> bad, std::size_t limit) {
        std::vector<double> out;
        for (double v : x) {
            // The limit is tested before the value, so the list never grows past it.
            if (out.size() == limit) break;
            if (bad(v)) out.push_back(v);
        }
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<double> x(3000);
        // Whole numbers from 1 to 50 pass every scan below, so only the planted specials can be
        // offenders.
        for (auto& v : x) v = static_cast<double>(1 + gen() % 50);
        const std::size_t planted = gen() % 4;
        for (std::size_t k = 0; k < planted; ++k) x[gen() % x.size()] = specials[gen() % specials.size()];
        const std::size_t limit = 1 + gen() % 5;

        expect_values(s::nonfinite(x, limit), reference(x, [](double v) { return !std::isfinite(v); }, limit));
        expect_values(s::infinite(x, limit), reference(x, [](double v) { return std::isinf(v); }, limit));
        expect_values(s::not_finite_positive(x, limit),
                      reference(x, [](double v) { return !(v > 0.0 && std::isfinite(v)); }, limit));
        // At most three specials are planted, so a limit of 100 is never reached and both lists
        // are complete.
        auto t = s::trials(x, 100);
        expect_values(t.non_positive, reference(x, [](double v) { return v <= 0.0; }, 100));
        expect_values(t.non_integer, reference(x, [](double v) {
            // Negating v <= 0 instead of writing v > 0 lets NaN through to this list.
            return !(v <= 0.0) && (!std::isfinite(v) || v != std::floor(v));
        }, 100));
    }
}

TEST(SafetyScan, PairedBoundComparesPositionByPosition) {
    std::vector<double> y{1, 5, 3, nan, 2};
    std::vector<double> n{1, 4, 3, 2, nan};
    // Only 5 > 4 is reported. Equal values pass, and a NaN on either side makes the comparison
    // false.
    expect_values(s::above_paired(y, n), {5});
    EXPECT_THROW(s::above_paired(y, std::vector<double>{1.0}), std::invalid_argument);
}

}  // namespace
