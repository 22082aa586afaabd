/*
 * Checks the steps that turn raw index, value and level vectors into design matrices and their
 * products. Triplets arrive as doubles, are cleaned and made zero-based, and can then be summed
 * into a dense matrix. Level codes become either indicator columns or lists of rows per level, and
 * the two forms are compared with each other. Mind the layouts: dense matrices built from triplets
 * or used in products are stored row by row, indicator and offset tables column by column. A level
 * of -1 marks a row without a level throughout.
 */
#include "velmor/core/design/design.hpp"

#include "velmor/core/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vd = velmor::design;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fields up to options are the input of read_triplets; the rest is the expected result. The
// expected shape is the largest kept index plus one, so dropped triplets do not widen it.
struct TripletCase {
    const char* name;
    std::vector<double> i, j, x;
    vd::TripletOptions options;
    std::vector<std::int64_t> rows, cols;
    std::vector<double> values;
    std::int64_t nrows, ncols;
};

class DesignReadTriplets : public ::testing::TestWithParam<TripletCase> {};

TEST_P(DesignReadTriplets, GivesEntriesAndShape) {
    const auto& c = GetParam();
    vd::Triplets t;
    // An empty return means success, and the entries are then in t; a value describes the triplet
    // that was refused.
    ASSERT_FALSE(vd::read_triplets(c.i, c.j, c.x, c.options, t).has_value());
    EXPECT_EQ(t.rows, c.rows);
    EXPECT_EQ(t.cols, c.cols);
    EXPECT_EQ(t.values, c.values);
    EXPECT_EQ(t.nrows, c.nrows);
    EXPECT_EQ(t.ncols, c.ncols);
}

// Cleaning comes before the base is decided. In zero_dropped_before_shift the triplet (0, 0) has
// value 0 and goes first, which leaves (1, 1) with minimum 1, so it shifts to (0, 0). Indices
// whose minimum is neither 0 nor 1 stay as they are: (2, 3) gives a 3 by 4 shape. Fractions are
// cut off before the shift, so 1.9 becomes 1 and then 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesignReadTriplets,
    ::testing::Values(
        TripletCase{"one_based", {1, 2}, {1, 3}, {2.0, 5.0}, {}, {0, 1}, {0, 2}, {2.0, 5.0}, 2, 3},
        TripletCase{"zero_based_cleaned", {0, 1, 2}, {0, 1, 1}, {1.0, 0.0, kNaN}, {}, {0}, {0}, {1.0}, 1, 1},
        TripletCase{"zero_dropped_before_shift", {0, 1}, {0, 1}, {0.0, 5.0}, {}, {0}, {0}, {5.0}, 1, 1},
        TripletCase{"no_shift_without_a_one", {2}, {3}, {1.0}, {}, {2}, {3}, {1.0}, 3, 4},
        TripletCase{"all_zero", {0, 4}, {1, 1}, {0.0, kInf}, {}, {}, {}, {}, 0, 0},
        TripletCase{"kept_zeros_and_truncation", {1.9, 3}, {1, 2.5}, {2.0, 0.0}, {true, false}, {0, 2}, {0, 1},
                    {2.0, 0.0}, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesignTriplets, ReportsTheTripletThatTurnsNegative) {
    // Only the column minimum is 1, so the row index 0 would become -1.
    const std::vector<double> i{3, 0}, j{1, 2}, x{1.0, 1.0};
    vd::Triplets t;
    auto problem = vd::read_triplets(i, j, x, {}, t);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, vd::TripletProblem::Kind::NegativeIndex);
    // Item 1 is the second triplet, and index holds its row value as read, before the shift.
    EXPECT_EQ(problem->item, 1u);
    EXPECT_FALSE(problem->column);
    EXPECT_EQ(problem->index, 0.0);
}

TEST(DesignTriplets, RefusesNonFiniteIndices) {
    const std::vector<double> i{0}, j{kNaN}, x{1.0};
    vd::Triplets t;
    auto problem = vd::read_triplets(i, j, x, {}, t);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, vd::TripletProblem::Kind::NonFiniteIndex);
    EXPECT_TRUE(problem->column);
}

TEST(DesignDenseFromTriplets, SumsRepeatedPositions) {
    // Position (0, 1) is stored as 2 and 4 and must add up to 6 rather than keep the last value.
    vd::Triplets t{{0, 1, 0}, {1, 0, 1}, {2.0, 3.0, 4.0}, 2, 2};
    EXPECT_EQ(vd::dense_from_triplets(t), (std::vector<double>{0.0, 6.0, 3.0, 0.0}));
}

