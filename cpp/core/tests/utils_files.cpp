/*
 * Tests the file helpers at two levels: parsers and encoders that work on bytes in memory, and the
 * operating system calls that read, open and replace files. The readers for lines and state accept
 * damaged input, returning what is complete and giving in truncated_field the width in bytes of a
 * fixed-size field that was cut off. The Matrix Market tests compare whole output strings, so
 * entry order and number format are part of the contract. The FileIo tests run in a scratch
 * directory and check errno values and permission bits.
 */
#include "velmor/core/io.hpp"
#include "velmor/core/utils/lines_file.hpp"
#include "velmor/core/utils/matrix_market.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vu = velmor::utils;
namespace fs = std::filesystem;

namespace {

std::vector<std::byte> bytes_of(std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v) out.push_back(static_cast<std::byte>(b));
    return out;
}

template <typename T>
void put(std::vector<std::byte>& out, T v) {
    // Copies the value's bytes in the host's own order and appends them without padding between
    // fields.
    std::byte b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}

// The length is passed explicitly, so zero bytes are kept and no terminator is needed.
std::string text(vu::ByteSpan s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

}  // namespace

TEST(LinesFile, EncodesCountLengthsAndUtf8Bytes) {
    // The second line is one character but two bytes in UTF-8, and its length field must say 2.
    const std::vector<std::string_view> lines = {"a", "\xC3\xA9"};
    const auto enc = vu::encode_lines(lines);
    std::vector<std::byte> expected;
    put<std::int32_t>(expected, 2);
    put<std::int32_t>(expected, 1);
    expected.push_back(std::byte{'a'});
    put<std::int32_t>(expected, 2);
    expected.push_back(std::byte{0xC3});
    expected.push_back(std::byte{0xA9});
    EXPECT_EQ(enc, expected);

    const vu::LinesRead back = vu::read_lines(enc);
    ASSERT_EQ(back.lines.size(), 2u);
    EXPECT_EQ(text(back.lines[0]), "a");
    EXPECT_EQ(text(back.lines[1]), "\xC3\xA9");
    EXPECT_FALSE(back.truncated_field);
}

TEST(LinesFile, ShortAndHostileInputs) {
    // Three bytes cannot hold the four-byte count, so there are no lines to return.
    EXPECT_TRUE(vu::read_lines(bytes_of({1, 0, 0})).lines.empty());

    std::vector<std::byte> neg;
    // A negative count yields no lines even though a byte follows it.
    put<std::int32_t>(neg, -3);
    neg.push_back(std::byte{'x'});
    EXPECT_TRUE(vu::read_lines(neg).lines.empty());

    // A count far beyond the data: the lines that are there, then a cut length field.
    std::vector<std::byte> huge;
    put<std::int32_t>(huge, std::numeric_limits<std::int32_t>::max());
    put<std::int32_t>(huge, 2);
    huge.push_back(std::byte{'o'});
    huge.push_back(std::byte{'k'});
    huge.push_back(std::byte{0});
    const vu::LinesRead r = vu::read_lines(huge);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(text(r.lines[0]), "ok");
    // After "ok" a single byte is left where a four-byte length should start, hence 4.
    EXPECT_EQ(r.truncated_field, 4u);

    // A text cut short is a shorter line; a negative length takes the rest.
    std::vector<std::byte> cut;
    put<std::int32_t>(cut, 2);
    put<std::int32_t>(cut, -1);
    cut.push_back(std::byte{'r'});
    cut.push_back(std::byte{'s'});
    const vu::LinesRead rest = vu::read_lines(cut);
    ASSERT_EQ(rest.lines.size(), 1u);
    EXPECT_EQ(text(rest.lines[0]), "rs");
    // Line one took everything that was left, so the second promised line finds no bytes for its
    // length field.
    EXPECT_EQ(rest.truncated_field, 4u);

    std::vector<std::byte> shortline;
    put<std::int32_t>(shortline, 1);
    put<std::int32_t>(shortline, 100);
    shortline.push_back(std::byte{'z'});
    const vu::LinesRead s = vu::read_lines(shortline);
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(text(s.lines[0]), "z");
    // Only cut fixed-size fields are reported; a text of 1 byte instead of 100 is not.
    EXPECT_FALSE(s.truncated_field);
}

