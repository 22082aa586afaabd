#include "velmor/core/trellan.hpp"

#include "trellan_bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using velmor::trellan::Matrix;

using velmor::testing::trellan_bytes;

TEST(Trellan, DenseInt32ColumnMajor) {
    auto m = velmor::trellan::parse(trellan_bytes({9, 6, 2, 3, 0, 0}, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->sparse);
    EXPECT_FALSE(m->float64);
    EXPECT_EQ(m->rows, 2);
    EXPECT_EQ(m->cols, 3);
    EXPECT_EQ(m->ivalues, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Trellan, ExtraHeaderWordsAreSkipped) {
    auto m = velmor::trellan::parse(trellan_bytes({0, 6, 2, 3, 0, 0, 77, 88}, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ivalues.front(), 1);
}

TEST(Trellan, ValueTypeAndStorageWords) {
    for (int type : {1, 2, -1}) {
        auto m = velmor::trellan::parse(trellan_bytes({0, 2, 1, 2, 0, type}, {}, {1.5, 2.5}));
        ASSERT_TRUE(m) << type;
        EXPECT_TRUE(m->float64);
        EXPECT_EQ(m->dvalues[1], 2.5);
    }
    for (int storage : {1, 2, -1}) {
        auto m = velmor::trellan::parse(trellan_bytes({0, 1, 3, 4, storage, 1}, {2, 3}, {7.0}));
        ASSERT_TRUE(m) << storage;
        EXPECT_TRUE(m->sparse);
        EXPECT_EQ(m->row_index[0], 2);
        EXPECT_EQ(m->col_index[0], 3);
    }
}

TEST(Trellan, MalformedFilesAreNotMatrices) {
    const std::vector<std::vector<std::byte>> bad = {
        {},                                                   // empty
        trellan_bytes({0, 6, 2, 3, 0}, {1, 2, 3, 4, 5, 6}),            // H = 5
        trellan_bytes({0, 6, 4, 2, 0, 0}, {1, 2, 3, 4, 5, 6}),         // N != rows * cols
        trellan_bytes({0, 0, 2, 2, 0, 0}),                             // N = 0 but 2 x 2
        trellan_bytes({0, 6, 2, 3, 0, 0}, {1, 2, 3, 4, 5}),            // body one value short
        trellan_bytes({0, -1, 0, 0, 1, 1}),                            // negative N
        trellan_bytes({0, 0x7fffffff, 1, 1, 1, 1}),                    // huge N, tiny file
        trellan_bytes({0, 1, 3, 3, 1, 1}, {3, 0}, {1.0}),              // row index == rows
        trellan_bytes({0, 1, 3, 3, 1, 1}, {-1, 0}, {1.0}),             // negative index
    };
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(velmor::trellan::parse(bad[i])) << "case " << i;
    // A negative H, or one that promises more words than the file has.
    std::vector<std::byte> neg;
    velmor::append_le<std::int32_t>(neg, -3);
    EXPECT_FALSE(velmor::trellan::parse(neg));
    std::vector<std::byte> huge;
    velmor::append_le<std::int32_t>(huge, 0x7fffffff);
    EXPECT_FALSE(velmor::trellan::parse(huge));
}

TEST(Trellan, OutOfRangeIndexReadsWithoutCheck) {
    auto bytes = trellan_bytes({0, 1, 3, 3, 1, 1}, {3, 0}, {1.0});
    auto m = velmor::trellan::parse(bytes, /*check_indices=*/false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->row_index[0], 3);
}

TEST(Trellan, EmptyMatrices) {
    auto dense = velmor::trellan::parse(trellan_bytes({0, 0, 0, 5, 0, 1}));
    ASSERT_TRUE(dense);
    EXPECT_EQ(dense->cols, 5);
    auto sparse = velmor::trellan::parse(trellan_bytes({0, 0, 3, 4, 1, 1}));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->stored(), 0u);
}

TEST(Trellan, TrailingBytesAreIgnored) {
    auto bytes = trellan_bytes({0, 6, 2, 3, 0, 0}, {1, 2, 3, 4, 5, 6, 99});
    EXPECT_TRUE(velmor::trellan::parse(bytes));
}

TEST(Trellan, WriterProducesWhatTheReaderReads) {
    Matrix m;
    m.rows = 3;
    m.cols = 4;
    m.sparse = true;
    m.row_index = {0, 0, 2};
    m.col_index = {0, 0, 3};
    m.dvalues = {1.5, 2.5, -1.0};
    auto dir = std::filesystem::temp_directory_path() / "velmor_trellan_test";
    std::filesystem::create_directories(dir);
    velmor::trellan::write(dir / "m.dat", m);
    auto back = velmor::trellan::read(dir / "m.dat");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->row_index, m.row_index);
    EXPECT_EQ(back->col_index, m.col_index);
    EXPECT_EQ(back->dvalues, m.dvalues);
    std::filesystem::remove_all(dir);

    Matrix bad = m;
    bad.row_index[2] = 3;
    EXPECT_THROW(velmor::trellan::serialize(bad), velmor::FormatError);
    Matrix dense;
    dense.rows = 2;
    dense.cols = 2;
    dense.float64 = false;
    dense.ivalues = {1, 2, 3};
    EXPECT_THROW(velmor::trellan::serialize(dense), velmor::FormatError);
}

}  // namespace

