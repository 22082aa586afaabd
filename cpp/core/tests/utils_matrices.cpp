/*
 * Tests the helpers that number distinct rows, expand category codes into indicator matrices and
 * shrink a sparse pattern onto a coarser grid. Much of what is pinned down is the index base,
 * since some results count from 0 and others from 1.
 */
#include "velmor/core/utils/categorical.hpp"
#include "velmor/core/utils/sparse_pattern.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vu = velmor::utils;

TEST(UniqueRows, FirstOccurrenceOrderAndOneBasedIndex) {
    const std::vector<double> a = {1, 2, 3, 4, 1, 2};
    const vu::UniqueRows u = vu::unique_rows(a.data(), 3, 2);
    // The first occurrences are 0-based row numbers, while idx is 1-based: row 2 repeats row 0 and
    // so gets 1.
    EXPECT_EQ(u.first, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(u.idx, (std::vector<std::int64_t>{1, 2, 1}));
}

TEST(UniqueRows, NansAreOneValueAndSignedZerosAreTwo) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> a = {nan, 1, -nan, 1, 0.0, 1, -0.0, 1};
    EXPECT_EQ(vu::unique_rows(a.data(), 4, 2).idx, (std::vector<std::int64_t>{1, 1, 2, 3}));
    // No columns: every row is the same (empty) row.
    EXPECT_EQ(vu::unique_rows<std::int64_t>(nullptr, 3, 0).idx, (std::vector<std::int64_t>{1, 1, 1}));
}

TEST(Indicator, DenseAndCoordinateForms) {
    const std::vector<std::int64_t> codes = {1, 0, -1, 1};
    std::vector<double> dense(8, 0.0);
    vu::fill_indicator(codes, 2, dense.data());
    // Row-major, 4 rows by 2 columns. The code -1 leaves row 2 all zero here, and has no entry at
    // all in the coordinate form below.
    EXPECT_EQ(dense, (std::vector<double>{0, 1, 1, 0, 0, 0, 0, 1}));
    const vu::IndicatorEntries e = vu::indicator_entries(codes);
    EXPECT_EQ(e.rows, (std::vector<std::int64_t>{0, 1, 3}));
    EXPECT_EQ(e.cols, (std::vector<std::int64_t>{1, 0, 1}));
}

TEST(SparsePattern, FoldsPositionsIntoCoveringCells) {
    // Positions 1..5 of a 5 x 5 matrix on a 3 x 3 grid go to cells 1, 2, 2, 3, 3.
    const std::vector<std::int64_t> rows = {0, 1, 2, 3, 4}, cols = {4, 3, 2, 1, 0};
    std::vector<std::int64_t> cr(5), cc(5);
    vu::pattern_cells(rows, cols, std::nullopt, 3, 3, 3.0 / 5, 3.0 / 5, cr, cc);
    EXPECT_EQ(cr, (std::vector<std::int64_t>{0, 1, 1, 2, 2}));
    EXPECT_EQ(cc, (std::vector<std::int64_t>{2, 2, 1, 1, 0}));
}

TEST(SparsePattern, ReorderingRenumbersRowsAndColumns) {
    const std::vector<std::int64_t> rows = {0}, cols = {2}, order = {3, 2, 1};
    std::vector<std::int64_t> cr(1), cc(1);
    vu::pattern_cells(rows, cols, std::span<const std::int64_t>(order), 3, 3, 1.0, 1.0, cr, cc);
    // The order holds 1-based targets: row 0 maps to 3, stored as 2, and column 2 maps to 1,
    // stored as 0.
    EXPECT_EQ(cr[0], 2);
    EXPECT_EQ(cc[0], 0);

    const std::vector<std::int64_t> zero_based = {2, 1, 0};
    vu::pattern_cells(rows, cols, std::span<const std::int64_t>(zero_based), 3, 3, 1.0, 1.0, cr, cc);
    EXPECT_EQ(cc[0], -1);  // left for the matrix constructor to refuse

    const std::vector<std::int64_t> too_short = {1};
    try {
        vu::pattern_cells(rows, cols, std::span<const std::int64_t>(too_short), 3, 3, 1.0, 1.0, cr, cc);
        FAIL() << "expected ReorderingIndexError";
    } catch (const vu::ReorderingIndexError& e) {
        // Row 0 is within the one-element order, but column 2 is not; the error carries that
        // 0-based position.
        EXPECT_EQ(e.index, 2);
        EXPECT_EQ(e.size, 1u);
    }
}
