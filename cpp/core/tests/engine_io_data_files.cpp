#include "velmor/core/engine_io/data_files.hpp"

#include "trellan_bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace velmor::engine_io;

using velmor::testing::trellan_bytes;

TEST(DataFiles, TableReadsDenseColumns) {
    const Table t = parse_table(trellan_bytes({0, 4, 2, 2, 0, 1}, {}, {0, 1, 2.5, 3.5}), 2, "f");
    EXPECT_EQ(t.rows, 2);
    EXPECT_EQ(t.at(1, 0), 1.0);
    EXPECT_EQ(t.at(0, 1), 2.5);
    // int32 tables (the component covariate files) read as reals.
    const Table i = parse_table(trellan_bytes({0, 2, 1, 2, 0, 0}, {7, -1}), 2, "f");
    EXPECT_EQ(i.at(0, 1), -1.0);
}

TEST(DataFiles, TableRefusals) {
    const auto dense = trellan_bytes({0, 2, 1, 2, 0, 1}, {}, {1, 2});
    EXPECT_THROW(parse_table(dense, 5, "f"), InputError);  // wrong column count
    EXPECT_THROW(parse_table(trellan_bytes({0, 1, 1, 2, 1, 1}, {0, 1}, {1}), 2, "f"), InputError);  // sparse
    // A header whose count does not fit the bytes present is no table at all.
    EXPECT_THROW(parse_table(trellan_bytes({0, 1000000, 1000, 1000, 0, 1}, {}, {1, 2}), -1, "f"), InputError);
    try {
        parse_table(dense, 3, "the response file 'x.dat'");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "the response file 'x.dat': has 2 columns; expected 3");
    }
}

TEST(DataFiles, MatrixEntries) {
    // Dense storage keeps the non-zero values with their positions.
    const MatrixEntries d = parse_matrix(trellan_bytes({0, 4, 2, 2, 0, 1}, {}, {0, 5, 6, 0}), "f");
    EXPECT_EQ(d.row, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(d.col, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(d.value, (std::vector<double>{5, 6}));
    // Sparse storage keeps every entry, repeated ones too.
    const MatrixEntries s = parse_matrix(trellan_bytes({0, 2, 3, 3, 1, 1}, {2, 2, 1, 1}, {1.5, 2.5}), "f");
    EXPECT_EQ(s.rows, 3);
    EXPECT_EQ(s.value.size(), 2u);
    // An index outside the extents makes the file unreadable.
    EXPECT_THROW(parse_matrix(trellan_bytes({0, 1, 2, 2, 1, 1}, {2, 0}, {1.0}), "f"), InputError);
}

TEST(DataFiles, IndexValues) {
    EXPECT_EQ(index_value(0.0, 3, "f", 0), 0);
    EXPECT_EQ(index_value(2.0, 3, "f", 0), 2);
    for (double bad : {-1.0, 3.0, 1.5, std::nan(""), 1e300, -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(index_value(bad, 3, "f", 4), InputError) << bad;
}

TEST(DataFiles, IdNames) {
    EXPECT_EQ(parse_id_names("a\r\n\"b c\"\n\" lead\"", "f"), (std::vector<std::string>{"a", "b c", " lead"}));
    EXPECT_EQ(parse_id_names("", "f"), std::vector<std::string>{});
    EXPECT_THROW(parse_id_names("ok\n\"open\n", "f"), InputError);
}

}  // namespace
