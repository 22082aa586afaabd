/*
 * Checks how flat vectors of hyperparameter values are read: mean and standard deviation, whether
 * a list of pairs starts with a header, and the mode. The same numbers may come with or without
 * leading entries, so the length and the first values decide which positions count. Too short a
 * vector gives an empty result or Kind::None.
 */
#include "velmor/core/summaries/hyperpar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace velmor::summaries;
using Kind = HyperparMode::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HyperparFiles, MeanAndSd) {
    // Three or more values start with an entry to skip, so positions 1 and 2 are taken; exactly
    // two are the pair itself.
    EXPECT_EQ(hyperpar_mean_sd(std::vector<double>{0, 2.5, 0.1}), (std::pair{2.5, 0.1}));
    EXPECT_EQ(hyperpar_mean_sd(std::vector<double>{0, 2.5, 0.1, 9}), (std::pair{2.5, 0.1}));
    EXPECT_EQ(hyperpar_mean_sd(std::vector<double>{2.5, 0.1}), (std::pair{2.5, 0.1}));
    EXPECT_FALSE(hyperpar_mean_sd(std::vector<double>{kNaN}));
    EXPECT_FALSE(hyperpar_mean_sd(std::vector<double>{}));
}

TEST(HyperparFiles, PairHeader) {
    struct Case {
        std::vector<double> v;
        bool header;
    };
    // A header needs an even length and a first value that is practically zero. The count after it
    // is not compared with the pairs, as {0, 3} shows.
    const Case cases[] = {
        {{0, 3, 0.025, 1.1, 0.5, 1.5, 0.975, 1.9}, true},
        {{0.025, 1.1, 0.5, 1.5, 0.975, 1.9}, false},
        {{0, 3}, true},                // a header and no pair
        {{0, 2, 0.025, 1.1, 0.5}, false},  // odd: plain pairs, the first at probability 0
        {{1e-13, 1, 0.5, 2}, true},
        {{kNaN, 1, 0.5, 2}, false},
        {{0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(hyperpar_pairs_have_header(c.v), c.header) << c.v.size();
}

TEST(HyperparFiles, Mode) {
    struct Case {
        std::vector<double> v;
        Kind kind;
        double value;
    };
    // A first value of 0 followed by a count that rounds to 1 is a header, so the mode is at
    // position 3: 1.4 rounds to 1 and gives 1.7. Otherwise it is at position 1.
    const Case cases[] = {
        {{0, 1, 0.5, 1.7}, Kind::Value, 1.7},
        {{0, 2, 0.5, 1.7}, Kind::Value, 2},    // not the header: the first pair's second value
        {{0, 0.5, 0.5, 1.7}, Kind::Value, 0.5},  // 0.5 rounds to 0 (halves to even)
        {{0, 1.5, 0.5, 1.7}, Kind::Value, 1.5},  // 1.5 rounds to 2
        {{0, 1.4, 0.5, 1.7}, Kind::Value, 1.7},
        {{0.5, 1.7}, Kind::Value, 1.7},
        {{0.5}, Kind::None, 0},
        {{}, Kind::None, 0},
        {{0, kNaN, 0.5, 1.7}, Kind::UnroundableCount, 0},
        {{0, kInf, 0.5, 1.7}, Kind::UnroundableCount, kInf},
        {{kNaN, kNaN, 0.5, 1.7}, Kind::Value, 0},  // value 0 is no zero: the pair rule
    };
    for (const auto& c : cases) {
        const auto m = hyperpar_mode(c.v);
        EXPECT_EQ(m.kind, c.kind) << c.v.size();
        // The kind is tested first, so v[1] is not read for the vectors too short to have it. A
        // NaN mode cannot be compared for equality, so the 0 in the last row is not used.
        if (c.kind == Kind::Value && !std::isnan(c.v[1])) {
            EXPECT_EQ(m.value, c.value);
        }
    }
}

}  // namespace
