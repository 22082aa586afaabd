#include "velmor/core/random/index.hpp"

#include "velmor/core/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vr = velmor::random;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using I = std::vector<std::int64_t>;
using D = std::vector<double>;

TEST(RandomIndex, CovariateValuesAreSortedAndDeduplicated) {
    const D x{2.0, 1.0, 2.0, 0.5};
    auto r = vr::index_covariate(x);
    EXPECT_EQ(r.locations, (D{0.5, 1.0, 2.0}));
    EXPECT_EQ(r.positions, (I{2, 1, 2, 0}));
    EXPECT_TRUE(vr::index_covariate(D{}).locations.empty());
}

struct ValuesCase {
    const char* name;
    D values;
    std::optional<D> ids;
    std::size_t rows;
    D locations;
    I positions;
};

class RandomValues : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(RandomValues, NearestValueWithinTolerance) {
    const auto& c = GetParam();
    std::optional<std::span<const double>> ids;
    if (c.ids) ids = std::span<const double>(*c.ids);
    auto r = vr::index_values(c.values, ids, c.rows);
    EXPECT_EQ(r.locations, c.locations);
    EXPECT_EQ(r.positions, c.positions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RandomValues,
    ::testing::Values(
        ValuesCase{"tie_keeps_upper_and_misses", {3, 1, 2, 2}, D{2.0, 2.5}, 2, {1, 2, 3}, {1, -1}},
        ValuesCase{"just_below_and_above_largest", {1, 2, 3}, D{3.0 - 1e-11, 3.0 + 1e-11, kNaN}, 3, {1, 2, 3},
                   {2, -1, -1}},
        ValuesCase{"no_ids_first_rows", {5, 6}, std::nullopt, 4, {5, 6}, {0, 1, -1, -1}},
        ValuesCase{"no_ids_fewer_rows", {5, 6}, std::nullopt, 1, {5, 6}, {0}},
        ValuesCase{"no_finite_values", {kNaN, INFINITY}, D{1.0, 2.0}, 2, {}, {-1, -1}}),
    [](const auto& info) { return info.param.name; });

vr::ValueIndex<std::int64_t> ids_index(const D& ids) {
    vr::ValueIndex<std::int64_t> r;
    EXPECT_FALSE(vr::index_ids(ids, r));
    return r;
}

TEST(RandomIndex, IdsAreRoundedTiesToEven) {
    auto r = ids_index(D{3.0, 1.0, 3.0, 2.5, kNaN, 0.5});
    EXPECT_EQ(r.locations, (I{0, 1, 2, 3}));
    EXPECT_EQ(r.positions, (I{3, 1, 3, 2, -1, 0}));
    EXPECT_TRUE(ids_index(D{kNaN, kNaN}).locations.empty());
}

// Distinct ids that round to one whole number are found by the first rows that carry them;
// whole ids, and fractions that round apart, are not.
TEST(RandomIndex, IdsThatRoundTogetherAreFound) {
    struct Case {
        D ids;
        std::optional<vr::MergedIds> merged;
    };
    const Case cases[] = {
        {{1.5, 1.5, 2.5, 2.5, 3, 3}, vr::MergedIds{0, 2, 1.5, 2.5, 2}},
        {{kNaN, 4, 1.2, 7, 0.8, 1.2}, vr::MergedIds{2, 4, 1.2, 0.8, 1}},
        {{-0.0, 0.0, 3, 1, 3, kNaN}, std::nullopt},   // -0 and 0 are one id
        {{1.4, 2.6, 0.5, 1.4}, std::nullopt},         // 1, 3 and 0: apart
        {{3, 0.1 * 3 * 10, 2, 0.2 * 10}, std::nullopt},  // whole up to the rounding error of a product
        {{1.0, 1.0 + 1e-15}, vr::MergedIds{0, 1, 1.0, 1.0 + 1e-15, 1}},  // five ulps: beyond rounding error
        // Distinct ids far beyond rounding error, shifted to timestamps of about 1e9 seconds.
        {{1e9 + 1.5, 1e9 + 2.5, 1e9 + 3}, vr::MergedIds{0, 1, 1e9 + 1.5, 1e9 + 2.5, 1000000002}},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = vr::merged_ids(c.ids, ids_index(c.ids));
        ASSERT_EQ(got.has_value(), c.merged.has_value());
        if (!got) continue;
        EXPECT_EQ(got->first_row, c.merged->first_row);
        EXPECT_EQ(got->second_row, c.merged->second_row);
        EXPECT_EQ(got->first, c.merged->first);
        EXPECT_EQ(got->second, c.merged->second);
        EXPECT_EQ(got->whole, c.merged->whole);
    }
    EXPECT_THROW(vr::merged_ids(D{1.0}, ids_index(D{1.0, 2.0})), velmor::Error);
}

// `x` moved by `steps` ulps (towards +inf for steps > 0).
double ulps_away(double x, int steps) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (int k = 0; k < std::abs(steps); ++k) x = std::nextafter(x, steps > 0 ? kInf : -kInf);
    return x;
}

