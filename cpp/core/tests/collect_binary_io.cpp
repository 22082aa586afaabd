#include "velmor/core/collect/binary_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

namespace bio = velmor::binary_io;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(RecordVector, DecodesRecordsOfOneWidth) {
    // Two records of width 2 whose first values are 0: the widths say what is data.
    const std::vector<double> v{2, 0, 1.5, 2, 0, 2.5};
    auto r = bio::decode_records(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rows, 2u);
    EXPECT_EQ(r->width, 2u);
    EXPECT_EQ(r->values, (std::vector<double>{0, 1.5, 0, 2.5}));

    auto single = bio::decode_records(std::vector<double>{1, 7});
    ASSERT_TRUE(single);
    EXPECT_EQ(single->rows, 1u);
    EXPECT_EQ(single->values, std::vector<double>{7});
}

TEST(RecordVector, RejectsEveryMisfit) {
    const std::vector<std::vector<double>> bad{
        {},                      // nothing to decode
        {0},                     // a width of 0
        {0, 0, 0},               // a width of 0 is never a record
        {2, 1},                  // record cut short
        {2, 1, 2, 2, 3},         // second record cut short
        {2, 1, 2, 3, 4, 5, 6},   // second width differs (and misfits)
        {2, 1, 2, 1, 3, 4},      // second width differs
        {1.5, 1, 2},             // width not whole
        {-1, 1},                 // negative width
        {nan, 1},                // NaN width
        {inf, 1},                // infinite width
        {1e300, 1},              // width far beyond the values
        {3, 1, 2},               // width beyond the values
    };
    for (const auto& v : bad) EXPECT_FALSE(bio::decode_records(v)) << v.size();
}

TEST(RecordVector, EncodesWhatItDecodes) {
    const std::vector<double> values{1, 2, 3, 4, 5, 6};
    auto enc = bio::encode_records(values, 3);
    EXPECT_EQ(enc, (std::vector<double>{3, 1, 2, 3, 3, 4, 5, 6}));
    auto back = bio::decode_records(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->values, values);
    EXPECT_THROW(bio::encode_records(values, 4), velmor::FormatError);
    EXPECT_THROW(bio::encode_records(values, 0), velmor::FormatError);
}

TEST(VectorList, DecodesStrictly) {
    auto ok = bio::decode_vector_list(std::vector<double>{2, 0.1, 1, 0.2, 2, 0, 1, 5, 6});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[0].offset, 1u);
    EXPECT_EQ((*ok)[0].points, 2u);
    EXPECT_EQ((*ok)[1].points, 0u);
    EXPECT_EQ((*ok)[2].offset, 7u);
    EXPECT_EQ((*ok)[2].points, 1u);
    EXPECT_TRUE(bio::decode_vector_list(std::vector<double>{}));
    EXPECT_TRUE(bio::decode_vector_list(std::vector<double>{})->empty());

    const std::vector<std::vector<double>> bad{
        {1, 5},          // pair cut short
        {2.5, 1, 2, 3, 4, 5},  // count not whole
        {-1},            // negative count
        {nan},           // NaN count
        {1e300, 1, 2},   // count beyond the values
        {1, 5, 6, 3, 1, 2},  // last element cut short
    };
    for (const auto& v : bad) EXPECT_FALSE(bio::decode_vector_list(v)) << v.size();

    const std::vector<std::vector<std::pair<double, double>>> elements{{{0.1, 1}, {0.2, 2}}, {}, {{5, 6}}};
    EXPECT_EQ(bio::encode_vector_list(elements), (std::vector<double>{2, 0.1, 1, 0.2, 2, 0, 1, 5, 6}));
}