TEST(DesignIndicators, FillsColumnsFromCodes) {
    // Three levels; level 0 dropped, level 2 first, level 1 second; a missing entry (-1).
    const std::vector<std::int64_t> codes{0, 1, 2, -1, 2}, column{-1, 1, 0};
    // Five rows times two columns, stored column by column: the first five entries are level 2
    // (rows 2 and 4), the next five level 1 (row 1). Row 0 has the dropped level and row 3 none,
    // so both stay zero.
    std::vector<double> out(10, 0.0);
    vd::fill_indicators(codes, column, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 1, 0, 1, 0, 1, 0, 0, 0}));
    // The column table covers levels 0 to 2, so code 3 has no entry and must throw rather than
    // read past it.
    const std::vector<std::int64_t> bad{3};
    std::vector<double> one(2, 0.0);
    EXPECT_THROW(vd::fill_indicators(bad, column, one), velmor::Error);
}

TEST(DesignProducts, SparseAgreesWithDenseAndChecksBounds) {
    // A = [[1, 1, 0], [0, 0, 1]] with the (0, 0) entry stored twice as 0.5 + 0.5.
    const std::vector<std::int64_t> r{0, 0, 0, 1}, c{0, 0, 1, 2};
    const std::vector<double> v{0.5, 0.5, 1.0, 1.0}, x{1.0, 2.0, 3.0};
    std::vector<double> ys(2), yd(2);
    // Repeated entries add up: row 0 gives 0.5 * 1 + 0.5 * 1 + 1 * 2 = 3.
    vd::sparse_times(r, c, v, x, ys);
    vd::dense_times(std::vector<double>{1, 1, 0, 0, 0, 1}, x, yd);
    EXPECT_EQ(ys, (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(ys, yd);
    // Column 2 exists in x, so it is row 2, past the two outputs, that has to be refused.
    const std::vector<std::int64_t> outside{2};
    const std::vector<double> one{1.0};
    EXPECT_THROW(vd::sparse_times(outside, outside, one, x, ys), velmor::Error);
}

TEST(DesignOffsets, ObservationRowsFirst) {
    const std::vector<double> obs{13.0, 23.0}, formula{1.0, 2.0, 3.0};
    // Two columns of 2 + 3 rows: first the row numbers 0 to 4, then the observation offsets
    // followed by the formula offsets.
    std::vector<double> out(10);
    vd::offset_table(obs, formula, out);
    EXPECT_EQ(out, (std::vector<double>{0, 1, 2, 3, 4, 13, 23, 1, 2, 3}));
    std::vector<double> wrong(3);
    EXPECT_THROW(vd::offset_table(obs, formula, wrong), velmor::Error);
}

TEST(DesignSteps, RanksDistinctTimes) {
    // Ranks start at 1 and ties share one: the distinct times 2, 5, 9 become 1, 2, 3.
    EXPECT_EQ(vd::step_indices(std::vector<double>{5, 2, 5, 9}), (std::vector<std::int64_t>{2, 1, 2, 3}));
}

TEST(DesignColumns, CleanAndMultiply) {
    std::vector<double> a{1.0, kNaN, -kInf, 4.0}, out(4);
    vd::copy_finite(a, out);
    EXPECT_EQ(out, (std::vector<double>{1.0, 0.0, 0.0, 4.0}));
    EXPECT_EQ(vd::count_nonfinite(a), 2u);
    const std::vector<double> b{2.0, 2.0, 2.0, 0.5};
    // The spans only refer to out and b, so both must stay alive and unresized until the product
    // is computed.
    std::vector<std::span<const double>> factors{out, b};
    std::vector<double> product(4);
    vd::multiply_columns(factors, product);
    EXPECT_EQ(product, (std::vector<double>{2.0, 0.0, 0.0, 2.0}));
}

TEST(DesignLevels, RowsOfEachLevelAreTheDenseIndicatorsNonZeroRows) {
    // Levels 0..3 with level 2 unused, and rows without a level.
    const std::vector<std::int64_t> level{3, 0, -1, 1, 3, 0, 0, -1, 1};
    // The rows of level k are rows[offsets[k]] up to, not including, rows[offsets[k + 1]]. Here
    // offsets are 0, 3, 5, 5, 7; the repeated 5 is the unused level 2, which still needs its
    // offset.
    const vd::LevelRows groups = vd::rows_by_level(level, 4);
    std::vector<double> dense(level.size() * 4, 0.0);
    vd::fill_indicators(level, std::vector<std::int64_t>{0, 1, 2, 3}, dense);
    ASSERT_EQ(groups.offsets.size(), 5u);
    for (std::size_t k = 0; k < 4; ++k) {
        std::vector<std::int64_t> nonzero;
        for (std::size_t r = 0; r < level.size(); ++r)
            if (dense[k * level.size() + r] != 0.0) nonzero.push_back(static_cast<std::int64_t>(r));
        const std::vector<std::int64_t> listed(groups.rows.begin() + groups.offsets[k], groups.rows.begin() + groups.offsets[k + 1]);
        // The dense scan goes upwards, so this also requires the rows within a level to be in
        // ascending order.
        EXPECT_EQ(listed, nonzero) << "level " << k;
    }
    EXPECT_EQ(groups.rows.size(), 7u);  // one entry per row with a level
    EXPECT_THROW(vd::rows_by_level(level, 3), velmor::Error);
}

TEST(DesignLevels, ConstantWithinLevels) {
    // Row 3 has no level, so its value (7.0 or 1.0 below) must not affect the answer.
    const vd::LevelRows groups = vd::rows_by_level(std::vector<std::int64_t>{0, 0, 1, -1, 1}, 2);
    EXPECT_TRUE(vd::constant_within_levels(std::vector<double>{2.0, 2.0, -1.0, 7.0, -1.0}, groups));
    // NaN matches NaN within a level but not a number, and numbers are compared exactly: a
    // difference of 1e-15 is enough to fail.
    EXPECT_TRUE(vd::constant_within_levels(std::vector<double>{kNaN, kNaN, 0.0, 1.0, 0.0}, groups));
    EXPECT_FALSE(vd::constant_within_levels(std::vector<double>{2.0, 2.0, -1.0, 7.0, -1.0 + 1e-15}, groups));
    EXPECT_FALSE(vd::constant_within_levels(std::vector<double>{2.0, kNaN, 0.0, 0.0, 0.0}, groups));
}

TEST(DesignLevels, IdsBesideTheFirstLevelAreTheNumbersOfTheOtherLevels) {
    // Strata numbered 3, 5, 9 (levels 0, 1, 2): the rows of stratum 3 and rows without a level
    // have no id; the others carry their stratum's number.
    const std::vector<std::int64_t> numbers{3, 5, 9};
    const std::vector<double> ids = vd::ids_beside_first_level(std::vector<std::int64_t>{2, 0, -1, 1, 2, 0}, numbers);
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_TRUE(std::isnan(ids[1]) && std::isnan(ids[2]) && std::isnan(ids[5]));
    EXPECT_EQ(ids[0], 9.0);
    EXPECT_EQ(ids[3], 5.0);
    EXPECT_EQ(ids[4], 9.0);
    // Level 3 has no entry among the three numbers.
    EXPECT_THROW(vd::ids_beside_first_level(std::vector<std::int64_t>{0, 3}, numbers), velmor::Error);
}

struct PartitionCase {
    const char* name;
    std::vector<std::int64_t> a, b;
    bool same;
};

class DesignPartitions : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(DesignPartitions, SplitTheRowsAlikeOrNot) {
    const auto& c = GetParam();
    EXPECT_EQ(vd::same_partition(c.a, c.b), c.same);
    // Both orders are needed: in the coarser case each label of b maps to a single label of a, but
    // not the other way round, so a one-way check would accept it.
    EXPECT_EQ(vd::same_partition(c.b, c.a), c.same);
}

// Labels may differ as long as they pair one to one, but -1 pairs with nothing except -1. That is
// why missing_apart fails although its labels would pair up.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesignPartitions,
    ::testing::Values(PartitionCase{"relabelled", {0, 1, 1, 2, 0}, {2, 0, 0, 1, 2}, true},
                      PartitionCase{"coarser", {0, 0, 1, 1}, {0, 1, 2, 2}, false},
                      PartitionCase{"crossed", {0, 0, 1, 1}, {0, 1, 0, 1}, false},
                      PartitionCase{"missing_alike", {0, -1, 1}, {5, -1, 3}, true},
                      PartitionCase{"missing_apart", {0, -1, 1}, {0, 1, 2}, false},
                      PartitionCase{"empty", {}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
