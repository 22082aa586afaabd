#include "velmor/core/random/names.hpp"

#include "velmor/core/io.hpp"
#include "velmor/core/trellan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace vr = velmor::random;
namespace fs = std::filesystem;

namespace {

using I = std::vector<std::int64_t>;
using D = std::vector<double>;

TEST(RandomNames, FirstRowOfEachPosition) {
    EXPECT_EQ(vr::first_rows(I{2, -1, 0, 2, 0, 7}, 4), (I{2, -1, 0, -1}));
    EXPECT_EQ(vr::first_rows(I{}, 2), (I{-1, -1}));
    EXPECT_EQ(vr::first_rows(I{0, 1}, 0), I{});
}

class RandomReferenceNames : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmor_random_names_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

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
    for (const Case& c : {Case{{1.0, 2.0}, 1, "a\nb\n"}, Case{{2.0, 10.0, 11.0}, 1, "a\nb\nc\n"},
                          Case{{2.0, 10.0}, 1, "a\n"}, Case{{2.0, 10.0}, 2, "a\nb\n"},
                          Case{{2.0, 10.0}, 1, "a\n\"open\n"}}) {
        EXPECT_FALSE(vr::reference_names_fit(locations(c.stored, c.cols), names(c.names), mine)) << c.names;
    }
    EXPECT_FALSE(vr::reference_names_fit((dir_ / "none").string(), names("a\nb\n"), mine));
    EXPECT_FALSE(vr::reference_names_fit(locations({2.0, 10.0}), (dir_ / "none").string(), mine));
}

}  // namespace
