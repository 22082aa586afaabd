/*
 * Checks how counts stored as doubles become integers. A size record of five values is repaired,
 * truncated and limited to 2147483647; a single element count is truncated and classified by
 * status; and the sizes n, Ntotal and nrep determine how many leading and trailing predictor names
 * there are. Refusals come back as a status or an empty result, not as an exception.
 */
#include "velmor/core/summaries/counts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace velmor::summaries;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the order of the input values, so a decoded record can be compared with them position by
// position.
std::vector<std::int64_t> fields(const SizeRecord& r) { return {r.n, r.N, r.Ntotal, r.ngroup, r.nrep}; }

TEST(SizeRecord, RepairsAndTruncates) {
    struct Case {
        std::vector<double> values;
        std::vector<std::int64_t> record;
    };
    // A value that is missing, zero or negative is replaced: N takes n, Ntotal takes N, and ngroup
    // and nrep become 1. In {3, 0.5, 0, 0.25, 1} the 0.5 is above zero, so it is not replaced and
    // truncates to 0. The limit also applies after truncation: 2147483647.5 passes.
    const Case cases[] = {
        {{10, 0, 0, 0, 0}, {10, 10, 10, 1, 1}},
        {{10, 20, kNaN, 2, 3}, {10, 20, 20, 2, 3}},  // a missing Ntotal takes N, not n
        {{10, kNaN, kNaN, kNaN, kNaN}, {10, 10, 10, 1, 1}},
        {{10, -1, -5, -2, -7}, {10, 10, 10, 1, 1}},
        {{0, 0, 0, 0, 0}, {0, 0, 0, 1, 1}},
        {{7.9, 8.5, 9.99, 1.5, 2.7}, {7, 8, 9, 1, 2}},
        {{3, 0.5, 0, 0.25, 1}, {3, 0, 0, 0, 1}},  // tests look at the value before truncation
        {{10, -kInf, -kInf, -kInf, -kInf}, {10, 10, 10, 1, 1}},
        {{2147483647, 2147483647, 2147483647.5, 1, 1}, {2147483647, 2147483647, 2147483647, 1, 1}},
    };
    for (const auto& c : cases) {
        const auto out = decode_size_record(c.values);
        ASSERT_EQ(out.status, SizeStatus::Ok) << c.values[0];
        EXPECT_EQ(fields(out.record), c.record) << c.values[0] << " " << c.values[1];
    }
}

TEST(SizeRecord, OtherLengthsAreNoRecord) {
    // A sixth value makes the record absent just as a missing fifth does; nothing is cut to fit.
    for (std::size_t n : {0u, 1u, 4u, 6u}) {
        const std::vector<double> v(n, 3.0);
        const auto out = decode_size_record(v);
        EXPECT_EQ(out.status, SizeStatus::Absent);
        EXPECT_EQ(fields(out.record), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    }
}

TEST(SizeRecord, RefusesAnUnusableLengthAndImpossibleCounts) {
    // The sign is tested before truncation, so -0.5 is refused here, although check_count turns
    // the same value into 0.
    for (double n : {-1.0, -0.5, kNaN, -kInf}) {
        EXPECT_EQ(decode_size_record(std::vector<double>{n, 5, 5, 1, 1}).status, SizeStatus::InvalidLength) << n;
    }
    struct Case {
        std::vector<double> values;
        int field;
        double value;
    };
    // The field is the position in the record, from 0 for n to 4 for nrep, and the value is
    // reported as it was given. Positive infinity in n belongs here and not to InvalidLength.
    const Case cases[] = {
        {{kInf, 1, 1, 1, 1}, 0, kInf},
        {{10, 1e300, 1, 1, 1}, 1, 1e300},
        {{10, 0, 2147483648.0, 1, 1}, 2, 2147483648.0},
        {{3e9, 0, 0, 1, 1}, 0, 3e9},  // a repaired N inherits n's value: n is named first
        {{10, 1, 1, 1, kInf}, 4, kInf},
    };
    for (const auto& c : cases) {
        const auto out = decode_size_record(c.values);
        EXPECT_EQ(out.status, SizeStatus::BeyondLimit);
        EXPECT_EQ(out.field, c.field);
        EXPECT_EQ(out.value, c.value);
    }
}

TEST(ElementCount, TruncatesAndChecksAgainstTheBlock) {
    struct Case {
        double value;
        CountStatus status;
        std::int64_t count;
    };
    // A negative count is reported with its truncated value, -3, while the other refusals leave 0.
    const Case cases[] = {
        {12, CountStatus::Ok, 12},
        {3.9, CountStatus::Ok, 3},
        {1e3, CountStatus::Ok, 1000},
        {-0.5, CountStatus::Ok, 0},
        {-3, CountStatus::Negative, -3},
        {kNaN, CountStatus::NotFinite, 0},
        {-kInf, CountStatus::NotFinite, 0},
        {2147483647, CountStatus::Ok, 2147483647},
        {2147483648.0, CountStatus::BeyondLimit, 0},
        {1e300, CountStatus::BeyondLimit, 0},
    };
    for (const auto& c : cases) {
        const auto out = check_count(c.value);
        EXPECT_EQ(out.status, c.status) << c.value;
        EXPECT_EQ(out.count, c.count) << c.value;
    }
}

TEST(PredictorNames, LayoutFromTheSizeRecord) {
    struct Case {
        std::int64_t n, Ntotal, nrep;
        bool two_part;
        std::int64_t leading, trailing;
    };
    // Two parts arise with nrep 2: Ntotal - n leading names and n trailing ones, each at least
    // zero. For n = -3 and Ntotal = 5 that is 5 + 3 = 8 leading and none trailing.
    const Case cases[] = {
        {4, 4, 1, false, 0, 4},
        {3, 5, 2, true, 2, 3},
        {3, 2, 2, true, 0, 3},  // Ntotal - n below zero: no leading names
        {0, 0, 0, false, 0, 0},
        {-3, 5, 2, true, 8, 0},
        {2147483647, 2147483647, 2, true, 0, 2147483647},
    };
    for (const auto& c : cases) {
        const auto names = predictor_names(c.n, c.Ntotal, c.nrep);
        ASSERT_TRUE(names);
        EXPECT_EQ(names->two_part, c.two_part);
        EXPECT_EQ(names->leading, c.leading);
        EXPECT_EQ(names->trailing, c.trailing);
    }
    EXPECT_FALSE(predictor_names(1, std::int64_t{1} << 40, 1));
    // Both inputs may look harmless against an upper limit, but the difference 1 + 2^40 is too
    // large.
    EXPECT_FALSE(predictor_names(-(std::int64_t{1} << 40), 1, 2));
}

}  // namespace
