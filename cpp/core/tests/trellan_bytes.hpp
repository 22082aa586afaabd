// Test support: the bytes of a trellan matrix file, built field by field (so that tests can
// write files the writer never would).
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <vector>

namespace velmor::testing {

// The length word, then `header`, then the int32 values, then the float64 values.
inline std::vector<std::byte> trellan_bytes(std::vector<std::int32_t> header, std::vector<std::int32_t> ints = {},
                                            std::vector<double> doubles = {}) {
    std::vector<std::byte> out;
    append_le<std::int32_t>(out, static_cast<std::int32_t>(header.size()));
    for (auto w : header) append_le<std::int32_t>(out, w);
    for (auto v : ints) append_le<std::int32_t>(out, v);
    for (auto v : doubles) append_le<double>(out, v);
    return out;
}

}  // namespace velmor::testing
