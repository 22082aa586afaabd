/*
 * Parses a PBM bitmap, plain (P1) or packed (P4), into one value per pixel, row by row, with 1 for
 * white and 0 for black. Header reads the width and height and leaves its position just after the
 * height, where the raster decoding takes over. Sizes claimed by the header are compared with the
 * bytes left before the pixel array is allocated, and malformed input gives nullopt.
 */
#include "velmor/core/diagnostics/pbm.hpp"

namespace velmor::diagnostics {

namespace {

bool is_space(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class Header {
public:
    explicit Header(Bytes bytes) : bytes_(bytes) {}

    std::size_t pos() const { return pos_; }
    // Does no bounds check; callers compare k with the size first.
    unsigned at(std::size_t k) const { return std::to_integer<unsigned>(bytes_[k]); }

    void skip_space_and_comments() {
        while (pos_ < bytes_.size()) {
            const unsigned c = at(pos_);
            if (c == '#') {
                while (pos_ < bytes_.size() && at(pos_) != '\n' && at(pos_) != '\r') ++pos_;
            } else if (is_space(c)) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // A decimal number after whitespace and comments; nothing when there is none or it does
    // not fit in 32 bits.
    std::optional<std::uint64_t> number() {
        const std::size_t before = pos_;
        skip_space_and_comments();
        // This applies to the width too, so P412 is not read as P4 with width 12. A comment alone
        // is enough to separate fields.
        if (pos_ == before) return std::nullopt;  // the fields must be separated
        std::uint64_t v = 0;
        const std::size_t first = pos_;
        while (pos_ < bytes_.size() && at(pos_) >= '0' && at(pos_) <= '9') {
            v = v * 10 + (at(pos_) - '0');
            // Checking after each digit keeps v small enough that the next multiplication by 10
            // cannot wrap.
            if (v > UINT32_MAX) return std::nullopt;
            ++pos_;
        }
        if (pos_ == first) return std::nullopt;
        return v;
    }

    void advance(std::size_t k) { pos_ += k; }

private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<Bitmap> parse_pbm(Bytes bytes) {
    if (bytes.size() < 2 || std::to_integer<char>(bytes[0]) != 'P') return std::nullopt;
    const char kind = std::to_integer<char>(bytes[1]);
    if (kind != '1' && kind != '4') return std::nullopt;
    Header h(bytes);
    h.advance(2);
    auto width = h.number();
    auto height = h.number();
    if (!width || !height) return std::nullopt;
    auto pixels = checked_mul(*width, *height);
    if (!pixels) return std::nullopt;

    Bitmap bmp;
    bmp.width = *width;
    bmp.height = *height;
    std::size_t pos = h.pos();
    if (kind == '4') {
        // Exactly one whitespace byte separates the header from the raster.
        if (pos >= bytes.size() || !is_space(h.at(pos))) return std::nullopt;
        ++pos;
        // Each row is padded to whole bytes: width 10 takes 2 bytes, and the last 6 bits are never
        // looked at.
        const std::uint64_t row_bytes = (*width + 7) / 8;
        auto raster = checked_mul(row_bytes, *height);
        if (!raster || *raster > bytes.size() - pos) return std::nullopt;
        bmp.white.resize(static_cast<std::size_t>(*pixels));
        if (*pixels == 0) return bmp;  // no rows to walk, however many the header claims
        for (std::uint64_t r = 0; r < *height; ++r) {
            const std::size_t row = pos + static_cast<std::size_t>(r * row_bytes);
            for (std::uint64_t c = 0; c < *width; ++c) {
                const unsigned byte = h.at(row + static_cast<std::size_t>(c / 8));
                // The leftmost pixel is the highest bit. Pixel 9 is in byte 1 of its row, shifted
                // down by 6.
                const unsigned bit = (byte >> (7 - c % 8)) & 1u;
                bmp.white[static_cast<std::size_t>(r * *width + c)] = bit ? 0 : 1;
            }
        }
        return bmp;
    }
    // Plain form: every pixel takes at least one byte, so the count is bounded by the file.
    if (*pixels > bytes.size() - pos) return std::nullopt;
    if (*pixels > 0 && (pos >= bytes.size() || !is_space(h.at(pos)))) return std::nullopt;
    bmp.white.resize(static_cast<std::size_t>(*pixels));
    std::size_t k = 0;
    // Whitespace between digits is optional, so 101 and 1 0 1 read the same. Reading stops once
    // the pixels are filled, and what follows is not examined.
    for (; k < bmp.white.size() && pos < bytes.size(); ++pos) {
        const unsigned c = h.at(pos);
        if (is_space(c)) continue;
        if (c != '0' && c != '1') return std::nullopt;
        bmp.white[k++] = c == '0' ? 1 : 0;
    }
    if (k != bmp.white.size()) return std::nullopt;
    return bmp;
}

}  // namespace velmor::diagnostics
