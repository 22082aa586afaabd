/*
 * Turns text, numbers, lists and names into the values and lines of a sectioned key/value format,
 * and decodes such values again. The text writers first test whether a string can stand as it is
 * and quote it otherwise; the readers take a leading double quote as the sign of a quoted value,
 * so the two sides must agree on that test and on the escapes. A value that a decoder refuses
 * comes back as an empty optional, while text or names that cannot be written throw FormatError.
 * No state is kept between calls: the line builders return strings, and append_text adds bytes to
 * an existing file.
 */
#include "velmor/core/sections/ini.hpp"

#include "velmor/core/error.hpp"
#include "velmor/core/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>

namespace velmor::sections {

namespace {

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point that begins at `pos`, or nothing for an ill-formed sequence.
std::optional<CodePoint> decode_at(std::string_view s, std::size_t pos) {
    // The caller must keep `pos` below s.size(), as the byte is read unchecked. The lead byte
    // gives the length and the top bits of the value; `min` is the smallest value that needs that
    // length.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return CodePoint{b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() - pos < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the end of Unicode. C0 80, for example,
    // decodes to 0, which is below the two-byte minimum of 0x80, so NUL has one spelling only.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return CodePoint{cp, len};
}

// Does not check `cp`: unquote has already ruled out lone surrogates, and a surrogate pair cannot
// exceed 0x10FFFF. U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The short escapes of a quoted value: the character and the letter after the backslash. The
// writer uses them for these characters; the reader also takes "\/" for '/'.
struct ShortEscape {
    char character;
    char letter;
};
constexpr std::array<ShortEscape, 7> short_escapes{{
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'},
}};

constexpr char hex_digits[] = "0123456789abcdef";

std::optional<char> escape_letter(char32_t c) {
    for (const ShortEscape& e : short_escapes)
        if (static_cast<char32_t>(static_cast<unsigned char>(e.character)) == c) return e.letter;
    return std::nullopt;
}

std::optional<char> escaped_character(char letter) {
    if (letter == '/') return '/';
    for (const ShortEscape& e : short_escapes)
        if (e.letter == letter) return e.character;
    return std::nullopt;
}

// The four hex digits at s[at..at+4), either case.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
    // Testing `at` first keeps the unsigned subtraction from wrapping round when `at` lies past
    // the end.
    if (at > s.size() || s.size() - at < 4) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        // The search length of 16 leaves out the array's terminating NUL, which would otherwise
        // match a NUL in the input and count as digit 16.
        const char* digit = std::char_traits<char>::find(hex_digits, 16, c);
        if (!digit) return std::nullopt;
        v = (v << 4) | static_cast<char32_t>(digit - hex_digits);
    }
    return v;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The interpreter's white space (str.isspace), which is what a reader strips from a line.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Characters that a quoted value writes as an escape: every control character and the two
// Unicode line separators. Each of them could end a line for some reader.
bool needs_escape(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Walks `text` and reports whether it is plain; with `no_space`, any white space counts too.
bool plain(std::string_view text, bool no_space) {
    // Empty text is not plain, so it is written as a pair of quotes and stays visible as an item
    // in a list. A leading quote would make the reader try to unquote the value.
    if (text.empty() || text.front() == '"') return false;
    std::size_t pos = 0;
    bool first = true;
    char32_t last = 0;
    while (pos < text.size()) {
        auto cp = decode_at(text, pos);
        if (!cp) return false;
        if (needs_escape(cp->value)) return false;
        // A space inside the text is harmless in a single value, but one at the front would be
        // lost when a reader strips the line. In a list item any space would matter, hence
        // `no_space`.
        if (is_space(cp->value) && (first || no_space)) return false;
        last = cp->value;
        first = false;
        pos += cp->length;
    }
    // `last` holds the final character after the walk, so this catches trailing white space, which
    // stripping would also remove.
    return !is_space(last);
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = decode_at(text, pos);
        if (!cp) throw FormatError("text is not valid UTF-8");
        const char32_t c = cp->value;
        if (auto letter = escape_letter(c)) {
            out.push_back('\\');
            out.push_back(*letter);
        } else if (needs_escape(c)) {
            out += "\\u";
            // Four digits are enough, since needs_escape accepts nothing above 0x2029. The shifts
            // 12, 8, 4, 0 write the highest digit first, so 0x1B gives 001b.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex_digits[(c >> shift) & 0xF]);
        } else {
            out.append(text.substr(pos, cp->length));
        }
        pos += cp->length;
    }
    out.push_back('"');
    return out;
}

// Decodes the quoted value that starts at s[pos] == '"'. On success `pos` is one past the
// closing quote.
std::optional<std::string> unquote(std::string_view s, std::size_t& pos) {
    // `pos` moves only when the closing quote is found; on failure it keeps its old value.
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    std::string out;
    std::size_t i = pos + 1;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        // The writer escapes these control characters, so a raw one inside the quotes is refused.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char letter = s[i + 1];
        i += 2;
        if (letter != 'u') {
            auto e = escaped_character(letter);
            if (!e) return std::nullopt;
            out += *e;
            continue;
        }
        auto hi = hex4(s, i);
        if (!hi) return std::nullopt;
        i += 4;
        char32_t cp = *hi;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
            auto lo = hex4(s, i + 2);
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, cp);
    }
    return std::nullopt;  // no closing quote
}

