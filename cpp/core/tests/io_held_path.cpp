// resolve_held_path: one resolution of a directory path, every step judged for other accounts.
#include "velmor/core/held_path.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using velmor::io::HolderFault;
using velmor::io::resolve_held_path;

namespace {

constexpr uid_t kOther = 65534;  // an account that is neither the test's nor the superuser

class HeldPath : public ::testing::Test {
protected:
    void SetUp() override {
        // The base's own ancestors are the system's temporary directory and those above it.
        base_ = fs::canonical(fs::temp_directory_path()) / ("velmor_held_path_" + std::to_string(::getpid()));
        fs::remove_all(base_);
        dir("");
        if (resolve_held_path(base_.string(), ::getuid()).refusal) {
            GTEST_SKIP() << "the system's temporary directory is itself on a way that others may change";
        }
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path dir(const std::string& name, mode_t mode = 0755) {
        const fs::path p = name.empty() ? base_ : base_ / name;
        fs::create_directories(p);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    void link(const std::string& name, const std::string& target) { fs::create_symlink(target, base_ / name); }

    static bool superuser() { return ::geteuid() == 0; }

    fs::path base_;
};

int os_error(const std::string& path) {
    try {
        resolve_held_path(path, ::getuid());
    } catch (const velmor::Error& e) {
        EXPECT_EQ(e.kind(), velmor::Error::Kind::OS);
        EXPECT_EQ(e.path(), path);
        return e.os_errno();
    }
    return 0;
}

}  // namespace

TEST_F(HeldPath, ResolvesAsTheSystemDoes) {
    dir("a/b/c");
    link("rel", "a/b");                                   // relative, from the link's directory
    link("abs", (base_ / "rel" / "c").string());          // absolute, through another link
    link("up", "a/b/c/../..");                            // ".." taken physically
    dir("a/b/c/d");
    link("a/b/c/d/back", "../../../../abs");              // ".." out of a link's target
    const std::string given[] = {
        (base_ / "rel").string(),          (base_ / "abs").string(),
        (base_ / "up" / "b").string(),     (base_ / "a" / "b" / "c" / "d" / "back" / ".").string(),
        base_.string() + "//a/./b/../b/",  (base_ / "a" / "b" / "c" / "d" / "back" / "d" / "back").string(),
    };
    for (const std::string& path : given) {
        const auto held = resolve_held_path(path, ::getuid());
        EXPECT_FALSE(held.refusal) << path;
        EXPECT_EQ(held.resolved, fs::canonical(path).string()) << path;
    }
    EXPECT_EQ(resolve_held_path("/", ::getuid()).resolved, "/");
    EXPECT_EQ(resolve_held_path("/..", ::getuid()).resolved, "/");
}

// (mode of a directory on the way, whether it is refused)
TEST_F(HeldPath, DirectoriesOthersMayWriteMustBeSticky) {
    const std::pair<mode_t, bool> cases[] = {
        {0777, true},   {0770, true},   {0757, true},  {0775, true},   {01777, false},
        {01770, false}, {01757, false}, {0755, false}, {0700, false},  {0555, false},
    };
    for (const auto& [mode, refused] : cases) {
        for (const bool last : {true, false}) {  // the path's end, or a directory above it
            dir("shared/tmp");
            const fs::path shared = dir("shared", mode);
            const fs::path path = last ? shared : shared / "tmp";
            const auto held = resolve_held_path(path.string(), ::getuid());
            ASSERT_EQ(held.refusal.has_value(), refused) << std::oct << mode;
            if (refused) {
                EXPECT_EQ(held.refusal->fault, HolderFault::SharedNotSticky);
                EXPECT_EQ(held.refusal->path, shared.string());
                EXPECT_EQ(held.resolved, "");
            } else {
                EXPECT_EQ(held.resolved, path.string());
            }
            ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
            fs::remove_all(shared);
        }
    }
}

TEST_F(HeldPath, ALinkIsJudgedWhereItLies) {
    // The target is private; the link lies where others may replace it, so the path may lead
    // anywhere by the time it is used.
    const fs::path mine = dir("mine", 0700);
    const fs::path shared = dir("shared", 0777);
    link("shared/tmp", mine.string());
    link("safe", "shared/tmp");
    for (const fs::path& path : {shared / "tmp", base_ / "safe"}) {
        const auto held = resolve_held_path(path.string(), ::getuid());
        ASSERT_TRUE(held.refusal) << path;
        EXPECT_EQ(held.refusal->fault, HolderFault::SharedNotSticky);
        EXPECT_EQ(held.refusal->path, shared.string());
    }
    // A link lying in a safe place leads where it says.
    link("mine-link", "mine");
    EXPECT_EQ(resolve_held_path((base_ / "mine-link").string(), ::getuid()).resolved, mine.string());
    // So does one in a sticky directory, that only its owner (this account) may replace.
    const fs::path sticky = dir("sticky", 01777);
    link("sticky/tmp", mine.string());
    EXPECT_EQ(resolve_held_path((sticky / "tmp").string(), ::getuid()).resolved, mine.string());
}

TEST_F(HeldPath, StepsOfAnotherAccountAreRefused) {
    if (!superuser()) GTEST_SKIP() << "making a directory of another account needs the superuser";
    // (what another account owns, the path, the step named)
    const fs::path outer = dir("outer", 0755);
    dir("outer/tmp", 0700);
    ASSERT_EQ(::chown(outer.c_str(), kOther, kOther), 0);
    const fs::path shared = dir("shared", 01777);
    ASSERT_EQ(::chown(shared.c_str(), kOther, kOther), 0);
    const fs::path sticky = dir("sticky", 01777);  // the superuser's
    const fs::path mine = dir("mine", 0700);
    link("sticky/theirs", mine.string());
    ASSERT_EQ(::lchown((sticky / "theirs").c_str(), kOther, kOther), 0);
    const fs::path closed = dir("closed", 0755);   // the superuser's, that only it may write
    link("closed/theirs", mine.string());
    ASSERT_EQ(::lchown((closed / "theirs").c_str(), kOther, kOther), 0);

    const struct {
        fs::path path;
        HolderFault fault;
        fs::path named;
    } refused[] = {
        {outer / "tmp", HolderFault::OtherOwner, outer},
        {outer, HolderFault::OtherOwner, outer},
        {shared, HolderFault::OtherOwner, shared},
        {sticky / "theirs", HolderFault::OtherOwnersLink, sticky / "theirs"},
    };
    for (const auto& c : refused) {
        const auto held = resolve_held_path(c.path.string(), ::getuid());
        ASSERT_TRUE(held.refusal) << c.path;
        EXPECT_EQ(held.refusal->fault, c.fault) << c.path;
        EXPECT_EQ(held.refusal->path, c.named.string()) << c.path;
    }
    // Its link where only the superuser may change entries stays where it points.
    EXPECT_EQ(resolve_held_path((closed / "theirs").string(), ::getuid()).resolved, mine.string());
    // For that account, its own steps and the superuser's are safe, and this account's are not.
    EXPECT_EQ(resolve_held_path((outer / "..").string(), kOther).resolved, base_.string());
    EXPECT_FALSE(resolve_held_path(shared.string(), kOther).refusal);
    EXPECT_FALSE(resolve_held_path((sticky / "theirs").string(), kOther).refusal);
    ASSERT_EQ(::chown(mine.c_str(), 1, 0), 0);  // a third account's
    const auto held = resolve_held_path(mine.string(), kOther);
    ASSERT_TRUE(held.refusal);
    EXPECT_EQ(held.refusal->fault, HolderFault::OtherOwner);
}

TEST_F(HeldPath, WhatIsNoDirectoryIsTheSystemsError) {
    std::ofstream(base_ / "file") << "x";
    link("dangling", "gone");
    link("loop-a", "loop-b");
    link("loop-b", "loop-a");
    link("to-file", "file");
    EXPECT_EQ(os_error((base_ / "gone").string()), ENOENT);
    EXPECT_EQ(os_error((base_ / "dangling").string()), ENOENT);
    EXPECT_EQ(os_error((base_ / "file").string()), ENOTDIR);
    EXPECT_EQ(os_error((base_ / "to-file").string()), ENOTDIR);
    EXPECT_EQ(os_error((base_ / "file" / "x").string()), ENOTDIR);
    EXPECT_EQ(os_error((base_ / "loop-a").string()), ELOOP);
    EXPECT_EQ(os_error("relative/path"), EINVAL);
    EXPECT_EQ(os_error(""), EINVAL);
}
