#include "velmor/core/summaries/table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using namespace velmor::summaries;

StridedBlock view(const std::vector<double>& v, std::int64_t rows, std::int64_t cols, std::int64_t row_stride,
                  std::int64_t col_stride, std::size_t first = 0) {
    return {reinterpret_cast<const std::byte*>(v.data() + first), rows, cols,
            row_stride * static_cast<std::int64_t>(sizeof(double)), col_stride * static_cast<std::int64_t>(sizeof(double))};
}

TEST(SummaryMatrix, AssemblesTriplesTransposedBlocksAndColumns) {
    // Two elements: summary triples (ID, mean, sd); a quantile block stored one record per
    // probability as (p, value of element 0, p, value of element 1); a kld column.
    const std::vector<double> triples{1, 0.5, 0.1, 2, 0.7, 0.2};
    const std::vector<double> records{0.025, 10, 0.025, 20, 0.975, 11, 0.975, 21};
    const std::vector<double> kld{0.01, 0.02};
    std::vector<double> out(2 * 5);
    place_columns(out, 5, 0, view(triples, 2, 2, 3, 1, 1));  // mean, sd: the ID column dropped
    place_columns(out, 5, 2, view(records, 2, 2, 2, 4, 1));  // element i = odd column 2i + 1, transposed
    place_columns(out, 5, 4, view(kld, 2, 1, 1, 1));
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.1, 10, 11, 0.01, 0.7, 0.2, 20, 21, 0.02}));
}

TEST(SummaryMatrix, NegativeStridesAndMisalignedData) {
    std::vector<std::byte> raw(4 + 3 * sizeof(double));
    const double values[3] = {1.5, 2.5, 3.5};
    std::memcpy(raw.data() + 4, values, sizeof(values));  // as a counted file's values lie
    const StridedBlock reversed{raw.data() + 4 + 2 * sizeof(double), 3, 1, -8, 8};
    std::vector<double> out(3);
    place_columns(out, 1, 0, reversed);
    EXPECT_EQ(out, (std::vector<double>{3.5, 2.5, 1.5}));
}

TEST(SummaryMatrix, RefusesBlocksThatDoNotFit) {
    const std::vector<double> v(12, 1.0);
    std::vector<double> out(3 * 2);
    EXPECT_THROW(place_columns(out, 2, 0, view(v, 4, 1, 1, 1)), ShapeError);  // 4 rows into 3
    EXPECT_THROW(place_columns(out, 2, 1, view(v, 3, 2, 2, 1)), ShapeError);  // past the width
    EXPECT_THROW(place_columns(out, 2, -1, view(v, 3, 1, 1, 1)), ShapeError);
    std::vector<double> none;
    place_columns(none, 3, 0, view(v, 0, 3, 3, 1));  // no rows: nothing to copy
}

TEST(SummaryMatrix, CellCountsAreChecked) {
    EXPECT_EQ(matrix_cells(1000000, 8), 8000000u);
    EXPECT_EQ(matrix_cells(0, 5), 0u);
    EXPECT_FALSE(matrix_cells(-1, 3));
    EXPECT_FALSE(matrix_cells(std::int64_t{1} << 40, std::int64_t{1} << 30));
    EXPECT_FALSE(matrix_cells(std::int64_t{1} << 61, 1));  // the bytes overflow, not the cells
}

}  // namespace
