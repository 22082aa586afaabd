#include "velmor/core/sections/ini.hpp"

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
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return CodePoint{cp, len};
}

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
    if (text.empty() || text.front() == '"') return false;
    std::size_t pos = 0;
    bool first = true;
    char32_t last = 0;
    while (pos < text.size()) {
        auto cp = decode_at(text, pos);
        if (!cp) return false;
        if (needs_escape(cp->value)) return false;
        if (is_space(cp->value) && (first || no_space)) return false;
        last = cp->value;
        first = false;
        pos += cp->length;
    }
    return !is_space(last);
}

std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = decode_at(text, pos);
        if (!cp) throw FormatError("text is not valid UTF-8");
        const char32_t c = cp->value;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (needs_escape(c)) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
                } else {
                    out.append(text.substr(pos, cp->length));
                }
        }
        pos += cp->length;
    }
    out.push_back('"');
    return out;
}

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

std::string encode_text(std::string_view text) {
    if (plain(text, false)) return std::string(text);
    return quote(text);
}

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
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

std::string format_integer(std::int64_t x) {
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

}  // namespace velmor::sections
