#include "velmor/core/engine_io/log_tail.hpp"

#include "velmor/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ve = velmor::engine_io;
namespace fs = std::filesystem;

namespace {

// The lines of `text` split forwards, the way a text file in universal-newline mode reads them.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        line += text[i];
        const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (crlf) line += text[++i];
        if (text[i] == '\n' || text[i] == '\r') lines.push_back(std::exchange(line, {}));
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

struct StartCase {
    const char* text;
    std::size_t max_lines;
    std::size_t start;
};

TEST(LogTail, LastLinesStartWhereTheLinesBegin) {
    for (const StartCase& c : {StartCase{"", 3, 0}, StartCase{"a\nb\nc\n", 2, 2}, StartCase{"a\nb\nc", 2, 2},
                               StartCase{"a\r\nb\rc", 1, 5}, StartCase{"a\r\nb\rc", 2, 3}, StartCase{"\n\n\n", 2, 1},
                               StartCase{"a\nb\n", 5, 0}, StartCase{"abc", 0, 3}, StartCase{"x\r\r\n", 1, 2}}) {
        EXPECT_EQ(ve::last_lines_start(c.text, c.max_lines), c.start) << '"' << c.text << "\" " << c.max_lines;
    }
}

// Texts made of line endings and letters: the backward scan keeps exactly the last lines that a
// forward split gives.
TEST(LogTail, LastLinesAgreeWithAForwardSplit) {
    std::mt19937 gen(7);
    const char alphabet[] = {'a', '\n', '\r'};
    for (int round = 0; round < 2000; ++round) {
        std::string text(gen() % 12, 'a');
        for (char& ch : text) ch = alphabet[gen() % 3];
        const auto lines = split_lines(text);
        for (std::size_t k = 1; k <= 6; ++k) {
            std::string expected;
            for (std::size_t i = lines.size() > k ? lines.size() - k : 0; i < lines.size(); ++i) expected += lines[i];
            ASSERT_EQ(text.substr(ve::last_lines_start(text, k)), expected) << round << " " << k;
        }
    }
}

class LogTailFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmor_log_tail_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& content) {
        const fs::path path = dir_ / "Logfile.txt";
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(LogTailFile, ReadsTheLastLinesOfALongLog) {
    std::string log, last;
    for (int i = 1; i <= 1000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        log += line;
        if (i > 900) last += line;
    }
    const ve::LogTail tail = ve::read_log_tail(write(log), 100, 1 << 20);
    EXPECT_EQ(tail.bytes, last);
    EXPECT_FALSE(tail.cut);
    // The window holds exactly the lines asked for: nothing is cut.
    const ve::LogTail exact = ve::read_log_tail(write(log), 100, last.size());
    EXPECT_EQ(exact.bytes, last);
    EXPECT_FALSE(exact.cut);
}

struct WindowCase {
    std::string content;
    std::size_t max_lines, max_bytes;
    std::string bytes;
    bool cut;
};

TEST_F(LogTailFile, ReadsNoMoreThanItsWindow) {
    for (const WindowCase& c : {
             // One endless line: its last bytes.
             WindowCase{std::string(10000, 'x'), 100, 64, std::string(64, 'x'), true},
             // The window begins a line, but an earlier line is left out.
             WindowCase{"aaaa\nbbbb\n", 5, 5, "bbbb\n", true},
             // The window begins inside a line.
             WindowCase{"aaaa\nbbbb\n", 5, 7, "a\nbbbb\n", true},
             // A whole log that fits, shorter than the lines asked for.
             WindowCase{"a\r\nb\n", 5, 100, "a\r\nb\n", false},
             WindowCase{"", 5, 100, "", false},
         }) {
        const ve::LogTail tail = ve::read_log_tail(write(c.content), c.max_lines, c.max_bytes);
        EXPECT_EQ(tail.bytes, c.bytes) << c.content.substr(0, 20);
        EXPECT_EQ(tail.cut, c.cut) << c.content.substr(0, 20);
    }
}

TEST_F(LogTailFile, MissingFileIsAnOsError) {
    try {
        ve::read_log_tail((dir_ / "none.txt").string(), 100, 1024);
        FAIL() << "no error";
    } catch (const velmor::Error& e) {
        EXPECT_EQ(e.kind(), velmor::Error::Kind::OS);
        EXPECT_EQ(e.os_errno(), ENOENT);
    }
}

}  // namespace
