#include "velmor/core/sections/reference_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmor::sections;

namespace {

ReferenceNames read(std::vector<std::string_view> lines) { return read_reference_names(lines); }

TEST(ReferenceNames, WorkedExample) {
    const auto r = read({"!KELD.Data1!", "filename = $kelddatadir/y.dat", "weights = w.dat", "", "!Predictor!",
                         "offset = /tmp/r/data.files/off.dat", "", "!x!", "type = Linear",
                         "covariates = $kelddatadir/fixed-1.dat", "", "!idx!", "type = FFIELD",
                         "covariates = a/b/cov.dat", "weights = $kelddatadir/rw.dat", "", "!KELD.Model!",
                         "covariates = z.dat"});
    EXPECT_EQ(r.data, (NamedEntries{{"file.data", "y.dat"}, {"file.weights", "w.dat"}}));
    EXPECT_EQ(r.offset, "off.dat");
    EXPECT_EQ(r.fixed, std::vector<std::string>{"fixed-1.dat"});
    ASSERT_EQ(r.random.size(), 1u);
    EXPECT_EQ(r.random[0].name, "idx");
    EXPECT_EQ(r.random[0].entries, (NamedEntries{{"type", "FFIELD"}, {"covariates", "cov.dat"}, {"weights", "rw.dat"}}));
}

TEST(ReferenceNames, SectionsEndAtEmptyLinesAndHeaders) {
    auto r = read({"!c!", "type = iid", "", "weights = w.dat", "!d!", "type = besag", "!e!"});
    ASSERT_EQ(r.random.size(), 2u);
    EXPECT_EQ(r.random[0].entries, (NamedEntries{{"type", "iid"}}));
    EXPECT_EQ(r.random[1].name, "d");

    r = read({"!c!", "covariates = early.dat", "type = linear"});
    EXPECT_TRUE(r.fixed.empty());
    EXPECT_TRUE(r.random.empty());

    r = read({"!", "type = iid", "! Predictor !", "type = x", "!Predictor!", "offset= a", "offset  = b"});
    ASSERT_EQ(r.random.size(), 2u);
    EXPECT_EQ(r.random[0].name, "");
    EXPECT_EQ(r.random[1].name, " Predictor ");
    EXPECT_FALSE(r.offset);
}

TEST(ReferenceNames, OnlyBareFileNamesAreKept) {
    const auto r = read({"!KELD.Data1!", "filename = keep.dat", "!KELD.Data2!", "filename = a/..", "!Predictor!",
                         "offset = dir/", "!a!", "type = linear", "covariates = f1.dat", "!b!", "type = linear",
                         "covariates = x\\y", "!c!", "type = linear", "covariates = f3.dat", "!r!", "type = iid",
                         "covariates = .", "locations = loc.dat"});
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(r.offset);
    EXPECT_EQ(r.fixed, std::vector<std::string>{"f1.dat"});
    ASSERT_EQ(r.random.size(), 1u);
    EXPECT_EQ(r.random[0].entries, (NamedEntries{{"type", "iid"}, {"locations", "loc.dat"}}));
}

struct NameCase {
    const char* input;
    const char* name;
    bool bare;
};

class KeyLineName : public ::testing::TestWithParam<NameCase> {};

TEST_P(KeyLineName, LastPathComponent) {
    const auto& c = GetParam();
    EXPECT_EQ(key_line_name(c.input), c.name);
    EXPECT_EQ(is_bare_file_name(key_line_name(c.input)), c.bare);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyLineName,
                         ::testing::Values(NameCase{"filename = $kelddatadir/y.dat", "y.dat", true},
                                           NameCase{"filename = y.dat", "y.dat", true},
                                           NameCase{"filename = a=b", "a=b", true},
                                           NameCase{"filename = dir/", "", false},
                                           NameCase{"filename =", "", false},
                                           NameCase{"filename = ..", "..", false},
                                           NameCase{"filename = \"q.dat\"", "\"q.dat\"", true},
                                           NameCase{"filename = C:\\x.dat", "C:\\x.dat", false}));

TEST(StripSpace, InterpretersWhiteSpace) {
    EXPECT_EQ(strip_space(" \t\x1c a b \r\n\x0b\x0c"), "a b");
    EXPECT_EQ(strip_space("\xc2\xa0x\xe2\x80\xa8\xe3\x80\x80"), "x");  // U+00A0, U+2028, U+3000
    EXPECT_EQ(strip_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");             // U+200B is no white space
    EXPECT_EQ(strip_space("x\xc3\xa0"), "x\xc3\xa0");                     // a letter ending in 0xa0
    EXPECT_EQ(strip_space(""), "");
}

}  // namespace