TEST(StateFile, ReadsCountsAndBlocks) {
    std::vector<std::byte> f;
    // The layout is fval (8 bytes), nfun (4), a count (4) with theta's values, then a second count
    // (4) with x's values: 8 + 4 + 4 + 16 + 4 + 24 = 60.
    put<double>(f, 1.5);
    put<std::int32_t>(f, 7);
    put<std::int32_t>(f, 2);
    put<double>(f, 0.25);
    put<double>(f, -0.5);
    put<std::int32_t>(f, 3);
    put<double>(f, 1.0);
    put<double>(f, 2.0);
    put<double>(f, 3.0);
    ASSERT_EQ(f.size(), 60u);
    vu::StateRead s = vu::read_state(f);
    EXPECT_FALSE(s.truncated_field);
    EXPECT_EQ(s.fval, 1.5);
    EXPECT_EQ(s.nfun, 7);
    EXPECT_EQ(*s.theta, (std::vector<double>{0.25, -0.5}));
    EXPECT_EQ(*s.x, (std::vector<double>{1.0, 2.0, 3.0}));

    // x stopping early (here inside its third value) gives the complete values.
    std::vector<std::byte> short_x(f.begin(), f.end() - 3);
    s = vu::read_state(short_x);
    EXPECT_FALSE(s.truncated_field);
    EXPECT_EQ(*s.x, (std::vector<double>{1.0, 2.0}));

    // theta stopping early consumes the rest, so nx is cut short.
    std::vector<std::byte> short_theta(f.begin(), f.begin() + 20);
    s = vu::read_state(short_theta);
    EXPECT_EQ(s.theta->size(), 0u);
    EXPECT_EQ(s.truncated_field, 4u);

    std::vector<std::byte> zero;
    put<double>(zero, 0.0);
    put<std::int32_t>(zero, 0);
    // A zero or negative count leaves the vector absent, unlike the present but empty theta above,
    // and takes no bytes, so the next count is still read from the right place.
    put<std::int32_t>(zero, -4);
    put<std::int32_t>(zero, 0);
    s = vu::read_state(zero);
    EXPECT_FALSE(s.theta);
    EXPECT_FALSE(s.x);
    EXPECT_FALSE(s.truncated_field);

    // Three bytes cannot fill the leading double, so the reported width is 8.
    EXPECT_EQ(vu::read_state(bytes_of({1, 2, 3})).truncated_field, 8u);

    // A count of 2^31 - 1 over a few bytes reserves nothing large.
    std::vector<std::byte> hostile;
    put<double>(hostile, 0.0);
    put<std::int32_t>(hostile, 0);
    put<std::int32_t>(hostile, std::numeric_limits<std::int32_t>::max());
    put<double>(hostile, 4.0);
    s = vu::read_state(hostile);
    // The one value that is there is kept, and the count after it is then missing.
    EXPECT_EQ(*s.theta, std::vector<double>{4.0});
    EXPECT_EQ(s.truncated_field, 4u);
}

TEST(MatrixMarket, WritesDiagonalThenLowerTriangle) {
    const std::string expected =
        "%%MatrixMarket matrix coordinate real symmetric\n2 2 3\n1 1 2\n2 2 2\n2 1 -1\n";
    // Dense storage order (both triangles), upper only, lower only.
    const std::vector<std::int64_t> r_full = {0, 0, 1, 1}, c_full = {0, 1, 0, 1};
    const std::vector<double> v_full = {2, -1, -1, 2};
    EXPECT_EQ(vu::matrix_market_symmetric(2, r_full, c_full, v_full), expected);
    const std::vector<std::int64_t> r_up = {0, 0, 1}, c_up = {0, 1, 1};
    const std::vector<double> v_up = {2, -1, 2};
    EXPECT_EQ(vu::matrix_market_symmetric(2, r_up, c_up, v_up), expected);
    EXPECT_EQ(vu::matrix_market_symmetric(3, {}, {}, {}),
              "%%MatrixMarket matrix coordinate real symmetric\n3 3 0\n");
}

TEST(MatrixMarket, KeepsEachSymmetricPairOnceWhicheverTriangleHoldsIt) {
    // (1,0) stored below, (2,1) stored only above as (1,2), (2,0) stored on both sides.
    const std::vector<std::int64_t> r = {0, 1, 1, 0, 2};
    const std::vector<std::int64_t> c = {1, 0, 2, 2, 0};
    const std::vector<double> v = {5, 5, 7, 9, 9};
    EXPECT_EQ(vu::matrix_market_symmetric(3, r, c, v),
              "%%MatrixMarket matrix coordinate real symmetric\n3 3 3\n2 1 5\n3 2 7\n3 1 9\n");
    // Repeated positions in one triangle are all written.
    const std::vector<std::int64_t> rd = {1, 1}, cd = {0, 0};
    const std::vector<double> vd = {1, 2};
    EXPECT_EQ(vu::matrix_market_symmetric(2, rd, cd, vd),
              "%%MatrixMarket matrix coordinate real symmetric\n2 2 2\n2 1 1\n2 1 2\n");
}

