/*
 * Checks how numbers and bytes read from diagnostics files become positions, totals and vectors.
 * Functions working on doubles throw a ContentError whose kind tells a bad value, an overflow and
 * a bad index apart, and kind_of extracts it. Parsers working on raw bytes return an empty result
 * instead, and bytes_of builds their input. Several functions write into vectors the caller has
 * sized, so entries no record reaches can keep their earlier content.
 */
#include "velmor/core/diagnostics/misc_files.hpp"
#include "velmor/core/diagnostics/ordinates.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace velmor::diagnostics;
using V = std::vector<double>;
const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// If nothing is thrown the test is marked as failed before the placeholder Value is returned, so
// an expectation of Value cannot pass by accident. Other exception types are not caught here.
ContentError::Kind kind_of(auto&& f) {
    try {
        f();
    } catch (const ContentError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ContentError";
    return ContentError::Kind::Value;
}

TEST(Truncation, TowardZeroWithTheInterpretersErrors) {
    EXPECT_EQ(truncate_clamped(2.9), 2);
    EXPECT_EQ(truncate_clamped(-1.9), -1);
    // Finite values beyond the limits are clamped, whereas infinity and NaN throw.
    EXPECT_EQ(truncate_clamped(1e300), INT64_MAX);
    EXPECT_EQ(truncate_clamped(-1e300, -5, 5), -5);
    EXPECT_EQ(kind_of([] { truncate_clamped(nan_); }), ContentError::Kind::Value);
    EXPECT_EQ(kind_of([] { truncate_clamped(-inf); }), ContentError::Kind::Overflow);
    EXPECT_EQ(kind_of([] { record_count(-1); }), ContentError::Kind::Value);
    // Unlike truncate_clamped, this one throws Overflow for finite values outside the int64 range.
    EXPECT_EQ(truncate_to_int64(-2.9), -2);
    EXPECT_EQ(truncate_to_int64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(kind_of([] { truncate_to_int64(9223372036854775808.0); }), ContentError::Kind::Overflow);
    EXPECT_EQ(kind_of([] { truncate_to_int64(nan_); }), ContentError::Kind::Value);
    EXPECT_EQ(kind_of([] { truncate_to_int64(inf); }), ContentError::Kind::Overflow);
    // The fraction is cut off before the sign is checked, so -0.5 counts as 0 while -1 is refused.
    EXPECT_EQ(record_count(-0.5), 0u);
}

TEST(ScatterRecords, PairsAndTriplesLandAtTheirPositions) {
    // The NaN fill shows which positions no record has reached.
    V cpo(3, nan_);
    std::vector<std::span<double>> one{cpo};
    scatter_records(V{2, 0.7, 0, 0.1}, 2, one);
    EXPECT_EQ(cpo[0], 0.1);
    EXPECT_TRUE(std::isnan(cpo[1]));
    EXPECT_EQ(cpo[2], 0.7);

    V po(3, nan_), po2(3, nan_);
    std::vector<std::span<double>> two{po, po2};
    // With a width of 3, each record is a position and one value per output. Position 2.9 is cut
    // to 2, so 0.25 goes to po[2] and 0.2 to po2[2].
    scatter_records(V{2.9, 0.25, 0.2, 0, 0.5, 0.1}, 3, two);
    EXPECT_EQ(po[0], 0.5);
    EXPECT_TRUE(std::isnan(po[1]));
    EXPECT_EQ(po[2], 0.25);
    EXPECT_EQ(po2[2], 0.2);
}

TEST(ScatterRecords, UnusableRecordsAreContentErrors) {
    V out(2);
    std::vector<std::span<double>> o{out};
    EXPECT_EQ(kind_of([&] { scatter_records(V{2, 1}, 2, o); }), ContentError::Kind::Index);
    EXPECT_EQ(kind_of([&] { scatter_records(V{-1, 1}, 2, o); }), ContentError::Kind::Index);
    // A huge position is clamped first and then found out of range, hence Index and not Overflow.
    EXPECT_EQ(kind_of([&] { scatter_records(V{1e300, 1}, 2, o); }), ContentError::Kind::Index);
    EXPECT_EQ(kind_of([&] { scatter_records(V{nan_, 1}, 2, o); }), ContentError::Kind::Value);
    // Three numbers are not a whole count of records of width 2.
    EXPECT_EQ(kind_of([&] { scatter_records(V{0, 1, 1}, 2, o); }), ContentError::Kind::Value);
}

TEST(Waic, TotalsSkipNaNSeparately) {
    V local(2);
    // The log of 0 is not finite, so entry 0 becomes NaN and drops out of the log sum. Its 0.3
    // still counts in p, which is 0.3 + 0.1 = 0.4, and so in w too.
    auto [w, p] = waic(V{0.0, 0.5}, V{0.3, 0.1}, local);
    EXPECT_TRUE(std::isnan(local[0]));
    EXPECT_DOUBLE_EQ(local[1], -2 * (std::log(0.5) - 0.1));
    EXPECT_DOUBLE_EQ(p, 0.4);
    EXPECT_DOUBLE_EQ(w, -2 * (std::log(0.5) - 0.4));
}

TEST(DevianceResiduals, SignedRootOfClampedDeviance) {
    V out(4);
    // The first vector is clamped at 0 before the root, so -1 gives 0; the second supplies the
    // sign. A NaN deviance stays NaN, but a NaN sign gives 0, even for deviance 9.
    deviance_residuals(V{4, nan_, -1, 9}, V{1, -1, 1, nan_}, out);
    EXPECT_EQ(out[0], 2);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
}

TEST(FamilyTotals, SumsPerWholeFamilyNumber) {
    EXPECT_EQ(family_count(V{1, 2, 1}), 2u);
    // The count is the largest family number with its fraction cut off, ignoring NaN; with nothing
    // but NaN there is no count at all.
    EXPECT_EQ(family_count(V{nan_, 3.7}), 3u);
    EXPECT_EQ(family_count(V{0.0}), 0u);
    EXPECT_FALSE(family_count(V{nan_}));
    EXPECT_EQ(kind_of([] { family_count(V{-1}); }), ContentError::Kind::Value);
    EXPECT_EQ(kind_of([] { family_count(V{inf}); }), ContentError::Kind::Overflow);

    V out(2);
    // Families 1.5 and NaN match no whole number, so their 100s are left out: 3 + 6 = 9 and 4.
    family_totals(V{1, 2, 1, 1.5, nan_}, V{3, 4, 6, 100, 100}, out);
    EXPECT_EQ(out, (V{9, 4}));
    // NaN values are skipped, so a family with nothing else totals 0.
    family_totals(V{1, 2, 1}, V{1, nan_, nan_}, out);
    EXPECT_EQ(out, (V{1, 0}));
    EXPECT_EQ(kind_of([&] { family_totals(V{1, 2, 1}, V{1, 2}, out); }), ContentError::Kind::Index);
}

TEST(GcpoSplit, BlocksThenGroupsCutAtTheEnd) {
    // Four blocks of two values fill positions 0 to 7. Each group is then a size, that many
    // positions and that many correlations: size 2 at position 8 puts idx at 9 to 10 and corr at
    // 11 to 12. Groups run to the end of the data, so there are three although the count is 2.
    const V rest{0.9, 0.8, 0.01, 0.02, 1.5, 2.5, 0.3, 0.4, 2, 0, 1, 1.0, 0.6, 0, 3, 4, 5};
    auto g = split_gcpo(2, rest);
    EXPECT_EQ(g.values.begin, 0u);
    EXPECT_EQ(g.sd.begin, 6u);
    EXPECT_EQ(g.sd.end, 8u);
    ASSERT_EQ(g.groups.size(), 3u);
    EXPECT_EQ(g.groups[0].idx.begin, 9u);
    EXPECT_EQ(g.groups[0].corr.end, 13u);
    EXPECT_FALSE(g.groups[1].present);
    EXPECT_EQ(g.groups[2].idx.end, 17u);  // the last record has two positions and no correlations
    EXPECT_EQ(g.groups[2].corr.begin, g.groups[2].corr.end);

    // A count far beyond the data is cut to what is there: the first block takes both values and
    // the later ones are empty.
    auto short_file = split_gcpo(1e300, V{0.5, 0.6});
    EXPECT_EQ(short_file.values.end, 2u);
    EXPECT_EQ(short_file.kld.begin, 2u);
    EXPECT_TRUE(short_file.groups.empty());
    EXPECT_EQ(kind_of([] { split_gcpo(0, V{nan_}); }), ContentError::Kind::Value);
    EXPECT_EQ(kind_of([] { split_gcpo(-1, V{}); }), ContentError::Kind::Value);
}

// The doubles follow the integers without padding, so after five integers they start at byte 20,
// which is not a multiple of 8. Parsers must not assume alignment.
std::vector<std::byte> bytes_of(std::initializer_list<std::int32_t> ints, V doubles) {
    static_assert(std::endian::native == std::endian::little);
    std::vector<std::byte> out(4 * ints.size() + 8 * doubles.size());
    std::memcpy(out.data(), std::data(ints), 4 * ints.size());
    std::memcpy(out.data() + 4 * ints.size(), doubles.data(), 8 * doubles.size());
    return out;
}

TEST(OptTrace, FieldsAndShortFiles) {
    // Two parameters and three evaluations: three integers, three function values, then 3 * 2 = 6
    // parameter values.
    auto b = bytes_of({2, 3, 5, 6, 7}, {0.1, 0.2, 0.3, 1, 2, 3, 4, 5, 6});
    auto t = parse_opt_trace(b);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->nfunc, (std::vector<std::int32_t>{5, 6, 7}));
    EXPECT_EQ(t->f, (V{0.1, 0.2, 0.3}));
    EXPECT_EQ(t->theta, (V{1, 2, 3, 4, 5, 6}));
    b.pop_back();
    EXPECT_FALSE(parse_opt_trace(b));
    // The claimed count needs far more bytes than the eight present, so it has to be refused.
    EXPECT_FALSE(parse_opt_trace(bytes_of({2, INT32_MAX}, {})));
    EXPECT_FALSE(parse_opt_trace(bytes_of({-2, 1, 1}, {1})));
    auto empty = parse_opt_trace(bytes_of({2, 0}, {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->theta.empty());
}

TEST(LinkNumbers, CountedFromOneWithNaNKept) {
    // The file counts from zero, so each number is raised by one.
    auto link = parse_link_numbers(bytes_of({3}, {0, nan_, 2}));
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)[0], 1);
    EXPECT_TRUE(std::isnan((*link)[1]));
    EXPECT_EQ((*link)[2], 3);
    // A count of zero is a valid empty result, distinct from the failed parses below.
    EXPECT_TRUE(parse_link_numbers(bytes_of({0}, {}))->empty());
    EXPECT_FALSE(parse_link_numbers(bytes_of({4}, {0, 1, 2})));
    EXPECT_FALSE(parse_link_numbers(bytes_of({-1}, {})));
    EXPECT_FALSE(parse_link_numbers(bytes_of({}, {})));
}

TEST(Correlation, FromCovariance) {
    // The variances 4 and 9 give deviations 2 and 3, so the covariance 1 becomes 1 / (2 * 3).
    auto r = correlation_from_covariance(V{4, 1, 1, 9}, 2);
    EXPECT_EQ(r[0], 1);
    EXPECT_DOUBLE_EQ(r[1], 1.0 / 6);
    EXPECT_DOUBLE_EQ(r[2], 1.0 / 6);
    EXPECT_EQ(r[3], 1);
}

TEST(TextTest, PrintableTabsLineEndsAndZeros) {
    auto t = [](std::string s) {
        std::vector<std::byte> b(s.size());
        std::memcpy(b.data(), s.data(), s.size());
        return looks_like_text(b);
    };
    EXPECT_TRUE(t(""));
    EXPECT_TRUE(t("ab\r\nc\tx"));
    // The explicit length keeps the characters after the embedded zero, where the literal would
    // otherwise end.
    EXPECT_TRUE(t(std::string("abcd\0efg", 8)));
    EXPECT_FALSE(t("ab\x7f"));
    EXPECT_FALSE(t("\x01"));
    EXPECT_FALSE(t("\x80"));
}

}  // namespace
