/*
 * Checks how survival records are prepared: raw event values become integer codes, codes decide
 * which time columns a record fills, strata values become numbered levels, and records are grouped
 * by subject. The codes 0 to 4 that code_events accepts are the ones fill_single_event gives a
 * column layout, and both write into buffers the caller has already sized. NaN means missing
 * throughout, but each function treats it in its own way. Stratum codes count from one, while
 * subject members are record indexes counted from zero.
 */
#include "velmor/core/surv/events.hpp"
#include "velmor/core/surv/strata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace velmor::surv;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SurvEvents, CodesTruncateTowardZeroAndFlagIntervals) {
    std::vector<double> raw = {1.7, -0.5, 4.99, kNaN, 0.0, 2.0};
    // The -9 prefill is no legal code, so an element that code_events failed to write would show
    // up in the comparison.
    std::vector<std::int64_t> codes(raw.size(), -9);
    EventCoding c = code_events(raw, codes);
    EXPECT_TRUE(c.valid);
    EXPECT_TRUE(c.had_missing);
    EXPECT_TRUE(c.any_interval);
    // Fractions are dropped before the range is judged, so -0.5 becomes 0 and 4.99 becomes 4. NaN
    // is coded 1 and reported through had_missing. Code 4 raises any_interval, since the second
    // input shows that 0, 1 and 2 do not.
    EXPECT_EQ(codes, (std::vector<std::int64_t>{1, 0, 4, 1, 0, 2}));

    std::vector<double> plain = {0.0, 1.0, 2.0};
    std::vector<std::int64_t> out(3);
    EventCoding p = code_events(plain, out);
    EXPECT_FALSE(p.had_missing);
    EXPECT_FALSE(p.any_interval);
}

TEST(SurvEvents, RefusesCodesOutsideTheRange) {
    // 5.0 and -1.0 are the nearest whole numbers outside 0 to 4. The infinities and 1e300 do not
    // fit in an int64, and casting such a double is undefined in C++, so the range has to be
    // tested before the conversion.
    for (double bad : {5.0, -1.0, kInf, -kInf, 1e300, -1e300}) {
        std::vector<double> raw = {1.0, bad};
        std::vector<std::int64_t> codes(2);
        EXPECT_FALSE(code_events(raw, codes).valid) << bad;
    }
}

TEST(SurvEvents, FillsEachCodeIntoItsColumns) {
    // codes 0..4, then an out-of-range code that leaves zeros and keeps the truncation
    std::vector<double> time = {5, 6, 7, 2, 3, 9};
    std::vector<double> time2 = {50, 60, 70, 5, 6, 90};
    std::vector<double> trunc = {0.5, 0.6, 0.7, 0.2, 1.0, 0.9};
    std::vector<std::int64_t> event = {0, 1, 2, 3, 4, 7};
    std::vector<double> t(6), lo(6), up(6), tr(6);
    fill_single_event({time, time2, trunc, event}, {t, lo, up, tr});
    // Code 1 puts time in t, code 0 puts it in lo and code 2 in up. Code 3 spans time to time2,
    // here 2 to 5. Code 4 keeps time 3 in t, moves its truncation 1.0 into lo, takes up from time2
    // and clears tr.
    EXPECT_EQ(t, (std::vector<double>{0, 6, 0, 0, 3, 0}));
    EXPECT_EQ(lo, (std::vector<double>{5, 0, 0, 2, 1.0, 0}));
    EXPECT_EQ(up, (std::vector<double>{0, 0, 7, 5, 6, 0}));
    EXPECT_EQ(tr, (std::vector<double>{0.5, 0.6, 0.7, 0.2, 0.0, 0.9}));
}

TEST(SurvEvents, AbsentTime2AndTruncationReadAsZeroAndLengthsAreGuarded) {
    std::vector<double> time = {4, 8};
    std::vector<std::int64_t> event = {3, 0};
    // tr starts at 9.0 to prove that an absent truncation column overwrites the output with zeros.
    std::vector<double> t(2), lo(2), up(2), tr(2, 9.0);
    fill_single_event({time, {}, {}, event}, {t, lo, up, tr});
    EXPECT_EQ(lo, (std::vector<double>{4, 8}));
    EXPECT_EQ(up, (std::vector<double>{0, 0}));
    EXPECT_EQ(tr, (std::vector<double>{0, 0}));

    std::vector<std::int64_t> short_event = {1};
    EXPECT_THROW(fill_single_event({time, {}, {}, short_event}, {t, lo, up, tr}), LengthError);
    // Only an empty span counts as absent; a time2 with one value for two records is a length
    // mismatch.
    std::vector<double> short_time2 = {1};
    EXPECT_THROW(fill_single_event({time, short_time2, {}, event}, {t, lo, up, tr}), LengthError);
}

TEST(SurvEvents, MissingValueHelpers) {
    std::vector<double> time = {1, kNaN, -0.0, kNaN};
    EXPECT_TRUE(any_missing(time));
    EXPECT_FALSE(any_negative(time));  // NaN and -0.0 are not negative
    std::vector<double> v = {7, 7, 7, 7};
    set_where_missing(time, v, 0.0);
    EXPECT_EQ(v, (std::vector<double>{7, 0, 7, 0}));
    std::vector<double> shorter = {1};
    EXPECT_THROW(set_where_missing(time, shorter, 0.0), LengthError);

    std::vector<double> a = {kNaN, 2.0}, b = {-3.0, kNaN};
    // The maximum runs across all the vectors together: NaN is skipped in both, leaving 2.0 and
    // -3.0.
    EXPECT_EQ(max_ignoring_missing({a, b}), 2.0);
    EXPECT_EQ(min_ignoring_missing(b), -3.0);
    std::vector<double> only_nan = {kNaN};
    // With nothing but NaN and an empty vector there is no value to compare, and the result falls
    // back to 0.0.
    EXPECT_EQ(max_ignoring_missing({only_nan, {}}), 0.0);
}

