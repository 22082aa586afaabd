/*
 * Feeds short Model.ini texts to the parser and checks what comes back, with no file on disk.
 * parse_model_ini splits a text into sections that remember their line numbers, and the lookups on
 * a Section then turn a key's raw text into a typed value. The decode functions are also called
 * directly, where a refused text gives an empty result; the parser and the typed lookups throw
 * InputError with a message instead.
 */
#include "velmor/core/engine_io/model_ini.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace velmor::engine_io;

TEST(ModelIni, SectionsKeysAndValues) {
    const ModelIni ini = parse_model_ini(
        "!KELD.Problem!\n"
        "type = problem\n"
        "result_dir = results.files-%10.10d\n"
        "empty = \n"
        "\tspaced\t=  a = b \r\n"
        "\n"
        "!fixed.effect0000000001!\n"
        "type = linear\n"
        "label = \"two\\nlines\"\n");
    ASSERT_EQ(ini.sections.size(), 2u);
    const Section& p = ini.sections[0];
    EXPECT_EQ(p.name, "KELD.Problem");
    EXPECT_EQ(p.type(), "problem");
    EXPECT_EQ(p.text("result_dir"), "results.files-%10.10d");
    // A key with nothing after '=' is present with an empty value, unlike the absent key below,
    // whose lookup holds no value.
    EXPECT_EQ(p.text("empty"), "");
    EXPECT_EQ(p.text("spaced"), "a = b");  // split at the first '=' only
    EXPECT_FALSE(p.text("absent"));
    EXPECT_EQ(ini.sections[1].line, 7);
    // The file holds a backslash and an n inside the quotes; text() decodes them to a real
    // newline.
    EXPECT_EQ(ini.sections[1].text("label"), "two\nlines");
}

struct BadFile {
    const char* text;
    const char* message;
};

class ModelIniErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(ModelIniErrors, NameTheLine) {
    try {
        parse_model_ini(GetParam().text);
        FAIL() << "accepted";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ModelIniErrors,
    ::testing::Values(BadFile{"type = problem\n", "Model.ini line 1: a line outside a section"},
                      BadFile{"!A!\nx = 1\n\ny = 2\n", "Model.ini line 4: a line outside a section"},
                      BadFile{"!A!\njust text\n", "Model.ini line 2: a line without '=' in section 'A'"},
                      BadFile{"!A!\n = 1\n", "Model.ini line 2: a key line without a key in section 'A'"},
                      BadFile{"!A!\nx = 1\nx = 2\n", "Model.ini line 3: key 'x' written twice in section 'A'"},
                      BadFile{"! !\n", "Model.ini line 1: a section without a name"}));

TEST(ModelIniValues, Text) {
    EXPECT_EQ(decode_text("plain text"), "plain text");
    EXPECT_EQ(decode_text(R"("a\"b\\c\/\t\u00e9\u2028")"), "a\"b\\c/\t\xC3\xA9\xE2\x80\xA8");
    EXPECT_EQ(decode_text(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");  // a surrogate pair
    // In order: no closing quote, text after it, a high surrogate alone, a low one alone, an
    // unknown escape, too few hex digits and a raw control character.
    for (const char* bad : {R"("open)", R"("a" b)", R"("\ud83d")", R"("\ude00")", R"("\x41")", R"("\u12")", "\"a\x01\""})
        EXPECT_FALSE(decode_text(bad)) << bad;
}

TEST(ModelIniValues, Scalars) {
    EXPECT_EQ(decode_boolean("true"), true);
    EXPECT_EQ(decode_boolean("0"), false);
    EXPECT_FALSE(decode_boolean("TRUE"));
    EXPECT_EQ(decode_integer("-12"), -12);
    EXPECT_FALSE(decode_integer("1.0"));
    EXPECT_FALSE(decode_integer(""));
    EXPECT_EQ(decode_real("13.81551"), 13.81551);
    EXPECT_EQ(decode_real("1e-05"), 1e-05);
    EXPECT_EQ(decode_real("4"), 4.0);
    EXPECT_EQ(decode_real("-inf"), -INFINITY);
    EXPECT_TRUE(std::isnan(*decode_real("nan")));
    for (const char* bad : {"", "1,5", "1.5x", " 1", "0x10"}) EXPECT_FALSE(decode_real(bad)) << bad;
}

TEST(ModelIniValues, Lists) {
    EXPECT_EQ(decode_list(""), std::vector<std::string>{});
    EXPECT_EQ(decode_list("0.025 0.5 0.975"), (std::vector<std::string>{"0.025", "0.5", "0.975"}));
    // A quoted empty item still counts as an element, whereas an empty text gives no elements.
    EXPECT_EQ(decode_list(R"(a "b c" "")"), (std::vector<std::string>{"a", "b c", ""}));
    EXPECT_FALSE(decode_list(R"("b c"d)"));
}

TEST(ModelIniValues, TypedLookupsNameTheKey) {
    const ModelIni ini = parse_model_ini("!P!\nn = ten\nq = 0.1 x\nok = 1\n");
    const Section& s = ini.sections[0];
    EXPECT_EQ(s.boolean_or("ok", false), true);
    EXPECT_EQ(s.integer_or("absent", 7), 7);
    try {
        s.integer("n");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "Model.ini line 2: section 'P' key 'n' is not an integer: 'ten'");
    }
    // One bad item refuses the whole list, although 0.1 alone would decode.
    EXPECT_THROW(s.reals("q"), InputError);
}

}  // namespace
