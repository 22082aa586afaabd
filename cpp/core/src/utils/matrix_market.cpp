/*
 * Turns a symmetric matrix given as coordinate triplets into Matrix Market text that holds one
 * triangle. Entries are selected before anything is written, because the size line needs their
 * final count. Diagonal entries come first, then the others, each group in input order.
 */
#include "velmor/core/utils/matrix_market.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace velmor::utils {

namespace {

void append_g16(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // Precision 16 drops trailing zeros and can lose the last bit: 0.30000000000000004 is written
    // as 0.3. The longest result is well under 64 characters, so the buffer cannot run out.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 16);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

struct Position {
    std::int64_t r, c;
    bool operator==(const Position&) const = default;
};

struct PositionHash {
    std::size_t operator()(const Position& p) const {
        const auto r = static_cast<std::uint64_t>(p.r), c = static_cast<std::uint64_t>(p.c);
        return static_cast<std::size_t>((r * 0x9E3779B97F4A7C15ULL) ^ (c + 0x632BE59BD9B4E019ULL + (r << 6) + (r >> 2)));
    }
};

}  // namespace

std::string format_g16(double x) {
    std::string s;
    append_g16(s, x);
    return s;
}

std::string matrix_market_symmetric(std::int64_t n, std::span<const std::int64_t> rows,
                                    std::span<const std::int64_t> cols, std::span<const double> values) {
    if (rows.size() != cols.size() || rows.size() != values.size()) {
        throw std::invalid_argument("rows, cols and values differ in length");
    }
    // Filled completely before the selection below, since a mirror entry may come later in the
    // input than the upper one it replaces.
    std::unordered_set<Position, PositionHash> lower;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (rows[k] > cols[k]) lower.insert({rows[k], cols[k]});
    }
    std::vector<std::size_t> diagonal, off;
    diagonal.reserve(rows.size());
    off.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // An upper entry is dropped when its mirror is present, whatever its value: of (2, 0) and
        // (0, 2) only the first stays, while a lone (0, 2) is kept. Repeats of one position are
        // not merged.
        if (rows[k] == cols[k]) {
            diagonal.push_back(k);
        } else if (rows[k] > cols[k] || !lower.contains({cols[k], rows[k]})) {
            off.push_back(k);
        }
    }

    std::string out = "%%MatrixMarket matrix coordinate real symmetric\n";
    out.reserve(out.size() + 32 + (diagonal.size() + off.size()) * 40);
    append_int(out, n);
    out += ' ';
    append_int(out, n);
    out += ' ';
    append_int(out, static_cast<std::int64_t>(diagonal.size() + off.size()));
    out += '\n';
    auto entry = [&](std::int64_t r, std::int64_t c, double v) {
        append_int(out, r + 1);
        out += ' ';
        append_int(out, c + 1);
        out += ' ';
        append_g16(out, v);
        out += '\n';
    };
    for (std::size_t k : diagonal) entry(rows[k], cols[k], values[k]);
    for (std::size_t k : off) {
        // A kept upper entry is swapped into the lower triangle, and indices become one-based: (0,
        // 2) is written as "3 1".
        const bool upper = rows[k] < cols[k];
        entry(upper ? cols[k] : rows[k], upper ? rows[k] : cols[k], values[k]);
    }
    return out;
}

}  // namespace velmor::utils
