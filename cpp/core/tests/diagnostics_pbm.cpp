#include "velmor/core/diagnostics/pbm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using velmor::diagnostics::parse_pbm;

std::vector<std::byte> bytes(const std::string& s) {
    std::vector<std::byte> b(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

using Pixels = std::vector<std::uint8_t>;

TEST(Pbm, RawAndPlainFormsDecodeAlike) {
    // 3 x 2: row 0 black, white, black; row 1 white, white, black.
    for (const std::string& file : {std::string("P4\n3 2\n") + char(0xA0) + char(0x20),
                                    std::string("P1\n# a comment\n3 2\n1 0 1\n001\n"),
                                    std::string("P4 3 #c\n 2 ") + char(0xBF) + char(0x3F) + "trailing"}) {
        auto bmp = parse_pbm(bytes(file));
        ASSERT_TRUE(bmp) << file;
        EXPECT_EQ(bmp->width, 3u);
        EXPECT_EQ(bmp->height, 2u);
        EXPECT_EQ(bmp->white, (Pixels{0, 1, 0, 1, 1, 0}));
    }
}

TEST(Pbm, OnlyBitmapSignaturesAreRead) {
    for (const std::string& file : {
             std::string("%!PS-Adobe-3.0 EPSF-3.0\n"),   // another format under a .pbm name
             std::string("P5\n3 2\n255\n123456"),        // a grey map
             std::string("P6\n1 1\n255\nabc"),
             std::string(""),
             std::string("P4\n3 2\n") + char(0xA0),      // one row short
             std::string("P4\n3 2"),                     // no raster
             std::string("P1\n2 2\n1 0 1\n"),            // one pixel short
             std::string("P1\n1 1\n2\n"),                // not a bit
             std::string("P4\n99999999999 1\n"),         // width beyond 32 bits
             std::string("P4\n4294967295 4294967295\n"), // far more raster than bytes
             std::string("P1\n4294967295 4294967295\n0"),
             std::string("P4 -3 2\n"),
             std::string("P43 2\n  "),
         }) {
        EXPECT_FALSE(parse_pbm(bytes(file))) << file;
    }
}

TEST(Pbm, NoPixelsWalksNoRows) {
    auto bmp = parse_pbm(bytes("P4\n0 4294967295\n"));
    ASSERT_TRUE(bmp);
    EXPECT_TRUE(bmp->white.empty());
    EXPECT_EQ(bmp->height, 4294967295u);
}

}  // namespace
