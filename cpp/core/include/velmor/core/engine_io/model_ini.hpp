// The engine's model description file, Model.ini: sections of `key = value` lines.
//
//   !SECTION NAME!          a header line: the name between the two '!'
//   key = value             a key line: split at the first '=', blanks and tabs stripped
//                           (an empty line ends the section)
//
// Values are kept as written; the decoders below turn them into texts, booleans, numbers and
// lists (velmor/core/sections/ini.hpp spells them).
#pragma once

#include "velmor/core/error.hpp"
#include "velmor/core/sections/ini.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::engine_io {

// A model description or data file that cannot be read as its format says. The message names
// the file, section or key.
class InputError : public Error {
public:
    explicit InputError(const std::string& what) : Error(Kind::Format, what) {}
};

struct Entry {
    std::string key;
    std::string value;  // as written, blanks and tabs at both ends removed
    int line = 0;       // 1-based line number in the file
};

class Section {
public:
    std::string name;
    int line = 0;  // line of the header
    std::vector<Entry> entries;

    const Entry* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    // The value of `type` (decoded), or empty text.
    std::string type() const;

    // Typed lookups. A missing key gives the fallback (or nothing); a value that does not
    // decode as asked throws InputError naming the section and the key.
    std::optional<std::string> text(std::string_view key) const;
    std::string text_or(std::string_view key, std::string_view fallback) const;
    std::optional<bool> boolean(std::string_view key) const;
    bool boolean_or(std::string_view key, bool fallback) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::int64_t integer_or(std::string_view key, std::int64_t fallback) const;
    std::optional<double> real(std::string_view key) const;
    double real_or(std::string_view key, double fallback) const;
    std::optional<std::vector<double>> reals(std::string_view key) const;  // a list of reals

    // "<section> key <key>": the place named in messages.
    std::string where(std::string_view key) const;
};

struct ModelIni {
    std::vector<Section> sections;
};

// Parses the text of a Model.ini file. Throws InputError ("Model.ini line N: ...") for a line
// outside a section, a key line without '=' or with an empty key, an unnamed section, or a
// key written twice in one section.
ModelIni parse_model_ini(std::string_view text);

// Reads and parses a file. Throws InputError when it cannot be read.
ModelIni read_model_ini(const std::filesystem::path& path);

// --- value decoders ---------------------------------------------------------------------------
// One spelling for writer and reader: the decoders are those of the section writers' module.

using sections::decode_boolean;
using sections::decode_integer;
using sections::decode_list;
using sections::decode_real;
using sections::decode_text;

}  // namespace velmor::engine_io
