#include "velmor/core/summaries/table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace velmor::summaries;

// Column `col` of a row-major matrix of `width` values per row.
ColumnSource column(const std::vector<double>& v, std::int64_t rows, std::int64_t width, std::int64_t col) {
    return {reinterpret_cast<const std::byte*>(v.data() + col), rows, width * static_cast<std::int64_t>(sizeof(double))};
}

TEST(SummaryMatrix, GathersTriplesTransposedRecordsAndColumnsInAnyOrder) {
    // Two elements: summary triples (ID, mean, sd); a quantile block stored one record per
    // probability as (p, value of element 0, p, value of element 1); a kld column. The
    // quantile columns are element i = odd column 2i + 1 of each record, read down the records.
    const std::vector<double> triples{1, 0.5, 0.1, 2, 0.7, 0.2};
    const std::vector<double> records{0.975, 11, 0.975, 21, 0.025, 10, 0.025, 20};
    const std::vector<double> kld{0.01, 0.02};
    const auto quantile = [&](std::int64_t record) {
        return ColumnSource{reinterpret_cast<const std::byte*>(records.data() + record * 4 + 1), 2, 2 * sizeof(double)};
    };
    const ColumnSource columns[] = {column(triples, 2, 3, 1), column(triples, 2, 3, 2), quantile(1), quantile(0),
                                    column(kld, 2, 1, 0), column(triples, 2, 3, 2)};  // sd twice
    std::vector<double> out(2 * 6);
    gather_columns(out, columns);
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.1, 10, 11, 0.01, 0.1, 0.7, 0.2, 20, 21, 0.02, 0.2}));
}

TEST(SummaryMatrix, NegativeStridesAndMisalignedData) {
    std::vector<std::byte> raw(4 + 3 * sizeof(double));
    const double values[3] = {1.5, 2.5, 3.5};
    std::memcpy(raw.data() + 4, values, sizeof(values));  // where a counted file's values lie
    const ColumnSource reversed[] = {{raw.data() + 4 + 2 * sizeof(double), 3, -8}};
    std::vector<double> out(3);
    gather_columns(out, reversed);
    EXPECT_EQ(out, (std::vector<double>{3.5, 2.5, 1.5}));
}

TEST(SummaryMatrix, RefusesColumnsOfOtherLengths) {
    const std::vector<double> v(12, 1.0);
    std::vector<double> out(3 * 2);
    const ColumnSource uneven[] = {column(v, 3, 1, 0), column(v, 4, 1, 0)};
    EXPECT_THROW(gather_columns(out, uneven), ShapeError);
    std::vector<double> none;
    const ColumnSource empty[] = {column(v, 0, 1, 0), column(v, 0, 1, 0)};
    gather_columns(none, empty);  // no rows: nothing to copy
}

TEST(SummaryMatrix, CellCountsAreChecked) {
    EXPECT_EQ(matrix_cells(1000000, 8), 8000000u);
    EXPECT_EQ(matrix_cells(0, 5), 0u);
    EXPECT_FALSE(matrix_cells(-1, 3));
    EXPECT_FALSE(matrix_cells(std::int64_t{1} << 40, std::int64_t{1} << 30));
    EXPECT_FALSE(matrix_cells(std::int64_t{1} << 61, 1));  // the bytes overflow, not the cells
}

}  // namespace
