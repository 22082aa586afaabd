// Little-endian decoding and checked size arithmetic for the engine's binary files.
#pragma once

#include "velmor/core/error.hpp"

#include "velmor/core/io.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor {

using Bytes = std::span<const std::byte>;

// The core's own error for files it is asked to write and cannot.
class FormatError : public Error {
public:
    explicit FormatError(const std::string& what) : Error(Kind::Format, what) {}
};

template <typename T>
T byteswap_value(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof(T));
    return v;
}

// Reads one little-endian value at `offset`; the caller has checked the bounds.
template <typename T>
T load_le(Bytes bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = byteswap_value(v);
    return v;
}

template <typename T>
void append_le(std::vector<std::byte>& out, T v) {
    if constexpr (std::endian::native == std::endian::big) v = byteswap_value(v);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

// Appends every value of `values` little-endian, with one resize and one copy on a
// little-endian host.
template <typename T>
void append_all_le(std::vector<std::byte>& out, std::span<const T> values) {
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(T));
    if (values.empty()) return;
    std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            T v = byteswap_value(values[i]);
            std::memcpy(out.data() + at + i * sizeof(T), &v, sizeof(T));
        }
    }
}

// Decodes `count` consecutive little-endian values starting at `offset` (bounds checked by caller).
// An empty span or an empty output vector may hand over null pointers, which memcpy must not
// see even for zero bytes.
template <typename T>
void decode_le(Bytes bytes, std::size_t offset, std::size_t count, T* out) {
    if (count == 0) return;
    std::memcpy(out, bytes.data() + offset, count * sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i) out[i] = byteswap_value(out[i]);
    }
}

// a * b and a + b for sizes, or nothing when the result does not fit.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Writes `bytes` to `path` as a whole (see velmor/core/io.hpp); an OS error on failure.
inline void write_file_atomically(const std::filesystem::path& path, Bytes bytes) { io::replace_file(path.string(), bytes); }

}  // namespace velmor
