/*
 * Checks three independent layout helpers: the shape of a panel grid, the pixel size of a figure
 * and unique file stems for report elements. The grid and stem rules are run from tables of cases.
 */
#include "velmor/core/report/layout.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>
#include <vector>

namespace {

using velmor::report::element_stems;
using velmor::report::figure_pixels;
using velmor::report::grid_shape;

struct GridCase {
    std::size_t n;
    long long cols;
    std::size_t rows, used_cols;
};

class GridShapeTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridShapeTest, RowsAndColumns) {
    const GridCase& c = GetParam();
    // Rows are the panels divided by the columns, rounded up: 7 panels in 2 columns need 4 rows.
    // The LLONG_MAX case rules out rounding up by a signed addition, which would overflow.
    auto shape = grid_shape(c.n, c.cols);
    EXPECT_EQ(shape.rows, c.rows);
    EXPECT_EQ(shape.cols, c.used_cols);
}

// The columns asked for, however few the panels; at least one.
INSTANTIATE_TEST_SUITE_P(Report, GridShapeTest,
                         ::testing::Values(GridCase{3, 3, 1, 3}, GridCase{1, 3, 1, 3}, GridCase{4, 3, 2, 3},
                                           GridCase{6, 3, 2, 3}, GridCase{7, 2, 4, 2}, GridCase{5, 0, 5, 1},
                                           GridCase{5, -2, 5, 1}, GridCase{2, LLONG_MAX, 1, LLONG_MAX},
                                           GridCase{0, 3, 0, 3}));

TEST(Report, FigurePixelsTruncateAndStopAtTheLibrarysInt) {
    EXPECT_EQ(figure_pixels(12.0, 150.0), 1800);
    EXPECT_EQ(figure_pixels(2.8, 150.0), 420);
    EXPECT_EQ(figure_pixels(3.2, 4.5), 14);  // 14.4, truncated as the library counts
    EXPECT_EQ(figure_pixels(5.0, 3.0), 15);
    EXPECT_EQ(figure_pixels(4.0, 0.0), 0);
    EXPECT_EQ(figure_pixels(4.0, -1.0), -4);
    EXPECT_EQ(figure_pixels(1.0, 2147483647.0), INT_MAX);
    // One past INT_MAX gives no value. The range has to be checked before the conversion, since
    // converting an out-of-range or NaN double to int is undefined in C++.
    EXPECT_EQ(figure_pixels(1.0, 2147483648.0), std::nullopt);
    EXPECT_EQ(figure_pixels(4.0e30, 100.0), std::nullopt);
    EXPECT_EQ(figure_pixels(4.0, std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(figure_pixels(4.0, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

struct StemCase {
    std::vector<std::string> stems;
    std::vector<bool> exact;
    std::vector<std::string> want;
};

class ElementStemsTest : public ::testing::TestWithParam<StemCase> {};

TEST_P(ElementStemsTest, SuffixesNeverTakeAnotherElementsName) {
    const StemCase& c = GetParam();
    // Elements marked exact keep their stem wherever they stand. The others go in order, taking
    // the bare stem if it is free and otherwise the first free suffix from _2 on. With a, a, a and
    // an exact a_3, the third becomes a_4.
    EXPECT_EQ(element_stems(c.stems, c.exact), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Report, ElementStemsTest,
    ::testing::Values(
        // "a b", "a/b", "a_b_2": the third keeps its own name, the second skips it
        StemCase{{"a_b", "a_b", "a_b_2"}, {false, false, true}, {"a_b", "a_b_3", "a_b_2"}},
        // "a b", "a_b": the element named a_b keeps a_b, wherever it stands
        StemCase{{"a_b", "a_b"}, {false, true}, {"a_b_2", "a_b"}},
        StemCase{{"item", "x", "item"}, {false, true, true}, {"item_2", "x", "item"}},
        StemCase{{"a", "a", "a", "a_3"}, {false, false, false, true}, {"a", "a_2", "a_4", "a_3"}},
        StemCase{{}, {}, {}}));

}  // namespace
