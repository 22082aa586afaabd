/*
 * Splits a text into named sections of key and value entries and decodes values on request.
 * parse_model_ini keeps each value as raw text with its line number; the Section getters look a
 * key up and decode it only then, so a malformed value raises its error when asked for, not while
 * parsing. An absent key is no error: the getters return nullopt, and their _or forms the
 * fallback.
 */
#include "velmor/core/engine_io/model_ini.hpp"

#include "velmor/core/bytes.hpp"


namespace velmor::engine_io {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Narrows the view without copying, so the result points into the caller's text.
std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad_line(int line, const std::string& what) {
    throw InputError("Model.ini line " + std::to_string(line) + ": " + what);
}

}  // namespace

// --- sections ---------------------------------------------------------------------------------

const Entry* Section::find(std::string_view key) const {
    // The parser refuses a repeated key, so in a parsed section the first match is the only one.
    // The pointer aims into entries and does not survive a change that moves them.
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

// Never returns, so the getters may use the decoded value after the check without a second branch.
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

// The fallback covers an absent key only; a value that is present but malformed still throws from
// boolean().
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

// One undecodable item rejects the whole list, and the message quotes the full value rather than
// that item.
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
        // A last line without '\n' ends at the end of the text; pos then passes the size and the
        // loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // The '\r' must go before the header test, since "!a!\r" would not end in '!', and strip
        // does not remove it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::string_view body = strip(line);
        // A blank line closes the section, so a key line after it is an error until the next
        // header.
        if (body.empty()) {
            current = nullptr;
            continue;
        }
        // This tests the unstripped line, so an indented header is not taken as one. The size
        // check keeps a lone "!" from serving as both marks. The name keeps its inner blanks: "! a
        // !" gives " a ".
        if (line.size() >= 2 && line.front() == '!' && line.back() == '!') {
            std::string_view name = line.substr(1, line.size() - 2);
            if (strip(name).empty()) bad_line(line_no, "a section without a name");
            ini.sections.push_back(Section{std::string(name), line_no, {}});
            // Taken anew after each push_back, which may move the sections and leave an older
            // pointer dangling.
            current = &ini.sections.back();
            continue;
        }
        if (!current) bad_line(line_no, "a line outside a section");
        // Only the first '=' separates, so "a = b=c" gives key "a" and value "b=c".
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
    // The view lasts only as long as bytes, which is enough because the parser copies names, keys
    // and values into strings.
    return parse_model_ini(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace velmor::engine_io