namespace {

// A view in any memory order gives the same file as the column-major matrix it shows.
TEST(Trellan, DenseViewGathersAnyMemoryOrder) {
    const double row_major[6] = {0, 1, 2, 3, 4, 5};  // 2 x 3, element (i, j) at 3 i + j
    Matrix m;
    m.rows = 2;
    m.cols = 3;
    m.dvalues = {0, 3, 1, 4, 2, 5};
    const auto expected = velmor::trellan::serialize(m);
    EXPECT_EQ(velmor::trellan::serialize(velmor::trellan::DenseView{2, 3, row_major, 3, 1}), expected);
    // The same matrix read backwards from the last element.
    const double reversed[6] = {5, 4, 3, 2, 1, 0};
    EXPECT_EQ(velmor::trellan::serialize(velmor::trellan::DenseView{2, 3, reversed + 5, -3, -1}), expected);
    auto parsed = velmor::trellan::parse(expected);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dvalues, m.dvalues);
    EXPECT_THROW(velmor::trellan::serialize(velmor::trellan::DenseView{-1, 3, row_major, 3, 1}), velmor::FormatError);
}

}  // namespace

namespace {

// The file written from a view holds exactly the bytes serialize() gives, whether the view's
// memory is written as it stands (column-major, no gaps) or gathered first; a longer file that
// was there before is replaced as a whole.
TEST(Trellan, DenseViewWritesWhatItSerializes) {
    using velmor::trellan::DenseView;
    const double values[6] = {0.5, -1, 2, 3e300, -0.0, 7};
    const DenseView views[] = {
        {2, 3, values, 1, 2},       // column-major: written from the view's own memory
        {2, 3, values, 3, 1},       // row-major: gathered
        {6, 1, values, 1, 6},       // one column
        {1, 6, values, 6, 1},       // one row
        {3, 1, values + 4, -2, 1},  // backwards with a gap
        {0, 3, values, 1, 0},       // no values
    };
    const auto dir = std::filesystem::temp_directory_path() / ("velmor_trellan_view_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "v.dat";
    for (const auto& view : views) {
        { std::ofstream(path) << std::string(500, 'x'); }
        velmor::trellan::write(path, view);
        std::ifstream in(path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto expected = velmor::trellan::serialize(view);
        ASSERT_EQ(got.size(), expected.size()) << view.rows << "x" << view.cols;
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size()), 0) << view.rows << "x" << view.cols;
    }
    EXPECT_THROW(velmor::trellan::write(path, DenseView{-1, 3, values, 1, 1}), velmor::FormatError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(dir);
}

// A matrix given column by column is the file of the same matrix stacked first: columns of
// values and constants alike, constants longer than the block they are written from, no rows.
TEST(Trellan, ColumnsWriteWhatTheStackedMatrixSerializes) {
    using velmor::trellan::Column;
    using velmor::trellan::DenseView;
    const auto dir = std::filesystem::temp_directory_path() / ("velmor_trellan_columns_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "c.dat";
    for (std::int32_t rows : {0, 3, 20001}) {
        std::vector<double> a(static_cast<std::size_t>(rows)), b(static_cast<std::size_t>(rows));
        for (std::int32_t i = 0; i < rows; ++i) {
            a[static_cast<std::size_t>(i)] = i;
            b[static_cast<std::size_t>(i)] = -0.5 * i;
        }
        const Column columns[] = {{a.data(), 0}, {nullptr, 1.0}, {b.data(), 0}, {nullptr, -0.0}};
        std::vector<double> stacked;  // column-major
        for (const auto& c : columns) {
            for (std::int32_t i = 0; i < rows; ++i) stacked.push_back(c.data ? c.data[i] : c.constant);
        }
        velmor::trellan::write_columns(path, rows, columns);
        std::ifstream in(path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto expected = velmor::trellan::serialize(DenseView{rows, 4, stacked.data(), 1, rows});
        ASSERT_EQ(got.size(), expected.size()) << rows;
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size()), 0) << rows;
    }
    EXPECT_THROW(velmor::trellan::write_columns(path, -1, {}), velmor::FormatError);
    std::filesystem::remove_all(dir);
}

}  // namespace
