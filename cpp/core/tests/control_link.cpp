/*
 * Checks that a link vector counts as assigned once one entry is not NaN, whatever the sign or
 * payload of its NaNs.
 */
#include "velmor/core/control/link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vc = velmor::control;

TEST(ControlLink, NaNOnlyAndEmptyAssignNothing) {
    const double nan = std::nan("");
    EXPECT_FALSE(vc::has_assignment({}));
    EXPECT_FALSE(vc::has_assignment(std::vector<double>{nan, -nan, std::nan("7")}));
}

TEST(ControlLink, AnyOtherValueIsAnAssignment) {
    const double nan = std::nan("");
    for (double v : {0.0, -0.0, 1.0, std::numeric_limits<double>::infinity(), -1e300}) {
        std::vector<double> link(1000, nan);
        // The value sits in the last entry, so a scan that stops early would miss it.
        link[999] = v;
        EXPECT_TRUE(vc::has_assignment(link)) << v;
    }
}
