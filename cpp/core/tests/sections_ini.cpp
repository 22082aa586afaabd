/*
 * Checks the writing of ini values, keys and headers, and that the decoders give back what the
 * encoders wrote. Text is written plain where that is unambiguous and otherwise quoted with
 * escapes; paths have no quoted form, so a path that would need one is refused. Numbers use the
 * shortest text that reads back to the same double. Text that is not valid UTF-8, and keys or line
 * values that would break the line structure, raise FormatError.
 */
#include "velmor/core/sections/ini.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace velmor::sections;

namespace {

// The two expected forms differ where the text has white space inside: a scalar value runs to the
// end of its line, but list items are separated by blanks, so "two words" needs quotes only as an
// item.
struct TextCase {
    const char* input;
    const char* value;  // as a scalar value
    const char* item;   // as a list item
};

class EncodeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(EncodeText, PlainOrQuoted) {
    const auto& c = GetParam();
    EXPECT_EQ(encode_text(c.input), c.value);
    EXPECT_EQ(encode_item(c.input), c.item);
}

// Line breaks are escaped, so a value holding "!KELD.Data1!" after a line break cannot start a
// header line of its own. A backslash alone does not force quotes, while a leading quote does. A
// no-break space at the end forces quotes but stays unescaped inside them; U+0085 and U+2028,
// which can count as line ends, are escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeText,
    ::testing::Values(TextCase{"iid", "iid", "iid"},
                      TextCase{"(Intercept)", "(Intercept)", "(Intercept)"},
                      TextCase{"two words", "two words", "\"two words\""},
                      TextCase{"", "\"\"", "\"\""},
                      TextCase{" x", "\" x\"", "\" x\""},
                      TextCase{"x\t", "\"x\\t\"", "\"x\\t\""},
                      TextCase{"a\nb", "\"a\\nb\"", "\"a\\nb\""},
                      TextCase{"a\r\n!KELD.Data1!", "\"a\\r\\n!KELD.Data1!\"", "\"a\\r\\n!KELD.Data1!\""},
                      TextCase{"\"quoted\"", "\"\\\"quoted\\\"\"", "\"\\\"quoted\\\"\""},
                      TextCase{"back\\slash", "back\\slash", "back\\slash"},
                      TextCase{"a = b", "a = b", "\"a = b\""},
                      TextCase{"!x!", "!x!", "!x!"},
                      TextCase{"del\x7f", "\"del\\u007f\"", "\"del\\u007f\""},
                      TextCase{"nel\xc2\x85", "\"nel\\u0085\"", "\"nel\\u0085\""},
                      TextCase{"ls\xe2\x80\xa8x", "\"ls\\u2028x\"", "\"ls\\u2028x\""},
                      TextCase{"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\"", "\"nbsp\xc2\xa0\""},
                      TextCase{"mid\xc2\xa0space", "mid\xc2\xa0space", "\"mid\xc2\xa0space\""},
                      TextCase{"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
                      TextCase{"\x01", "\"\\u0001\"", "\"\\u0001\""}));

TEST(EncodeText, RefusesInvalidUtf8) {
    // In order: a byte that UTF-8 never uses, a sequence cut short, an encoded surrogate (U+D800),
    // an overlong slash, and a code point above U+10FFFF.
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
        EXPECT_FALSE(is_plain_text(bad));
        EXPECT_THROW(encode_text(bad), velmor::FormatError);
    }
}

TEST(EncodePath, RefusesWhatWouldNeedQuoting) {
    EXPECT_EQ(encode_path("$kelddatadir/fixed-1.dat"), "$kelddatadir/fixed-1.dat");
    EXPECT_EQ(encode_path("/runs/with space/x.dat"), "/runs/with space/x.dat");
    for (const char* bad : {"", "a\nb.dat", " lead.dat", "trail.dat ", "\"x.dat"}) {
        EXPECT_THROW(encode_path(bad), velmor::FormatError) << bad;
    }
}