// The set has no '!', '=' or white space, so a name can neither close its header early nor blur
// where a key ends.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

}  // namespace

// Uses the same decoder as quote, so text that passes here will not make encode_text or
// encode_item throw. Empty text passes.
bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = decode_at(text, pos);
        if (!cp) return false;
        pos += cp->length;
    }
    return true;
}

bool is_plain_text(std::string_view text) { return plain(text, false); }

// Ill-formed UTF-8 is not plain either, so it reaches quote and throws FormatError there.
std::string encode_text(std::string_view text) {
    if (plain(text, false)) return std::string(text);
    return quote(text);
}

// Stricter than encode_text: `a b` stands as it is there but is quoted here, because decode_list
// splits at blanks.
std::string encode_item(std::string_view text) {
    if (plain(text, true)) return std::string(text);
    return quote(text);
}

std::string encode_path(std::string_view path) {
    if (!plain(path, false)) {
        throw FormatError("a path must be written as it stands; this one would need quoting");
    }
    return std::string(path);
}

std::string format_real(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[32];
    // Without a precision, to_chars gives the shortest digits that read back to the same double.
    // That is at most 24 characters, so the buffer suffices and the error code needs no check.
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

std::string format_integer(std::int64_t x) {
    // The longest case, the smallest int64, takes 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

std::string format_reals(std::span<const double> xs) {
    std::string out;
    out.reserve(xs.size() * 8);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i) out.push_back(' ');
        out += format_real(xs[i]);
    }
    return out;
}

std::string format_integers(std::span<const std::int64_t> xs) {
    std::string out;
    out.reserve(xs.size() * 4);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i) out.push_back(' ');
        out += format_integer(xs[i]);
    }
    return out;
}

std::string encode_items(std::span<const std::string> items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(' ');
        out += encode_item(items[i]);
    }
    return out;
}

std::optional<std::string> decode_text(std::string_view value) {
    if (value.empty() || value.front() != '"') return std::string(value);
    std::size_t pos = 0;
    auto s = unquote(value, pos);
    // Anything after the closing quote makes the whole value invalid, so `"a" b` is refused rather
    // than cut to `a`.
    if (!s || pos != value.size()) return std::nullopt;
    return s;
}

std::optional<bool> decode_boolean(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

// The number must fill the whole value: from_chars skips no leading white space and takes no '+',
// and trailing characters or an out-of-range number are refused as well.
std::optional<std::int64_t> decode_integer(std::string_view value) {
    std::int64_t v = 0;
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, v);
    if (value.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

std::optional<double> decode_real(std::string_view value) {
    double v = 0;
    const char* end = value.data() + value.size();
    // The general format also reads nan, inf and -inf, the spellings that format_real writes.
    auto [ptr, ec] = std::from_chars(value.data(), end, v, std::chars_format::general);
    // Out-of-range decimals (1e999) come back as result_out_of_range; they are not values the
    // writer produces, so they are refused rather than rounded.
    if (value.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// Reverses encode_items. An empty or blank value gives an empty list, not a failure, and runs of
// blanks count as one separator.
std::optional<std::vector<std::string>> decode_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (true) {
        while (i < value.size() && is_blank(value[i])) ++i;
        if (i >= value.size()) break;
        if (value[i] == '"') {
            auto s = unquote(value, i);
            // A closing quote must be followed by a blank or the end, so `"a"b` is refused instead
            // of being split into two items.
            if (!s || (i < value.size() && !is_blank(value[i]))) return std::nullopt;
            items.push_back(std::move(*s));
        } else {
            const std::size_t start = i;
            while (i < value.size() && !is_blank(value[i])) ++i;
            items.emplace_back(value.substr(start, i - start));
        }
    }
    return items;
}

bool is_valid_key(std::string_view key) { return is_name(key); }
bool is_valid_section_name(std::string_view name) { return is_name(name); }

std::string header_line(std::string_view name) {
    if (!is_valid_section_name(name)) throw FormatError("invalid section name '" + std::string(name) + "'");
    std::string out;
    out.reserve(name.size() + 3);
    out.push_back('!');
    out.append(name);
    out += "!\n";
    return out;
}

std::string key_line(std::string_view key, std::string_view value) {
    if (!is_valid_key(key)) throw FormatError("invalid key '" + std::string(key) + "'");
    // A line break would end the line early and let the rest of the value be read as a line of its
    // own. Quoted values pass, since quote escapes both characters.
    if (value.find_first_of("\n\r") != std::string_view::npos) {
        throw FormatError("the value of '" + std::string(key) + "' holds a line break");
    }
    std::string out;
    out.reserve(key.size() + value.size() + 4);
    out.append(key);
    out += " = ";
    out.append(value);
    out.push_back('\n');
    return out;
}

// Bytes already written stay in the file if a later write fails, so an exception can leave a
// partial addition behind.
void append_text(const std::string& path, std::span<const std::byte> text) {
    const int fd = io::open_regular_file(path, O_WRONLY | O_APPEND);
    const std::byte* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw Error::os(err, path);
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so its result counts as an error too.
    if (::close(fd) != 0) throw Error::os(errno, path);
}

}  // namespace velmor::sections