// An id is its whole number up to 4 * 2^-52 * max(1, |whole|), at every magnitude: the last ulp
// step inside that distance (counted from the spacing of doubles there) is one id with the whole
// number, the next step is a distinct id that rounding would merge with it. Below a power of
// two the spacing halves, so the steps down are counted on their own.
TEST(RandomIndex, WholeIdsUpToAFewUlpsAtEveryMagnitude) {
    for (double whole : {1.0, 3.0, 1e6, 1e9, 1.7e9, 1099511627776.0 /* 2^40 */, -1e9}) {
        const double tolerance = 4 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(whole));
        for (int direction : {+1, -1}) {
            const double spacing = std::fabs(ulps_away(whole, direction) - whole);
            const int inside = static_cast<int>(std::floor(tolerance / spacing));
            ASSERT_GE(inside, 3);
            const double near = ulps_away(whole, direction * inside);
            const double beyond = ulps_away(whole, direction * (inside + 1));
            EXPECT_LE(std::fabs(near - whole), tolerance);
            EXPECT_GT(std::fabs(beyond - whole), tolerance);
            const D one{whole, near, near, whole};
            EXPECT_FALSE(vr::merged_ids(one, ids_index(one))) << whole << " " << direction;
            const D two{whole, beyond};
            const auto merged = vr::merged_ids(two, ids_index(two));
            ASSERT_TRUE(merged) << whole << " " << direction;
            EXPECT_EQ(merged->whole, static_cast<std::int64_t>(whole));
            EXPECT_EQ(merged->second, beyond);
        }
    }
}

// Ids whose rounding merges them are whole numbers up to rounding when every id lies within
// terms * 2^-52 * max(1, |whole|) of its whole number, terms the number of ids: the last ulp step
// inside that distance is, the next step is not, at every magnitude. The other ids are whole
// numbers written exactly (199 of them above `whole`).
TEST(RandomIndex, IdsWholeUpToRoundingAtEveryMagnitude) {
    constexpr std::size_t kTerms = 200;
    for (double whole : {1.0, 3.0, 1e6, 1.7e9, 1099511627776.0 /* 2^40 */, -1e9}) {
        const double bound = double(kTerms) * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(whole));
        EXPECT_EQ(vr::rounding_bound(static_cast<std::int64_t>(whole), kTerms), bound);
        for (int direction : {+1, -1}) {
            const double spacing = std::fabs(ulps_away(whole, direction) - whole);
            const int inside = static_cast<int>(std::floor(bound / spacing));
            const double near = ulps_away(whole, direction * inside);
            const double beyond = ulps_away(whole, direction * (inside + 1));
            ASSERT_LE(std::fabs(near - whole), bound);
            ASSERT_GT(std::fabs(beyond - whole), bound);
            D ids;
            for (std::size_t k = 0; k + 1 < kTerms; ++k) ids.push_back(whole + double(k));
            for (double id : {near, beyond}) {
                D all = ids;
                all.push_back(id);
                ASSERT_TRUE(vr::merged_ids(all, ids_index(all))) << whole;  // refused either way
                EXPECT_EQ(vr::whole_up_to_rounding(all), id == near) << whole << " " << direction;
            }
        }
    }
}

