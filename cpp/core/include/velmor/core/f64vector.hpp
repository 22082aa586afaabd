// The engine's float64 vector file.
//
// Counted form: int32 n, then n float64 values; the file is exactly 4 + 8n bytes, n >= 1.
// Plain form: the whole file as float64 values; its size is a multiple of 8 (0 allowed).
// All numbers little-endian. A size of 4 + 8k (k >= 1) is counted when the first word is k
// and fits no form otherwise; any size that is neither 4 + 8k nor a multiple of 8 fits none.
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace velmor::f64vector {

enum class Form { Empty, Counted, Plain };

struct Layout {
    Form form;
    std::uint64_t offset;  // byte offset of the first value
    std::uint64_t count;   // number of values
};

// Which form a file of `size` bytes whose first four bytes hold `first_word` (ignored when the
// file is shorter than 4 bytes) has, or nothing when it fits neither.
std::optional<Layout> classify(std::uint64_t size, std::int32_t first_word);

// Decodes a whole file image; nothing when it fits neither form.
std::optional<std::vector<double>> parse(Bytes bytes);

// Reads a file; nothing when it is missing, unreadable or fits neither form.
std::optional<std::vector<double>> read(const std::filesystem::path& path);

// The bytes of a file in the chosen form. The counted form needs at least one value and at
// most INT32_MAX values (FormatError otherwise).
std::vector<std::byte> serialize(std::span<const double> values, bool counted);

// Writes a file (atomically). Throws FormatError.
void write(const std::filesystem::path& path, std::span<const double> values, bool counted);

}  // namespace velmor::f64vector
