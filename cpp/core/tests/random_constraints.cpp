/*
 * Checks whether a target vector is a linear combination of constraint rows, given as one flat
 * array and a row count.
 */
#include "velmor/core/random/constraints.hpp"

#include "velmor/core/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vr = velmor::random;

TEST(InRowSpan, OnesAgainstConstraintRows) {
    const std::vector<double> ones(4, 1.0);
    // A row of its own, a sum of two rows, and rows that leave the sum free.
    EXPECT_TRUE(vr::in_row_span(std::vector<double>{1, 1, 1, 1}, 1, ones));
    EXPECT_TRUE(vr::in_row_span(std::vector<double>{1, 1, 0, 0, 0, 0, 2, 2}, 2, ones));
    // The repeated first row makes the rows dependent, which must not hide the solution row 1 +
    // row 3.
    EXPECT_TRUE(vr::in_row_span(std::vector<double>{1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1}, 3, ones));
    EXPECT_FALSE(vr::in_row_span(std::vector<double>{1, 1, 0, 0}, 1, ones));
    EXPECT_FALSE(vr::in_row_span(std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 3, ones));
    // An error of 1e-6 is beyond the tolerance.
    EXPECT_FALSE(vr::in_row_span(std::vector<double>{1, 1, 1, 1 + 1e-6}, 1, ones));
    // No rows span only the zero vector.
    EXPECT_FALSE(vr::in_row_span(std::vector<double>{}, 0, ones));
}

TEST(InRowSpan, RowsThatDoNotMatchTheLengthAreRefused) {
    const std::vector<double> ones(3, 1.0);
    EXPECT_THROW(vr::in_row_span(std::vector<double>{1, 1, 1, 1}, 1, ones), velmor::Error);
    EXPECT_THROW(vr::in_row_span(std::vector<double>{1, 1, 1}, 2, ones), velmor::Error);
}
