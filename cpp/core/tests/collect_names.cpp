/*
 * Tests how run and results directory names are parsed into numbers, and how summary columns are
 * put in order. The column tests mostly go through the local reorder helper, which turns the
 * returned indices back into names so that expectations read as column lists.
 */
#include "velmor/core/collect/columns.hpp"
#include "velmor/core/collect/directories.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using velmor::collect::compare_run_numbers;
using velmor::collect::results_counter;
using velmor::collect::run_number;

// The bare prefix counts as run "0" and leading zeros are dropped. The number stays text, so the
// 30-digit case survives where a 64-bit integer would overflow.
TEST(RunNumber, MatchesTheWholeName) {
    EXPECT_EQ(run_number("keld.model", "keld.model"), "0");
    EXPECT_EQ(run_number("keld.model-007", "keld.model"), "7");
    EXPECT_EQ(run_number("keld.model-0", "keld.model"), "0");
    EXPECT_EQ(run_number("keld.model-123456789012345678901234567890", "keld.model"),
              "123456789012345678901234567890");
    for (const char* name : {"keld.model-", "keld.model-x1", "keld.modelx3", "xkeld.model-3", "keld.model-3a",
                             "keld.model-3\n", "keld.model--3", "keld.mode", "keld.model-+3", "keld.model- 3"}) {
        EXPECT_FALSE(run_number(name, "keld.model")) << name;
    }
    EXPECT_FALSE(run_number("axb-1", "a.b"));  // the prefix is literal text
    EXPECT_EQ(run_number("a.b-1", "a.b"), "1");
}

// Plain text order would put "10" before "9", and the second pair exceeds 64 bits, so neither
// string comparison nor integer conversion would pass.
TEST(RunNumber, ComparesByValue) {
    EXPECT_LT(compare_run_numbers("9", "10"), 0);
    EXPECT_GT(compare_run_numbers("100000000000000000000", "99999999999999999999"), 0);
    EXPECT_EQ(compare_run_numbers("5", "5"), 0);
}

// The limit of 1000000 is inclusive: 0001000001 has the right ten digits and is still refused.
TEST(ResultsCounter, TakesExactlyTenDigitsUpToTheLimit) {
    EXPECT_EQ(results_counter("results.files-0000000000"), 0u);
    EXPECT_EQ(results_counter("results.files-0000000002"), 2u);
    EXPECT_EQ(results_counter("results.files-0001000000"), 1000000u);
    for (const char* name : {"results.files-0001000001", "results.files-1", "results.files-00000000001",
                             "results.files-000000000x", "results.files", "results.filesX0000000000",
                             "results.files-9999999999"}) {
        EXPECT_FALSE(results_counter(name)) << name;
    }
    EXPECT_EQ(velmor::collect::results_dir_name(2), "results.files-0000000002");
}

// Without keys, each one is derived from the name: NaN for a column in group Other, otherwise the
// number strtod reads from its key text. Keys that are passed in are used as they are and must
// match names one to one.
std::vector<std::string> reorder(const std::vector<std::string>& names, std::vector<double> keys = {}) {
    if (keys.empty()) {
        for (const auto& n : names) {
            const auto g = velmor::collect::column_group(n);
            keys.push_back(g == velmor::collect::ColumnGroup::Other
                               ? std::numeric_limits<double>::quiet_NaN()
                               : std::strtod(velmor::collect::column_key_text(n).c_str(), nullptr));
        }
    }
    std::vector<std::string> out;
    for (auto i : velmor::collect::summary_column_order(names, keys)) out.push_back(names[i]);
    return out;
}

TEST(SummaryColumns, FixedOrderThenTheRest) {
    EXPECT_EQ(reorder({"ID", "0.975quant", "sd", "kld", "0.5cdf", "mean", "foo", "mode", "0.025quant", "0.5quant",
                       "0.1cdf"}),
              (std::vector<std::string>{"ID", "mean", "sd", "0.025quant", "0.5quant", "0.975quant", "mode", "0.1cdf",
                                        "0.5cdf", "kld", "foo"}));
    EXPECT_EQ(reorder({"mean", "b", "sd", "a"}), (std::vector<std::string>{"mean", "sd", "b", "a"}));
    // Quantiles sort by value, not by text: 1e-05 is below 0.025, though "1" sorts after "0".
    EXPECT_EQ(reorder({"0.025quant", "1e-05quant"}), (std::vector<std::string>{"1e-05quant", "0.025quant"}));
    EXPECT_EQ(reorder({"0.5Quant", "MODE", "mean"}), (std::vector<std::string>{"mean", "0.5Quant", "MODE"}));
    EXPECT_TRUE(reorder({}).empty());
}

TEST(SummaryColumns, NaNKeysGoLastAndEqualKeysKeepTheirOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN key among numbers used to leave the sort without a strict order.
    EXPECT_EQ(reorder({"quant", "0.9quant", "nanquant", "0.1quant", "0.50quant", "0.5quant"},
                      {nan, 0.9, nan, 0.1, 0.5, 0.5}),
              (std::vector<std::string>{"0.1quant", "0.50quant", "0.5quant", "0.9quant", "quant", "nanquant"}));
}

// Works on the indices directly, because names would hide which of two equal columns was chosen.
// The second "mean" adds no entry, while "0.5quant" and "x" appear twice, both times with their
// first index (4 and 1). Six names therefore give five indices, and 2, 3 and 5 do not occur.
TEST(SummaryColumns, RepeatedNamesPointAtTheirFirstColumn) {
    const std::vector<std::string> names{"mean", "x", "mean", "x", "0.5quant", "0.5quant"};
    std::vector<double> keys{NAN, NAN, NAN, NAN, 0.5, 0.5};
    EXPECT_EQ(velmor::collect::summary_column_order(names, keys), (std::vector<std::size_t>{0, 4, 4, 1, 1}));
}

}  // namespace
