// Two small binary formats of the utilities, both in the machine's native byte order with
// int32 counts and float64 values and no padding:
//
//   lines file:  int32 n, then n times (int32 byte length L, L bytes of UTF-8 text)
//   state file:  float64 fval, int32 nfun, int32 ntheta, ntheta float64, int32 nx, nx float64
//
// The readers take untrusted bytes: every count is measured against the bytes that remain
// before anything is reserved, and a short file is read as far as it goes, as a stream read
// would, with the first field that cannot be completed reported to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmor::utils {

using ByteSpan = std::span<const std::byte>;

// A count or length that does not fit an int32 field.
class FieldRangeError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

struct LinesRead {
    // The texts read, as views into the input bytes (not yet decoded).
    std::vector<ByteSpan> lines;
    // Set when the length field of line lines.size() + 1 was cut short: the size of that field.
    std::optional<std::size_t> truncated_field;
};

// Reads a lines file. Fewer than 4 bytes read as no lines; a text cut short by the end of the
// input gives a shorter line; a negative length takes everything that remains.
LinesRead read_lines(ByteSpan bytes);

// Encodes texts (already UTF-8) as a lines file. Throws FieldRangeError when the count or a
// length does not fit an int32.
std::vector<std::byte> encode_lines(std::span<const std::string_view> lines);

struct StateRead {
    double fval = 0.0;
    std::int32_t nfun = 0;
    // Unset when the count is 0 or negative; may hold fewer values than counted at the end of
    // the input.
    std::optional<std::vector<double>> theta, x;
    // Set when a scalar field was cut short: the size of that field (8 or 4). Reading stops there.
    std::optional<std::size_t> truncated_field;
};

// Reads a state file. A short block of theta values consumes the rest of the input (so nx is
// then cut short); a short block of x values simply gives fewer values.
StateRead read_state(ByteSpan bytes);

}  // namespace velmor::utils
