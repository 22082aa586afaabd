#include "velmor/core/sections/reference_names.hpp"

#include "velmor/core/io.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmor::sections {

namespace {

// Length of the white-space character that begins `s`, or 0. The set is that of the
// interpreter's str.isspace, in UTF-8.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c == 0xc2 && s.size() >= 2) {
        const auto d = static_cast<unsigned char>(s[1]);
        return (d == 0x85 || d == 0xa0) ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto d = static_cast<unsigned char>(s[1]);
    const auto e = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;                  // U+1680
    if (c == 0xe2 && d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;                  // U+205F
    if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;                  // U+3000
    return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t space_at_back(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        // A continuation byte cannot begin a character: keep looking further back.
        if (n < 3 && (static_cast<unsigned char>(tail[0]) & 0xc0) == 0x80) continue;
        return space_at_front(tail) == n ? n : 0;
    }
    return 0;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_linear(std::string_view type) {
    constexpr std::string_view linear = "linear";
    if (type.size() != linear.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != linear[i]) return false;
    }
    return true;
}

const std::string* find(const NamedEntries& entries, std::string_view key) {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Sets key to the line's name, or removes it when the name is not a bare file name.
void set_name(NamedEntries& entries, std::string_view key, std::string_view line) {
    std::string name = key_line_name(line);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (!is_bare_file_name(name)) {
        if (it != entries.end()) entries.erase(it);
        return;
    }
    if (it != entries.end()) {
        it->second = std::move(name);
    } else {
        entries.emplace_back(std::string(key), std::move(name));
    }
}

enum class Kind { None, Data, Predictor, Component };

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDataKeys{{
    {"filename =", "file.data"},
    {"weights =", "file.weights"},
    {"attributes =", "file.attr"},
    {"lpscale =", "file.lp.scale"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kComponentKeys{{
    {"locations =", "locations"},
    {"id.names =", "id.names"},
    {"weights =", "weights"},
    {"extraconstraint =", "extraconstraint"},
}};

class Reader {
public:
    void line(std::string_view raw) {
        const std::string_view s = strip_space(raw);
        if (s.empty()) {
            close();
            kind_ = Kind::None;
        } else if (s.front() == '!' && s.back() == '!') {
            header(s.size() == 1 ? std::string_view{} : s.substr(1, s.size() - 2));
        } else {
            key_line(s);
        }
    }

    ReferenceNames finish() {
        close();
        return std::move(out_);
    }

private:
    void close() {
        if (record_) {
            const std::string* type = find(record_->entries, "type");
            if (type && !type->empty() && !is_linear(*type)) out_.random.push_back(std::move(*record_));
        }
        record_.reset();
    }

    void header(std::string_view name) {
        close();
        if (starts_with(name, "KELD.Data")) {
            kind_ = Kind::Data;
        } else if (name == "Predictor") {
            kind_ = Kind::Predictor;
        } else if (starts_with(name, "KELD.")) {
            kind_ = Kind::None;
        } else {
            kind_ = Kind::Component;
            record_ = ReferenceComponent{std::string(name), {}};
        }
    }

    void key_line(std::string_view s) {
        switch (kind_) {
            case Kind::None: return;
            case Kind::Data:
                for (const auto& [prefix, key] : kDataKeys) {
                    if (starts_with(s, prefix)) return set_name(out_.data, key, s);
                }
                return;
            case Kind::Predictor:
                if (starts_with(s, "offset =")) {
                    std::string name = key_line_name(s);
                    out_.offset = is_bare_file_name(name) ? std::optional<std::string>(std::move(name)) : std::nullopt;
                }
                return;
            case Kind::Component: component_line(s); return;
        }
    }

    void component_line(std::string_view s) {
        NamedEntries& entries = record_->entries;
        if (starts_with(s, "type =")) {
            std::string type(strip_space(s.substr(s.find('=') + 1)));
            auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.first == "type"; });
            if (it != entries.end()) {
                it->second = std::move(type);
            } else {
                entries.emplace_back("type", std::move(type));
            }
            return;
        }
        if (starts_with(s, "covariates =")) {
            const std::string* type = find(entries, "type");
            if (!type || !is_linear(*type)) return set_name(entries, "covariates", s);
            if (fixed_ended_) return;
            std::string name = key_line_name(s);
            if (is_bare_file_name(name)) {
                out_.fixed.push_back(std::move(name));
            } else {
                fixed_ended_ = true;
            }
            return;
        }
        for (const auto& [prefix, key] : kComponentKeys) {
            if (starts_with(s, prefix)) return set_name(entries, key, s);
        }
    }

    ReferenceNames out_;
    Kind kind_ = Kind::None;
    std::optional<ReferenceComponent> record_;
    bool fixed_ended_ = false;
};

// Drops what the interpreter's UTF-8 decoder refuses (errors="ignore"): a byte that begins no
// sequence, and the longest start of a sequence that the next byte does not continue. The start
// of a sequence that a piece ends in waits for the next piece. The accepted text is handed on in
// runs of whole characters.
class Utf8Cleaner {
public:
    template <typename Out>
    void clean(std::string_view in, Out&& out) {
        std::size_t i = 0;
        // A sequence begun in an earlier piece.
        while (need_ > 0 && i < in.size()) {
            const auto b = static_cast<unsigned char>(in[i]);
            if (b < lo_ || b > hi_) {
                need_ = 0;  // refused; in[i] begins anew
                break;
            }
            pending_[size_++] = in[i++];
            lo_ = 0x80;
            hi_ = 0xbf;
            if (--need_ == 0) out(std::string_view(pending_.data(), size_));
        }
        if (need_ > 0) return;
        size_ = 0;

        std::size_t run = i;  // the accepted run in[run, i)
        auto flush = [&] {
            if (i > run) out(in.substr(run, i - run));
        };
        while (i < in.size()) {
            const auto b = static_cast<unsigned char>(in[i]);
            if (b < 0x80) {
                ++i;
                continue;
            }
            int need = 0;
            unsigned char lo = 0x80, hi = 0xbf;
            if (!lead(b, need, lo, hi)) {  // begins no sequence
                flush();
                run = ++i;
                continue;
            }
            std::size_t k = 1;  // bytes of the sequence accepted so far
            for (; static_cast<int>(k) <= need && i + k < in.size(); ++k) {
                const auto c = static_cast<unsigned char>(in[i + k]);
                if (c < lo || c > hi) break;
                lo = 0x80;
                hi = 0xbf;
            }
            if (static_cast<int>(k) > need) {
                i += k;
                continue;
            }
            flush();
            if (i + k == in.size()) {  // the piece ends inside the sequence
                size_ = k;
                std::copy(in.begin() + static_cast<std::ptrdiff_t>(i), in.end(), pending_.begin());
                need_ = need - static_cast<int>(k - 1);
                lo_ = lo;
                hi_ = hi;
                return;
            }
            i += k;  // refused at in[i + k]: the start so far is dropped
            run = i;
        }
        flush();
    }

private:
    // The continuation bytes that the lead byte `b` needs, and the range of the first of them.
    static bool lead(unsigned char b, int& need, unsigned char& lo, unsigned char& hi) {
        lo = 0x80;
        hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            need = 2;
            if (b == 0xe0) lo = 0xa0;  // no overlong forms
            if (b == 0xed) hi = 0x9f;  // no surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            need = 3;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;
        }
        return true;
    }

    std::array<char, 4> pending_{};
    std::size_t size_ = 0;
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xbf;
};

}  // namespace

// Decoded text is split into lines; a line is handed over when it ends. A long line is kept only
// as whether anything but white space was in it.
struct ReferenceNamesStream::State {
    Reader reader;
    Utf8Cleaner cleaner;
    std::string line;
    bool long_line = false;    // the line passed kLongestReferenceLine
    bool long_filled = false;  // ... and held more than white space
    bool after_cr = false;    // the last character was a CR, whose LF (if any) ends no line