TEST(MatrixMarket, FormatsValuesWithSixteenSignificantDigits) {
    // Sixteen digits are enough to round 0.1 back to its short form; seventeen would print
    // 0.10000000000000001.
    EXPECT_EQ(vu::format_g16(0.1), "0.1");
    EXPECT_EQ(vu::format_g16(100.0), "100");
    EXPECT_EQ(vu::format_g16(1e-5), "1e-05");
    // As with printf's %g, the exponent form starts when the exponent reaches the precision, 16,
    // or falls below -4.
    EXPECT_EQ(vu::format_g16(1e16), "1e+16");
    EXPECT_EQ(vu::format_g16(static_cast<double>(0.1f)), "0.1000000014901161");
    EXPECT_EQ(vu::format_g16(-0.0), "-0");
    EXPECT_EQ(vu::format_g16(std::nan("")), "nan");
    // The C library may print a negative NaN as "-nan", so the sign has to be removed, while -0
    // and -inf keep theirs.
    EXPECT_EQ(vu::format_g16(-std::nan("")), "nan");
    EXPECT_EQ(vu::format_g16(-INFINITY), "-inf");
}

// Gives each test its own empty directory, named after the process so that test programs running
// at once do not share it, and removes it afterwards.
class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmor_utils_io_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The errno of the OS error that `f` throws (0 when it throws none).
    template <typename F>
    static int errno_of(F&& f) {
        // Exceptions that are not velmor::Error pass through and fail the test. The kind is
        // checked with EXPECT because the ASSERT macros need a function returning void.
        try {
            f();
        } catch (const velmor::Error& e) {
            EXPECT_EQ(e.kind(), velmor::Error::Kind::OS);
            return e.os_errno();
        }
        return 0;
    }
    fs::path dir_;
};

TEST_F(FileIo, ReplaceKeepsModeFollowsLinksAndReportsErrno) {
    const auto content = bytes_of({'h', 'i'});
    const std::string path = (dir_ / "f").string();
    { std::ofstream(path) << "old content"; }
    ::chmod(path.c_str(), 0640);
    // The mode was set to 0640 explicitly, since a newly created file would get one that depends
    // on the umask.
    velmor::io::replace_file(path, content);
    EXPECT_EQ(velmor::io::read_file(path), content);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    fs::create_symlink("f", dir_ / "link");
    // Replacing through the link must change the target and leave the link itself in place;
    // is_symlink looks at the link without following it.
    velmor::io::replace_file((dir_ / "link").string(), bytes_of({'x'}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(velmor::io::read_file(path), bytes_of({'x'}));

    // A missing parent directory gives ENOENT, and a directory as the target gives EISDIR, for
    // reading as well as replacing.
    EXPECT_EQ(errno_of([&] { velmor::io::replace_file((dir_ / "no" / "f").string(), content); }), ENOENT);
    EXPECT_EQ(errno_of([&] { velmor::io::replace_file(dir_.string(), content); }), EISDIR);
    EXPECT_EQ(errno_of([&] { velmor::io::read_file(dir_.string()); }), EISDIR);
    EXPECT_EQ(errno_of([&] { velmor::io::read_file((dir_ / "missing").string()); }), ENOENT);
    // Nothing but the file and the link is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FileIo, OnlyRegularFilesAreReadAndNeverPastTheirSize) {
    // A FIFO without a writer would block an ordinary open; a device never ends.
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        EXPECT_EQ(errno_of([&] { velmor::io::read_file(path); }), EINVAL) << path;
        // (A FIFO without a reader refuses a writer outright: ENXIO.)
        EXPECT_EQ(errno_of([&] { velmor::io::open_regular_file(path, O_WRONLY | O_APPEND); }), path == fifo ? ENXIO : EINVAL)
            << path;
        // read_regular_file reports the same refusal by returning no value, where read_file
        // throws.
        EXPECT_FALSE(velmor::io::read_regular_file(path)) << path;
    }
    EXPECT_EQ(errno_of([&] { velmor::io::open_regular_file(dir_.string(), O_RDONLY); }), EISDIR);

    // A sparse 3 GB file: only the bytes asked for are read.
    const std::string big = (dir_ / "big").string();
    { std::ofstream(big) << "abc"; }
    // The 64-bit type is needed because 3 << 30 overflows a 32-bit int. Growing the file fills it
    // with zeros, which is why the fourth byte read below is 0.
    fs::resize_file(big, std::uint64_t{3} << 30);
    EXPECT_EQ(velmor::io::read_file_head(big, 4), bytes_of({'a', 'b', 'c', 0}));
    EXPECT_EQ(velmor::io::read_file_head(big, 0).size(), 0u);

    // The descriptor handed back blocks again and appends to the file.
    const int fd = velmor::io::open_regular_file(big, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);

    // A file it creates gets the usual mode, 0666 less the umask, as the interpreter's open gives.
    const mode_t mask = ::umask(022);
    const std::string made = (dir_ / "made").string();
    const int created = velmor::io::open_regular_file(made, O_WRONLY | O_CREAT | O_APPEND);
    ::umask(mask);
    ASSERT_GE(created, 0);
    ::close(created);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // 0666 with the bits of 022 cleared is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}