TEST(RandomIndex, TimesBuiltByRepeatedAdditionAreWholeUpToRounding) {
    D ids;
    double total = 0.0;
    for (int k = 1; k <= 60; ++k) {
        total += 0.1;
        ids.push_back(total * 10);  // np.cumsum(np.full(60, 0.1)) * 10
    }
    for (int k = 1; k <= 60; ++k) ids.push_back(k);
    ASSERT_TRUE(vr::merged_ids(ids, ids_index(ids)));
    EXPECT_TRUE(vr::whole_up_to_rounding(ids));
    ids.push_back(2.5);  // a fractional id among them: ids that really differ
    EXPECT_FALSE(vr::whole_up_to_rounding(ids));
    EXPECT_FALSE(vr::whole_up_to_rounding(D{1.5, 2.5, 3}));
    EXPECT_TRUE(vr::whole_up_to_rounding(D{kNaN, 1, 2}));
}

// Beyond 2^53 neighbouring integers share one double: such an id is reported, not indexed.
TEST(RandomIndex, IdsBeyondExactIntegersAreReported) {
    const double limit = 9007199254740992.0;
    EXPECT_EQ(ids_index(D{-limit, limit}).locations, (I{-9007199254740992LL, 9007199254740992LL}));
    vr::ValueIndex<std::int64_t> r;
    auto p = vr::index_ids(D{1.0, kNaN, 2 * limit, -2 * limit}, r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->row, 2u);
    EXPECT_EQ(p->value, 2 * limit);
    EXPECT_TRUE(r.locations.empty() && r.positions.empty());
    std::vector<std::int64_t> out;
    ASSERT_TRUE(vr::round_numbers(D{1.0, 2 * limit}, std::nullopt, out));
}

TEST(RandomIndex, ReplicateNumbersAreCheckedBeforeUse) {
    std::vector<std::int64_t> out;
    EXPECT_FALSE(vr::round_numbers(D{1.4, 2.6}, std::nullopt, out));
    EXPECT_EQ(out, (I{1, 3}));
    struct Bad {
        D numbers;
        std::optional<std::int64_t> largest;
        std::size_t row;
    };
    for (const Bad& b : {Bad{{1, kNaN}, std::nullopt, 1}, Bad{{0.4, 1}, std::nullopt, 0}, Bad{{1, 2, 3}, 2, 2}}) {
        auto p = vr::round_numbers(b.numbers, b.largest, out);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->row, b.row);
    }
}

TEST(RandomIndex, BlocksAreLaidOutReplicateByReplicateThenGroup) {
    I pos{4, 3, -1, 0};
    const I rep{2, 2, 2, 1}, grp{3, 1, 3, 1};
    vr::shift_into_blocks(pos, rep, grp, 10, 3);
    EXPECT_EQ(pos, (I{54, 33, -1, 0}));
    I only_rep{3};
    vr::shift_into_blocks(only_rep, I{2}, {}, 10, 1);
    EXPECT_EQ(only_rep, (I{13}));
}

}  // namespace

namespace {

// Many rows over few distinct values, -0.0 among them: the same answer as sorting everything.
TEST(RandomIndex, HashedDistinctValuesAgreeWithSorting) {
    std::vector<double> ids(100000);
    std::uint64_t state = 12345;
    for (double& v : ids) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<double>(static_cast<int>((state >> 33) % 3001) - 1500) / 4.0;
    }
    ids[7] = -0.0;
    ids[8] = 0.0;
    auto by_hash = vr::index_covariate(ids);
    std::vector<double> sorted(ids);
    for (double& v : sorted) v = v == 0.0 ? 0.0 : v;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    ASSERT_EQ(by_hash.locations, sorted);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(by_hash.positions[i], std::lower_bound(sorted.begin(), sorted.end(), ids[i]) - sorted.begin());
    EXPECT_EQ(by_hash.positions[7], by_hash.positions[8]);

    auto rounded = ids_index(ids);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(rounded.locations[static_cast<std::size_t>(rounded.positions[i])],
                  static_cast<std::int64_t>(std::nearbyint(ids[i])));
}

}  // namespace
