// Directory listings and appends of the core's io layer.
#include "velmor/core/io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives each test an empty directory of its own. The process id in its name keeps test processes
// that run at the same time apart.
class IoDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmor_io_directories_" + std::to_string(::getpid()));
        // A run that was killed before TearDown may have left a directory under the same process
        // id.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Sets access and modification time alike, in microseconds. The ASSERT only returns from this
    // helper; the calling test is marked failed but runs on.
    static void set_mtime(const fs::path& p, long sec, long usec) {
        const struct timeval times[2] = {{sec, usec}, {sec, usec}};
        ASSERT_EQ(::utimes(p.c_str(), times), 0);
    }

    fs::path dir_;
};

// The system lists a directory in no fixed order, so the names are sorted before they are
// compared.
std::vector<std::string> names_of(const std::vector<velmor::io::Subdirectory>& found) {
    std::vector<std::string> out;
    for (const auto& d : found) out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(IoDirectories, SubdirectoriesFollowLinksAndPassOverOtherKinds) {
    fs::create_directory(dir_ / "run-1");
    set_mtime(dir_ / "run-1", 1000, 250000);
    fs::create_directory(dir_ / "target");
    set_mtime(dir_ / "target", 2000, 0);
    // The link's target does not start with "run", so run-link can only be found by the link's own
    // name, while its time below is the target's 2000 s.
    fs::create_directory_symlink(dir_ / "target", dir_ / "run-link");
    fs::create_symlink(dir_ / "gone", dir_ / "run-dangling");
    std::ofstream(dir_ / "run-file") << "x";
    // Opening a fifo for reading blocks until a writer comes, so a listing that opened each entry
    // that way would hang here.
    ASSERT_EQ(::mkfifo((dir_ / "run-fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "other");

    // Starts at a value that is not success, so the 0 expected below must have been written by the
    // call.
    int error = -1;
    const auto found = velmor::io::subdirectories(dir_.string(), "run", error);
    ASSERT_TRUE(found);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(names_of(*found), (std::vector<std::string>{"run-1", "run-link"}));
    for (const auto& d : *found) {
        EXPECT_EQ(d.mtime_sec, d.name == "run-1" ? 1000 : 2000) << d.name;
        // 250000 microseconds are 250000000 nanoseconds; a listing that kept whole seconds only
        // would give 0.
        EXPECT_EQ(d.mtime_nsec, d.name == "run-1" ? 250000000 : 0) << d.name;
    }
    // An empty prefix takes every directory, never "." or "..".
    EXPECT_EQ(names_of(*velmor::io::subdirectories(dir_.string(), "", error)),
              (std::vector<std::string>{"other", "run-1", "run-link", "target"}));
}

TEST_F(IoDirectories, SubdirectoriesOfWhatIsNoDirectoryAreNothing) {
    std::ofstream(dir_ / "file") << "x";
    // Both paths yield no listing, and only the error code tells a missing path from one that is a
    // file.
    for (const auto& [path, expected] : {std::pair{dir_ / "missing", ENOENT}, std::pair{dir_ / "file", ENOTDIR}}) {
        int error = 0;
        EXPECT_FALSE(velmor::io::subdirectories(path.string(), "", error)) << path;
        EXPECT_EQ(error, expected) << path;
    }
}

TEST_F(IoDirectories, AppendReportsTheStateBeforeAndAfter) {
    const fs::path file = dir_ / "Model.ini";
    std::ofstream(file) << "abc";
    const std::string more = "defg";
    // The span only views the bytes of `more`, which must outlive the call.
    const auto [before, after] = velmor::io::append_file(
        file.string(), std::as_bytes(std::span(more.data(), more.size())));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdefg");

    // Taken after the file was read back, which is harmless: reading can move the access time, but
    // not the size, mtime or ctime compared below.
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(before.size, 3);
    EXPECT_EQ(after.size, 7);
    // The same inode before and after means the bytes went into the existing file, not into a new
    // one renamed over it.
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_EQ(after.inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(after.device, static_cast<std::uint64_t>(st.st_dev));
    // Seconds and nanoseconds are joined into one count; the LL factor makes the product at least
    // 64 bits wide.
    EXPECT_EQ(after.mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
    EXPECT_EQ(after.ctime_ns, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);

    // Only an existing regular file is appended to.
    for (const auto& [path, expected] : {std::pair{dir_ / "missing", ENOENT}, std::pair{dir_, EISDIR}}) {
        try {
            velmor::io::append_file(path.string(), std::as_bytes(std::span(more.data(), more.size())));
            // ADD_FAILURE does not return, so the second path is still tried when the first is
            // wrongly accepted.
            ADD_FAILURE() << path;
        } catch (const velmor::Error& e) {
            EXPECT_EQ(e.os_errno(), expected) << path;
        }
    }
    // The refused append must not have created the file either.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