TEST(VectorList, LenientSplitTruncatesAndStopsAtACutRecord) {
    struct Case {
        std::vector<double> v;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // (offset, points)
    };
    const Case cases[] = {
        {{2.7, 1, 2, 3, 4}, {{1, 2}}},                 // count truncated to 2
        {{0, 1, 7, 8}, {{1, 0}, {2, 1}}},              // an empty record, then one pair
        {{-3, 1, 7, 8}, {{1, 0}, {2, 1}}},             // a negative count is an empty record
        {{1, 5, 6, 3, 1, 2}, {{1, 1}}},                // the cut record is dropped
        {{3, 1, 2}, {}},                               // nothing complete
        {{1e300, 1, 2}, {}},                           // a huge count is cut short, not allocated
    };
    for (const auto& c : cases) {
        auto split = bio::split_vector_list_lenient(c.v);
        EXPECT_FALSE(split.bad_count);
        ASSERT_EQ(split.segments.size(), c.segments.size());
        for (std::size_t k = 0; k < c.segments.size(); ++k) {
            EXPECT_EQ(split.segments[k].offset, c.segments[k].first);
            EXPECT_EQ(split.segments[k].points, c.segments[k].second);
        }
    }
    auto bad = bio::split_vector_list_lenient(std::vector<double>{1, 5, 6, nan, 1, 2});
    ASSERT_TRUE(bad.bad_count);
    EXPECT_EQ(*bad.bad_count, 3u);
    EXPECT_EQ(bad.segments.size(), 1u);
}

class VectorFile : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmor_bio_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path file(const char* name, const std::vector<std::byte>& bytes) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
};

TEST_F(VectorFile, ProbesAndReadsBothForms) {
    const std::vector<double> values{1.5, -2, 3};
    for (bool counted : {false, true}) {
        auto p = file("v.dat", velmor::f64vector::serialize(values, counted));
        bio::FileLayout where;
        ASSERT_EQ(bio::probe_vector_file(p, where), bio::Probe::Ok);
        std::vector<double> out(where.layout.count);
        ASSERT_TRUE(bio::read_vector_values(p, where, out));
        EXPECT_EQ(out, values);
    }
}

TEST_F(VectorFile, MissingUnusableAndChangedFiles) {
    bio::FileLayout where;
    EXPECT_EQ(bio::probe_vector_file(dir / "absent", where), bio::Probe::Missing);
    EXPECT_EQ(bio::probe_vector_file(dir, where), bio::Probe::Unusable);
    EXPECT_EQ(bio::probe_vector_file(file("odd", std::vector<std::byte>(9)), where), bio::Probe::Unusable);
    EXPECT_EQ(bio::probe_vector_file(file("four", std::vector<std::byte>(4)), where), bio::Probe::Unusable);

    auto p = file("v.dat", velmor::f64vector::serialize(std::vector<double>{1, 2}, false));
    ASSERT_EQ(bio::probe_vector_file(p, where), bio::Probe::Ok);
    file("v.dat", velmor::f64vector::serialize(std::vector<double>{1}, false));  // shrinks after the probe
    std::vector<double> out(where.layout.count);
    EXPECT_FALSE(bio::read_vector_values(p, where, out));
}

TEST_F(VectorFile, OneDescriptorFromOpenToRead) {
    // The layout comes from the open file; a file that shrinks afterwards reads as short, and
    // what cannot be opened is the open's own OS error.
    auto p = file("v.dat", velmor::f64vector::serialize(std::vector<double>{1, 2, 3}, true));
    bio::VectorFile open(p.string());
    ASSERT_TRUE(open.layout());
    EXPECT_EQ(open.size(), 28u);
    EXPECT_EQ(open.layout()->form, velmor::f64vector::Form::Counted);
    std::vector<double> out(3);
    ASSERT_TRUE(open.read_values(out));
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3}));
    std::vector<double> wrong(2);
    EXPECT_FALSE(open.read_values(wrong));
    std::filesystem::resize_file(p, 12);
    EXPECT_FALSE(open.read_values(out));

    EXPECT_FALSE(bio::VectorFile(file("nine", std::vector<std::byte>(9)).string()).layout());
    for (const auto& [path, err] : {std::pair{dir / "absent", ENOENT}, std::pair{dir, EISDIR}}) {
        try {
            bio::VectorFile refused(path.string());
            ADD_FAILURE() << path << " opened";
        } catch (const velmor::Error& e) {
            EXPECT_EQ(e.os_errno(), err) << path;
        }
    }
}

}  // namespace