    void text(std::string_view piece) {
        std::size_t begin = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c != '\n' && c != '\r') continue;
            if (c == '\n' && after_cr && i == begin && line.empty() && !long_line) {
                after_cr = false;
                begin = i + 1;
                continue;
            }
            append(piece.substr(begin, i - begin));
            end_line();
            after_cr = c == '\r';
            begin = i + 1;
        }
        if (begin < piece.size()) {
            after_cr = false;
            append(piece.substr(begin));
        }
    }

    void append(std::string_view part) {
        if (part.empty()) return;
        if (long_line) {
            take_long(part);
            return;
        }
        line.append(part);
        if (line.size() > kLongestReferenceLine) {
            long_line = true;
            take_long(line);
            line.clear();
            line.shrink_to_fit();
        }
    }

    // The cleaner hands text over in whole characters, so each part is judged by itself.
    void take_long(std::string_view part) {
        while (std::size_t n = space_at_front(part)) part.remove_prefix(n);
        if (!part.empty()) long_filled = true;
    }

    void end_line() {
        if (long_line) {
            reader.line(long_filled ? std::string_view("-") : std::string_view());
        } else {
            reader.line(line);
        }
        line.clear();
        long_line = long_filled = false;
    }
};

ReferenceNamesStream::ReferenceNamesStream() : state_(std::make_unique<State>()) {}
ReferenceNamesStream::~ReferenceNamesStream() = default;

void ReferenceNamesStream::feed(std::string_view bytes) {
    State& st = *state_;
    st.cleaner.clean(bytes, [&st](std::string_view text) { st.text(text); });
}

ReferenceNames ReferenceNamesStream::finish() {
    State& st = *state_;
    if (!st.line.empty() || st.long_line) st.end_line();
    return st.reader.finish();
}

std::optional<ReferenceNames> read_reference_names_file(const std::string& path, std::size_t max_bytes) {
    ReferenceNamesStream stream;
    const bool whole = io::read_pieces(path, max_bytes, [&stream](std::string_view piece) {
        stream.feed(piece);
        return true;
    });
    if (!whole) return std::nullopt;
    return stream.finish();
}

std::string_view strip_space(std::string_view text) {
    while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::string key_line_name(std::string_view line) {
    const std::size_t eq = line.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : strip_space(line.substr(eq + 1));
    const std::size_t slash = value.rfind('/');
    if (slash != std::string_view::npos) value.remove_prefix(slash + 1);
    return std::string(value);
}

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    constexpr std::string_view forbidden("/\\\0\r\n", 5);
    return name.find_first_of(forbidden) == std::string_view::npos;
}

ReferenceNames read_reference_names(std::span<const std::string_view> lines) {
    Reader reader;
    for (std::string_view line : lines) reader.line(line);
    return reader.finish();
}

}  // namespace velmor::sections
