// Portable bitmap pictures (PBM), the engine's pictures of precision-matrix patterns.
//
//   "P1" | whitespace | width | whitespace | height | whitespace | '0'/'1' per pixel, row by row,
//          whitespace allowed between pixels
//   "P4" | whitespace | width | whitespace | height | one whitespace byte |
//          height rows of ceil(width / 8) bytes, most significant bit first
// '#' starts a comment that runs to the end of its line, anywhere in the header. Bit 1 is a
// black pixel, 0 a white one. Only these two forms are decoded: a file that does not begin
// with one of their signatures is not a picture, whatever its name says. The raster must be in
// the file before anything is allocated for it; bytes after it are not read.
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmor::diagnostics {

struct Bitmap {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> white;  // height rows of width pixels: 1 white, 0 black
};

std::optional<Bitmap> parse_pbm(Bytes bytes);

}  // namespace velmor::diagnostics
