// Spelling of values, keys and headers in the engine's model description (Model.ini): the
// writers' encoders and the reader's decoders, so that every value reads back as written.
//
// A section is a header line "!name!", key lines "key = value" and one empty line. Nothing a
// value holds may end its line or begin a new one, so text is written either as it stands
// ("plain") or as a JSON string literal ("quoted"); see docs/engine-input.md, section 1.2.
// This is the only place that decides how a value is spelled and how it is read.
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::sections {

// True when `text` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// True when the UTF-8 `text` can be written as it stands: not empty, no leading '"', no white
// space at either end, no control character (U+0000-U+001F, U+007F-U+009F) and no U+2028 or
// U+2029 anywhere. Invalid UTF-8 is never plain.
bool is_plain_text(std::string_view text);

// A text value: `text` itself when it is plain, else the quoted form. Throws FormatError when
// `text` is not valid UTF-8.
std::string encode_text(std::string_view text);

// A text item of a list: like encode_text, and also quoted when it holds any white space.
std::string encode_item(std::string_view text);

// A path: always plain. Throws FormatError when `path` would need quoting.
std::string encode_path(std::string_view path);

// Numbers: the shortest decimal that reads back to the same double ("nan", "inf", "-inf" for the
// special values, never "-nan"), and plain decimal integers. Locale-independent.
std::string format_real(double x);
std::string format_integer(std::int64_t x);
inline std::string format_bool(bool b) { return b ? "true" : "false"; }

// Lists of numbers: the items joined by single blanks (empty text for no items).
std::string format_reals(std::span<const double> xs);
std::string format_integers(std::span<const std::int64_t> xs);

// A list of text items: each encode_item'd, joined by single blanks.
std::string encode_items(std::span<const std::string> items);

// --- decoders: each returns nothing when the value is not of its kind -------------------------

// A text value: the quoted form when it begins with '"', else the value itself.
std::optional<std::string> decode_text(std::string_view value);

// "true"/"false", also "1"/"0".
std::optional<bool> decode_boolean(std::string_view value);

// A decimal integer with an optional '-'.
std::optional<std::int64_t> decode_integer(std::string_view value);

// A real in the C locale: decimal or exponent form, "nan", "inf", "-inf".
std::optional<double> decode_real(std::string_view value);

// The items of a list value, separated by blanks and tabs; quoted items decoded. An empty value
// is the empty list.
std::optional<std::vector<std::string>> decode_list(std::string_view value);

// Keys and section names: non-empty, made of ASCII letters, digits, '_', '.' and '-'.
bool is_valid_key(std::string_view key);
bool is_valid_section_name(std::string_view name);

// The header line of a section, with its line end. Throws FormatError for an invalid name.
std::string header_line(std::string_view name);

// One key line, with its line end. `value` is already encoded. Throws FormatError for an
// invalid key or a value that holds a line break.
std::string key_line(std::string_view key, std::string_view value);

// Appends `text` to the existing regular file `path` (opened as velmor::io opens files, through
// one descriptor): a section after the ones written before it. An OS error (velmor::Error)
// when the file cannot be opened or written.
void append_text(const std::string& path, std::span<const std::byte> text);

}  // namespace velmor::sections
