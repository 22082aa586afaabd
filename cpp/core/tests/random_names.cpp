/*
 * Checks the mapping from positions back to rows, and the test of whether stored reference files
 * still describe a component's values. The fixture writes a locations matrix and a names file to a
 * temporary directory, and the tests pass their paths on. One test covers the content rules, the
 * other bounds the memory spent on oversized files.
 */
#include "velmor/core/random/names.hpp"

#include "velmor/core/io.hpp"
#include "velmor/core/trellan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace vr = velmor::random;
namespace fs = std::filesystem;

namespace {

using I = std::vector<std::int64_t>;
using D = std::vector<double>;

TEST(RandomNames, FirstRowOfEachPosition) {
    // Position 0 first occurs at row 2 and position 2 at row 0; positions 1 and 3 never occur and
    // get -1. The -1 and the 7, which is outside the four positions, are skipped.
    EXPECT_EQ(vr::first_rows(I{2, -1, 0, 2, 0, 7}, 4), (I{2, -1, 0, -1}));
    EXPECT_EQ(vr::first_rows(I{}, 2), (I{-1, -1}));
    EXPECT_EQ(vr::first_rows(I{0, 1}, 0), I{});
}

class RandomReferenceNames : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("velmor_random_names_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Each call overwrites the same loc.dat, so an earlier path then refers to the new content.
    std::string locations(const D& values, std::int32_t cols = 1) {
        velmor::trellan::Matrix m;
        m.rows = static_cast<std::int32_t>(values.size()) / cols;
        m.cols = cols;
        m.dvalues = values;
        const std::string path = (dir_ / "loc.dat").string();
        velmor::io::replace_file(path, velmor::trellan::serialize(m));
        return path;
    }
    std::string names(const std::string& text) {
        const std::string path = (dir_ / "names.dat").string();
        velmor::io::replace_file(path, std::as_bytes(std::span(text.data(), text.size())));
        return path;
    }

    fs::path dir_;
};

TEST_F(RandomReferenceNames, FitOnlyTheSameValueSet) {
    const D mine{2.0, 10.0};
    EXPECT_TRUE(vr::reference_names_fit(locations({2.0, 10.0}), names("\"2\"\n\"10\"\n"), mine));
    struct Case {
        D stored;
        std::int32_t cols;
        std::string names;
    };
    // In order: another value, an extra value, too few names, one row of two columns instead of a
    // column, and a quote that is never closed.
    for (const Case& c : {Case{{1.0, 2.0}, 1, "a\nb\n"}, Case{{2.0, 10.0, 11.0}, 1, "a\nb\nc\n"},
                          Case{{2.0, 10.0}, 1, "a\n"}, Case{{2.0, 10.0}, 2, "a\nb\n"},
                          Case{{2.0, 10.0}, 1, "a\n\"open\n"}}) {
        EXPECT_FALSE(vr::reference_names_fit(locations(c.stored, c.cols), names(c.names), mine)) << c.names;
    }
    EXPECT_FALSE(vr::reference_names_fit((dir_ / "none").string(), names("a\nb\n"), mine));
    EXPECT_FALSE(vr::reference_names_fit(locations({2.0, 10.0}), (dir_ / "none").string(), mine));
}

long max_resident_kib() {
    // This is the process's peak, in KiB on Linux. It never falls, so a difference of two readings
    // shows how far a new peak rose.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Files of a GiB (sparse: no disk is used) where the component can use a few bytes: a locations
// file whose header fits and whose values never end, a names file of one endless line, and one
// of more lines than values. None is read further than the component could use.
TEST_F(RandomReferenceNames, ReadsNoMoreThanTheComponentCanUse) {
    const D mine{2.0, 10.0};
    const std::string good_locations = locations(mine);
    const std::string good_names = names("a\nb\n");
    ASSERT_TRUE(vr::reference_names_fit(good_locations, good_names, mine));

    auto grown = [](const std::string& path, const std::string& head) {
        // The temporary stream is closed at the end of this statement, so the head is on disk
        // before the file is extended.
        std::ofstream(path, std::ios::binary) << head;
        std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
        return path;
    };
    // Taken after a successful check, so the memory that an ordinary read needs is already in the
    // baseline.
    const long before = max_resident_kib();
    std::string header;
    {
        std::ifstream in(good_locations, std::ios::binary);
        header.assign(std::istreambuf_iterator<char>(in), {});
    }
    header.resize(4 * 7);  // the header only: the values run into the sparse tail
    EXPECT_FALSE(vr::reference_names_fit(grown((dir_ / "big-loc.dat").string(), header), good_names, mine));
    EXPECT_FALSE(vr::reference_names_fit(good_locations, grown((dir_ / "long-name.dat").string(), "a\n"), mine));
    EXPECT_FALSE(vr::reference_names_fit(good_locations, grown((dir_ / "many.dat").string(), "a\nb\nc\n"), mine));
    // The 32 MiB allowance is far below one 1 GiB file, so loading any of the three whole would
    // fail here.
    EXPECT_LT(max_resident_kib() - before, 32 * 1024);
}

}  // namespace