TEST(FormatReal, ShortestRoundTripAndSpecialValues) {
    EXPECT_EQ(format_real(0.1), "0.1");
    EXPECT_EQ(format_real(1e-05), "1e-05");
    EXPECT_EQ(format_real(13.81551), "13.81551");
    EXPECT_EQ(format_real(1e16), "1e+16");
    EXPECT_EQ(format_real(4.0), "4");
    EXPECT_EQ(format_real(-0.0), "-0");
    EXPECT_EQ(format_real(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_real(-std::numeric_limits<double>::infinity()), "-inf");
    // The sign of a NaN is dropped, whereas the sign of zero is kept above.
    EXPECT_EQ(format_real(-std::numeric_limits<double>::quiet_NaN()), "nan");

    std::mt19937_64 rng(7);
    for (int k = 0; k < 20000; ++k) {
        // Random bit patterns reach all magnitudes, subnormal numbers included, which a uniform
        // draw over a range would hardly do. Patterns that are infinite or NaN are skipped, as a
        // NaN would fail the comparison even after a correct round trip.
        std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string s = format_real(x);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
    }
}

TEST(FormatLists, JoinedBySingleBlanks) {
    const double xs[] = {0.025, 0.5, 0.975};
    EXPECT_EQ(format_reals(xs), "0.025 0.5 0.975");
    const std::int64_t is[] = {std::numeric_limits<std::int64_t>::min(), 0, 42};
    EXPECT_EQ(format_integers(is), "-9223372036854775808 0 42");
    EXPECT_EQ(format_reals({}), "");
}

TEST(Lines, KeysAndHeaders) {
    EXPECT_EQ(header_line("KELD.Data1"), "!KELD.Data1!\n");
    EXPECT_EQ(key_line("hyper0.param", "1 5e-05"), "hyper0.param = 1 5e-05\n");
    // An empty value keeps the blank after the equals sign.
    EXPECT_EQ(key_line("weights", ""), "weights = \n");
    for (const char* bad : {"", "a b", "a=b", "x!", "k\n", "caf\xc3\xa9"}) {
        EXPECT_FALSE(is_valid_key(bad)) << bad;
        EXPECT_THROW(key_line(bad, "1"), velmor::FormatError);
        EXPECT_THROW(header_line(bad), velmor::FormatError);
    }
    // key_line does not encode its value: the caller passes encoded text, and a raw line break is
    // refused.
    EXPECT_THROW(key_line("label", "a\nb"), velmor::FormatError);
}

}  // namespace

namespace {

// What the writers encode, the reader's decoders give back.
TEST(RoundTrip, TextsAndItems) {
    // The NUL case passes its length of 8, because a string built from the bare literal would stop
    // after "nul". The last text is a literal backslash sequence that decoding must not turn into
    // the letter A.
    const std::vector<std::string> texts{
        "iid", "", " lead", "trail\t", "\"quoted\"", "a b", "back\\slash", "line\nbreak\r",
        std::string("nul\0byte", 8), "\x7f\xc2\x85", "\xe2\x80\xa8", "caf\xc3\xa9", "\xf0\x9f\x98\x80 astral",
        "\xe3\x80\x80wide", "/slash/", "\\u0041"};
    for (const std::string& t : texts) {
        EXPECT_EQ(decode_text(encode_text(t)), t) << encode_text(t);
        EXPECT_EQ(decode_list(encode_item(t)), std::vector<std::string>{t}) << encode_item(t);
    }
    // Joined in one list, the texts must also keep their borders; the empty one survives because
    // it is written as a pair of quotes.
    EXPECT_EQ(decode_list(encode_items(texts)), texts);
}

TEST(RoundTrip, Numbers) {
    const std::vector<double> reals{0.0, -0.0, 0.1, -1e-310, 1.7976931348623157e308,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), 2.0 / 3.0};
    for (double x : reals) {
        const auto back = decode_real(format_real(x));
        ASSERT_TRUE(back) << format_real(x);
        EXPECT_EQ(*back, x);
        // 0.0 and -0.0 compare equal, so only the sign bit shows that the minus survived.
        EXPECT_EQ(std::signbit(*back), std::signbit(x));
    }
    EXPECT_TRUE(std::isnan(*decode_real(format_real(std::nan("")))));
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-7}, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(decode_integer(format_integer(n)), n);
    for (bool b : {true, false}) EXPECT_EQ(decode_boolean(format_bool(b)), b);
}

}  // namespace
