/*
 * Pins down how a file of doubles is recognised from its size and first int32 alone, then read and
 * written. A size divisible by 8 is plain values; 4 + 8n bytes are a counted file only when the
 * first word equals a positive n; zero bytes are the empty form. parse applies these rules to
 * bytes in memory, and write and read must agree with them on disk.
 */
#include "velmor/core/f64vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using velmor::f64vector::Form;

std::vector<std::byte> le_bytes(std::initializer_list<int> raw) {
    std::vector<std::byte> out;
    for (int b : raw) out.push_back(static_cast<std::byte>(b));
    return out;
}

// n and values are separate so that the count can disagree with the data; the values are 1, 2, 3
// and so on.
std::vector<std::byte> counted_header(std::int32_t n, std::size_t values) {
    std::vector<std::byte> out;
    velmor::append_le<std::int32_t>(out, n);
    for (std::size_t i = 0; i < values; ++i) velmor::append_le<double>(out, static_cast<double>(i + 1));
    return out;
}

TEST(F64Vector, ClassifiesEverySize) {
    struct Case {
        std::uint64_t size;
        std::int32_t first;
        std::optional<Form> form;
        std::uint64_t count;
    };
    // The first word matters only for sizes of the form 4 + 8n: 20 bytes need a count of exactly
    // 2, while 16 bytes are two plain values whatever the first word says. Four bytes with a count
    // of 0 match no form.
    const Case cases[] = {
        {0, 0, Form::Empty, 0},     {8, 1, Form::Plain, 1},     {4, 0, std::nullopt, 0},
        {12, 1, Form::Counted, 1},  {12, 2, std::nullopt, 0},   {20, 2, Form::Counted, 2},
        {20, 3, std::nullopt, 0},   {20, -1, std::nullopt, 0},  {20, 0, std::nullopt, 0},
        {16, 1, Form::Plain, 2},    {7, 0, std::nullopt, 0},    {11, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto L = velmor::f64vector::classify(c.size, c.first);
        // The fatal check comes first because the body below dereferences c.form.
        ASSERT_EQ(L.has_value(), c.form.has_value()) << "size " << c.size << " first " << c.first;
        if (L) {
            EXPECT_EQ(L->form, *c.form) << "size " << c.size;
            EXPECT_EQ(L->count, c.count) << "size " << c.size;
        }
    }
}

TEST(F64Vector, DecodesLittleEndianOnEveryHost) {
    // Lowest byte first, these are 0x3FF0000000000000, the IEEE 754 pattern of 1.0.
    auto v = velmor::f64vector::parse(le_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ((*v)[0], 1.0);
}

TEST(F64Vector, CountedFileWithTrailingBytes) {
    auto bytes = counted_header(2, 2);
    // 20 bytes grow to 24, which divides by 8, so the count word is now read as part of the first
    // value. At 28 bytes a count of 3 would be needed, but the word still says 2.
    bytes.resize(bytes.size() + 4);  // 8 + 8n bytes: plain form, n + 1 values
    auto v = velmor::f64vector::parse(bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 3u);
    bytes.resize(bytes.size() + 4);  // 12 + 8n: no form
    EXPECT_FALSE(velmor::f64vector::parse(bytes));
}

TEST(F64Vector, HugeCountInTinyFileIsNotAVector) {
    auto bytes = counted_header(0x7fffffff, 1);
    auto v = velmor::f64vector::parse(bytes);
    EXPECT_FALSE(v);  // 12 bytes, count says 2^31 - 1: neither form
}

TEST(F64Vector, RoundTripsThroughAFile) {
    auto dir = std::filesystem::temp_directory_path() / "velmor_f64_test";
    std::filesystem::create_directories(dir);
    const std::vector<double> values = {1.5, -2.0, std::nan(""), INFINITY};
    for (bool counted : {true, false}) {
        auto path = dir / (counted ? "counted.dat" : "plain.dat");
        velmor::f64vector::write(path, values, counted);
        EXPECT_EQ(std::filesystem::file_size(path), values.size() * 8 + (counted ? 4 : 0));
        auto back = velmor::f64vector::read(path);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), values.size());
        EXPECT_EQ((*back)[0], 1.5);
        // NaN compares unequal to itself, so the vectors cannot be compared as a whole.
        EXPECT_TRUE(std::isnan((*back)[2]));
    }
    EXPECT_FALSE(velmor::f64vector::read(dir / "missing.dat"));
    // A counted file without values would be four bytes holding 0, which classify does not
    // recognise, so the writer refuses to make one.
    EXPECT_THROW(velmor::f64vector::serialize({}, true), velmor::FormatError);
    std::filesystem::remove_all(dir);
}

}  // namespace