TEST(SurvStrata, SortedLevelsNumberedFromOne) {
    std::vector<std::int64_t> ints = {3, 1, 3, 2};
    auto c = code_strata(std::span<const std::int64_t>(ints));
    EXPECT_EQ(c.levels, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(c.codes, (std::vector<std::int64_t>{3, 1, 3, 2}));

    std::vector<double> reals = {kNaN, 2.5, -0.0, 0.0, kNaN, -1.0};
    auto d = code_strata(std::span<const double>(reals));
    ASSERT_EQ(d.levels.size(), 4u);
    EXPECT_EQ(d.levels[0], -1.0);
    // -0.0 came first in the input, yet the shared zero level is stored with a positive sign.
    EXPECT_FALSE(std::signbit(d.levels[1]));
    EXPECT_EQ(d.levels[2], 2.5);
    EXPECT_TRUE(std::isnan(d.levels[3]));
    // NaN sorts after every number, so both NaNs get the last code, 4, and -0.0 and 0.0 share code
    // 2.
    EXPECT_EQ(d.codes, (std::vector<std::int64_t>{4, 3, 2, 2, 4, 1}));

    // Compared as signed, ~0 would be -1 and sort before 1; code 2 shows that the order is
    // unsigned.
    std::vector<std::uint64_t> big = {~0ull, 1};
    auto u = code_strata(std::span<const std::uint64_t>(big));
    EXPECT_EQ(u.codes, (std::vector<std::int64_t>{2, 1}));
    EXPECT_TRUE(code_strata(std::span<const double>()).levels.empty());
}

TEST(SurvStrata, ManyLevelsMatchASortedCopy) {
    // 3001 levels grow the table of first appearances; 5003 are enough to sort everything
    for (std::int64_t levels : {3001, 5003}) {
        std::vector<std::int64_t> values;
        // 7919 has no common factor with either level count, so the remainders visit every level
        // within the 20000 values, in scattered order. Subtracting 2500 makes some levels
        // negative.
        for (std::int64_t i = 0; i < 20000; ++i) values.push_back((i * 7919) % levels - 2500);
        auto c = code_strata(std::span<const std::int64_t>(values));
        std::vector<std::int64_t> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        ASSERT_EQ(c.levels, sorted) << levels;
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(sorted[static_cast<std::size_t>(c.codes[i] - 1)], values[i]) << i;
        }
    }
}

TEST(SurvStrata, ManyRealLevelsKeepOneNaNAndOneZeroLevel) {
    std::vector<double> values;
    // i = 0 is a multiple of 7 and gives NaN, so the remaining quotients are positive and zero
    // must be the lowest level.
    for (int i = 0; i < 10000; ++i) values.push_back(i % 7 == 0 ? kNaN : (i % 11 == 0 ? -0.0 : i / 3.0));
    auto c = code_strata(std::span<const double>(values));
    ASSERT_TRUE(std::isnan(c.levels.back()));
    EXPECT_FALSE(std::signbit(c.levels.front()));
    EXPECT_EQ(c.levels.front(), 0.0);
    const auto last = static_cast<std::int64_t>(c.levels.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // NaN never equals itself, so these records are checked by code instead of by looking up
        // the level.
        if (std::isnan(values[i])) {
            ASSERT_EQ(c.codes[i], last);
        } else {
            ASSERT_EQ(c.levels[static_cast<std::size_t>(c.codes[i] - 1)], values[i]);
        }
    }
    // -0.0 == 0.0 holds, so count finds the negative zeros, and their number must match the
    // records coded 1.
    EXPECT_EQ(static_cast<std::size_t>(std::count(values.begin(), values.end(), 0.0)),
              static_cast<std::size_t>(std::count(c.codes.begin(), c.codes.end(), 1)));
}

TEST(SurvSubjects, GroupsWholeSubjectNumbersInRecordOrder) {
    std::vector<double> subject = {3, 1, kNaN, 1, 2.5, 0, -1, 3};
    SubjectGroups g = group_by_subject(subject);
    EXPECT_EQ(g.last, 3.0);
    // NaN, 2.5, 0 and -1 are not positive whole numbers, so those records join no group.
    EXPECT_EQ(g.subjects, (std::vector<double>{1, 3}));
    EXPECT_EQ(g.offsets, (std::vector<std::size_t>{0, 2, 4}));
    // Subject i owns members[offsets[i]] up to, but not including, members[offsets[i + 1]]:
    // subject 1 has records 1 and 3, subject 3 has records 0 and 7.
    EXPECT_EQ(g.members, (std::vector<std::size_t>{1, 3, 0, 7}));

    std::vector<double> fraction = {2.7};
    SubjectGroups f = group_by_subject(fraction);
    // A fractional number still counts toward last, cut to 2, though it forms no group; offsets
    // then keeps just its leading 0.
    EXPECT_EQ(f.last, 2.0);
    EXPECT_TRUE(f.subjects.empty());
    EXPECT_EQ(f.offsets, (std::vector<std::size_t>{0}));
}

}  // namespace
