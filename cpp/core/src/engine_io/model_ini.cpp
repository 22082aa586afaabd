#include "velmor/core/engine_io/model_ini.hpp"

#include "velmor/core/bytes.hpp"

#include <charconv>
#include <cmath>

namespace velmor::engine_io {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

// Decodes the JSON string literal that starts at s[pos] == '"'. On success `pos` is one past
// the closing quote.
std::optional<std::string> json_string(std::string_view s, std::size_t& pos) {
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    std::string out;
    std::size_t i = pos + 1;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char e = s[i + 1];
        i += 2;
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto hi = hex4(s, i);
            if (!hi) return std::nullopt;
            i += 4;
            std::uint32_t cp = *hi;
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
            break;
        }
        default: return std::nullopt;
        }
    }
    return std::nullopt;  // no closing quote
}

[[noreturn]] void bad_line(int line, const std::string& what) {
    throw InputError("Model.ini line " + std::to_string(line) + ": " + what);
}

}  // namespace

// --- decoders ---------------------------------------------------------------------------------

std::optional<std::string> decode_text(std::string_view value) {
    if (value.empty() || value.front() != '"') return std::string(value);
    std::size_t pos = 0;
    auto s = json_string(value, pos);
    if (!s || pos != value.size()) return std::nullopt;
    return s;
}

std::optional<bool> decode_boolean(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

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
    auto [ptr, ec] = std::from_chars(value.data(), end, v, std::chars_format::general);
    // Out-of-range decimals (1e999) come back as result_out_of_range; they are not values the
    // writer produces, so they are refused rather than rounded.
    if (value.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> decode_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (true) {
        while (i < value.size() && is_blank(value[i])) ++i;
        if (i >= value.size()) break;
        if (value[i] == '"') {
            auto s = json_string(value, i);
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

// --- sections ---------------------------------------------------------------------------------

const Entry* Section::find(std::string_view key) const {
    for (const Entry& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

std::string Section::where(std::string_view key) const {
    return "section '" + name + "' key '" + std::string(key) + "'";
}

std::string Section::type() const {
    auto t = text("type");
    return t ? *t : std::string();
}

namespace {

[[noreturn]] void bad_value(const Section& s, std::string_view key, const Entry& e, const char* kind) {
    throw InputError("Model.ini line " + std::to_string(e.line) + ": " + s.where(key) + " is not " + kind + ": '" +
                     e.value + "'");
}

}  // namespace

std::optional<std::string> Section::text(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    auto v = decode_text(e->value);
    if (!v) bad_value(*this, key, *e, "a text");
    return v;
}

std::string Section::text_or(std::string_view key, std::string_view fallback) const {
    auto v = text(key);
    return v ? *v : std::string(fallback);
}

std::optional<bool> Section::boolean(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    auto v = decode_boolean(e->value);
    if (!v) bad_value(*this, key, *e, "a boolean");
    return v;
}

bool Section::boolean_or(std::string_view key, bool fallback) const {
    auto v = boolean(key);
    return v ? *v : fallback;
}

std::optional<std::int64_t> Section::integer(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    auto v = decode_integer(e->value);
    if (!v) bad_value(*this, key, *e, "an integer");
    return v;
}

std::int64_t Section::integer_or(std::string_view key, std::int64_t fallback) const {
    auto v = integer(key);
    return v ? *v : fallback;
}

std::optional<double> Section::real(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    auto v = decode_real(e->value);
    if (!v) bad_value(*this, key, *e, "a real");
    return v;
}

double Section::real_or(std::string_view key, double fallback) const {
    auto v = real(key);
    return v ? *v : fallback;
}

std::optional<std::vector<double>> Section::reals(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    auto items = decode_list(e->value);
    if (!items) bad_value(*this, key, *e, "a list of reals");
    std::vector<double> out;
    out.reserve(items->size());
    for (const std::string& item : *items) {
        auto v = decode_real(item);
        if (!v) bad_value(*this, key, *e, "a list of reals");
        out.push_back(*v);
    }
    return out;
}

// --- the file ---------------------------------------------------------------------------------

ModelIni parse_model_ini(std::string_view text) {
    ModelIni ini;
    Section* current = nullptr;
    int line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::string_view body = strip(line);
        if (body.empty()) {
            current = nullptr;
            continue;
        }
        if (line.size() >= 2 && line.front() == '!' && line.back() == '!') {
            std::string_view name = line.substr(1, line.size() - 2);
            if (strip(name).empty()) bad_line(line_no, "a section without a name");
            ini.sections.push_back(Section{std::string(name), line_no, {}});
            current = &ini.sections.back();
            continue;
        }
        if (!current) bad_line(line_no, "a line outside a section");
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) bad_line(line_no, "a line without '=' in section '" + current->name + "'");
        const std::string_view key = strip(line.substr(0, eq));
        if (key.empty()) bad_line(line_no, "a key line without a key in section '" + current->name + "'");
        if (current->has(key))
            bad_line(line_no, "key '" + std::string(key) + "' written twice in section '" + current->name + "'");
        current->entries.push_back(Entry{std::string(key), std::string(strip(line.substr(eq + 1))), line_no});
    }
    return ini;
}

ModelIni read_model_ini(const std::filesystem::path& path) {
    auto bytes = io::read_regular_file(path.string());
    if (!bytes) throw InputError("cannot read the model description '" + path.string() + "'");
    return parse_model_ini(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace velmor::engine_io
