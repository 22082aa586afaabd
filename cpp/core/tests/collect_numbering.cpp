/*
 * Checks the number texts, integer conversions, index bounds and record views that collecting
 * results relies on. Writers fill a buffer the caller has sized beforehand, so the length function
 * and the writer must agree. The one-shot formatter also serves as the reference for the running
 * counter. Conversions that cannot give a result return an empty value instead of throwing.
 */
#include "velmor/core/collect/binary_io.hpp"
#include "velmor/core/collect/numbering.hpp"
#include "velmor/core/trellan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// The '?' fill makes a mismatch visible: a writer that produces fewer characters than the reported
// length leaves question marks in the text.
std::string padded(std::int64_t v) {
    std::string s(velmor::collect::zero_padded_length(v), '?');
    velmor::collect::write_zero_padded(v, s.data());
    return s;
}

TEST(CollectNumbering, ZeroPaddedAsTheInterpreterFormatsThem) {
    // The minimum width of three includes the sign, so -5 becomes "-05" and not "-005".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "000"}, {1, "001"}, {42, "042"}, {999, "999"}, {1000, "1000"}, {-5, "-05"}, {-123, "-123"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(padded(v), text) << v;
    // This value does not fit the signed parameter of padded(), so the unsigned overloads are
    // called directly.
    std::string big(velmor::collect::zero_padded_length(std::numeric_limits<std::uint64_t>::max()), '?');
    velmor::collect::write_zero_padded(std::numeric_limits<std::uint64_t>::max(), big.data());
    EXPECT_EQ(big, "18446744073709551615");
}

// Counting across every change of width (99 -> 100 keeps three digits, 999 -> 1000 adds one)
// gives the texts that formatting each number gives.
TEST(CollectNumbering, CountingTextFollowsTheFormattedNumbers) {
    for (const char* prefix : {"", "fitted.Predictor."}) {
        velmor::collect::CountingText counter(prefix);
        for (std::int64_t k = 1; k <= 120000; ++k) {
            // The text is compared before advancing, so a new counter must already stand at 001.
            ASSERT_EQ(counter.text(), std::string(prefix) + padded(k)) << k;
            counter.advance();
        }
    }
}

TEST(CollectNumbering, TruncationOnlyForValuesWithAnInt64) {
    EXPECT_EQ(velmor::collect::truncated(2.9), 2);
    EXPECT_EQ(velmor::collect::truncated(-2.9), -2);
    EXPECT_EQ(velmor::collect::truncated(-0.0), 0);
    EXPECT_FALSE(velmor::collect::truncated(std::nan("")));
    EXPECT_FALSE(velmor::collect::truncated(INFINITY));
    // The int64 range is lopsided: 2^63 is one past its maximum, while -2^63 is exactly its
    // minimum and converts.
    EXPECT_FALSE(velmor::collect::truncated(9223372036854775808.0));  // 2^63
    EXPECT_EQ(velmor::collect::truncated(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(CollectTriplets, IndicesWithinTheExtents) {
    const auto triplet_indices_within = velmor::trellan::indices_within;
    const std::vector<std::int32_t> rows = {0, 2, 1}, cols = {3, 0, 3};
    // Extents are exclusive limits: the largest row 2 and column 3 just fit 3 by 4.
    EXPECT_TRUE(triplet_indices_within(rows, cols, 3, 4));
    EXPECT_FALSE(triplet_indices_within(rows, cols, 2, 4));  // row 2 == rows
    EXPECT_FALSE(triplet_indices_within(rows, cols, 3, 3));  // column 3 == cols
    EXPECT_FALSE(triplet_indices_within(std::vector<std::int32_t>{-1}, std::vector<std::int32_t>{0}, 3, 3));
    EXPECT_FALSE(triplet_indices_within(rows, std::vector<std::int32_t>{0, 0}, 3, 4));  // lengths differ
    EXPECT_TRUE(triplet_indices_within({}, {}, 0, 0));
}

TEST(CollectRecords, ShapeIsAStridedViewOfTheVector) {
    // Each record is its width followed by that many values, so width 2 means a stride of 3, and 6
    // numbers make 2 rows.
    const std::vector<double> v = {2, 0.1, 1.5, 2, 0.9, 2.5};
    auto shape = velmor::binary_io::record_shape(v);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->rows, 2u);
    EXPECT_EQ(shape->width, 2u);
    for (const std::vector<double>& bad : std::vector<std::vector<double>>{
             {2, 0.1, 1.5, 3, 0.9, 2.5, 7},  // widths differ
             {2, 0.1},                       // record cut short
             {0.5, 1.0},                     // width not a whole number
             {-1, 1.0},                      // width below 1
             {std::nan(""), 1.0}}) {
        EXPECT_FALSE(velmor::binary_io::record_shape(bad));
    }
}

}  // namespace
