/*
 * Checks which file names are collected from the lines of a Model.ini, sorted into data, offset,
 * fixed and random entries. A header opens a section, its type line decides where later names go,
 * and an empty line or the next header closes it. Names are cut to their last path component and
 * kept only if that is a bare file name. The same text is then read through a stream in pieces of
 * various sizes, and from a file with a bound on its size, and the outcome must not depend on the
 * pieces.
 */
#include "velmor/core/sections/reference_names.hpp"

#include "velmor/core/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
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
    // The keys of a data section are renamed, filename to file.data and weights to file.weights.
    // The type Linear, whatever its case, puts covariates into fixed, while the random section
    // keeps its type as written. The covariates of !KELD.Model! appear nowhere.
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
    // The weights line follows the empty line that closed section c, so it belongs to no section.
    // Section e has no type and gives no entry.
    EXPECT_EQ(r.random[0].entries, (NamedEntries{{"type", "iid"}}));
    EXPECT_EQ(r.random[1].name, "d");

    r = read({"!c!", "covariates = early.dat", "type = linear"});
    // The type has to come before the names: early.dat is read while the section's type is still
    // unknown, and it is not picked up afterwards.
    EXPECT_TRUE(r.fixed.empty());
    EXPECT_TRUE(r.random.empty());

    r = read({"!", "type = iid", "! Predictor !", "type = x", "!Predictor!", "offset= a", "offset  = b"});
    // A lone "!" opens a section with an empty name, and blanks inside a header count, so "!
    // Predictor !" is an ordinary section. Neither "offset= a" nor "offset  = b" is spelled as an
    // offset line.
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
    // A refused name has a different reach in each group. In the data sections "a/.." also takes
    // away the earlier keep.dat. Among the fixed names "x\y" ends the list, so f3.dat is missing
    // too. In a random section only the refused entry itself is left out.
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

// Only a forward slash splits the path. "C:\x.dat" therefore comes back whole and then fails as a
// bare name because of its backslash, while quotes stay part of the name. Just the first equals
// sign separates the key, so "a=b" is a valid name.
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
    // The control character 0x1c counts as white space here, which the C isspace does not accept
    // in the default locale. Blanks inside the text stay.
    EXPECT_EQ(strip_space(" \t\x1c a b \r\n\x0b\x0c"), "a b");
    EXPECT_EQ(strip_space("\xc2\xa0x\xe2\x80\xa8\xe3\x80\x80"), "x");  // U+00A0, U+2028, U+3000
    EXPECT_EQ(strip_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");             // U+200B is no white space
    EXPECT_EQ(strip_space("x\xc3\xa0"), "x\xc3\xa0");                     // a letter ending in 0xa0
    EXPECT_EQ(strip_space(""), "");
}

// The text of a Model.ini read as a stream, in pieces of `size` bytes.
ReferenceNames streamed(std::string_view text, std::size_t size) {
    ReferenceNamesStream stream;
    // The size must be above zero for a text that is not empty, or the loop would not advance. The
    // last piece may be shorter, as substr stops at the end.
    for (std::size_t at = 0; at < text.size(); at += size) stream.feed(text.substr(at, size));
    return stream.finish();
}

void expect_same(const ReferenceNames& a, const ReferenceNames& b) {
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.fixed, b.fixed);
    // The fatal check stops this helper before the loop could index past the end of b.random.
    ASSERT_EQ(a.random.size(), b.random.size());
    for (std::size_t k = 0; k < a.random.size(); ++k) {
        EXPECT_EQ(a.random[k].name, b.random[k].name);
        EXPECT_EQ(a.random[k].entries, b.random[k].entries);
    }
}

// Line ends of three kinds, a CR LF and characters of two to four bytes cut by the pieces, a
// sequence that the decoder refuses, a long line of white space (ending the section) and one of
// text: the pieces' size changes nothing.
TEST(ReferenceNamesStream, PiecesOfAnySizeReadAsTheWholeText) {
    const std::string blank_long(ReferenceNamesStream::kLongestReferenceLine + 7, ' ');
    // One-byte pieces part the CR from the LF after the first header. Taken as two line ends, they
    // would form an empty line, close the section and lose its filename. The last line has no line
    // end, so finish() has to take it.
    const std::string text = "!KELD.Data1!\r\nfilename = $kelddatadir/y\xc3\xa9.dat\rweights = w\xff\xe2\x82.dat\n\n"
                             "!Predictor!\ncross = " + std::string(70000, '1') + "\noffset = \xf0\x9f\x98\x80.dat\r\n\r\n"
                             "!c!\ntype = iid\n" + blank_long + "\nweights = dropped.dat\n"
                             "!d!\ntype = besag\nlocations = \xe2\x82\xac.dat";
    const ReferenceNames whole = streamed(text, text.size());
    // The undecodable bytes in the weights name are dropped, leaving "w.dat". The 70000 digits in
    // !Predictor! do not close that section, as the offset after them is still found.
    EXPECT_EQ(whole.data, (NamedEntries{{"file.data", "y\xc3\xa9.dat"}, {"file.weights", "w.dat"}}));
    EXPECT_EQ(whole.offset, "\xf0\x9f\x98\x80.dat");
    ASSERT_EQ(whole.random.size(), 2u);
    EXPECT_EQ(whole.random[0].entries, (NamedEntries{{"type", "iid"}}));
    EXPECT_EQ(whole.random[1].entries, (NamedEntries{{"type", "besag"}, {"locations", "\xe2\x82\xac.dat"}}));
    for (std::size_t size : {1u, 2u, 3u, 5u, 4096u}) expect_same(streamed(text, size), whole);
}

class ReferenceNamesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time from deleting each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("velmor_reference_names_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ReferenceNamesFile, ReadsNoMoreThanItsBound) {
    const std::string path = (dir_ / "Model.ini").string();
    const std::string text = "!Predictor!\noffset = o.dat\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(read_reference_names_file(path, 1 << 20)->offset, "o.dat");
    // Beyond the bound the result is empty, not a partial reading. The text has 27 bytes, so below
    // a bound of 27 is accepted and 26 is not.
    EXPECT_FALSE(read_reference_names_file(path, 10));
    // Its own size is within the bound; one byte less is not.
    EXPECT_EQ(read_reference_names_file(path, text.size())->offset, "o.dat");
    EXPECT_FALSE(read_reference_names_file(path, text.size() - 1));

    // A file that reports size 0 and reads without end: the read stops at the bound.
    if (std::filesystem::exists("/proc/self/pagemap")) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(read_reference_names_file("/proc/self/pagemap", 8 << 20));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    try {
        read_reference_names_file((dir_ / "missing").string(), 1 << 20);
        ADD_FAILURE() << "a missing file read";
    } catch (const velmor::Error& e) {
        // A file that cannot be opened raises an error carrying the system's code, unlike one that
        // is too large, which gives an empty result.
        EXPECT_EQ(e.os_errno(), ENOENT);
    }
}

}  // namespace
