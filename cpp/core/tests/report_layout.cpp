#include "velmor/core/report/layout.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using velmor::report::grid_shape;
using velmor::report::StemRegistry;

struct GridCase {
    std::size_t n;
    long long cols;
    std::size_t rows, used_cols;
};

class GridShapeTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridShapeTest, RowsAndColumns) {
    const GridCase& c = GetParam();
    auto shape = grid_shape(c.n, c.cols);
    EXPECT_EQ(shape.rows, c.rows);
    EXPECT_EQ(shape.cols, c.used_cols);
}

INSTANTIATE_TEST_SUITE_P(Report, GridShapeTest,
                         ::testing::Values(GridCase{3, 3, 1, 3}, GridCase{1, 3, 1, 3}, GridCase{4, 3, 2, 3},
                                           GridCase{6, 3, 2, 3}, GridCase{7, 2, 4, 2}, GridCase{5, 0, 5, 1},
                                           GridCase{5, -2, 5, 1}, GridCase{2, LLONG_MAX, 1, LLONG_MAX},
                                           GridCase{0, 3, 0, 3}));

TEST(StemRegistry, LaterClaimsOfOneStemGetNumberedSuffixes) {
    StemRegistry stems;
    std::vector<std::string> got;
    for (const char* s : {"a_b", "a_b", "item", "a_b_2", "a_b", "item"}) got.push_back(stems.claim(s));
    EXPECT_EQ(got, (std::vector<std::string>{"a_b", "a_b_2", "item", "a_b_2_2", "a_b_3", "item_2"}));
}

}  // namespace
