#include "velmor/core/random/names.hpp"

#include "velmor/core/engine_io/data_files.hpp"
#include "velmor/core/error.hpp"
#include "velmor/core/io.hpp"
#include "velmor/core/trellan.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace velmor::random {

std::vector<std::int64_t> first_rows(std::span<const std::int64_t> positions, std::size_t count) {
    std::vector<std::int64_t> rows(count, -1);
    std::size_t named = 0;
    for (std::size_t i = 0; i < positions.size() && named < count; ++i) {
        const std::int64_t p = positions[i];
        if (p < 0 || static_cast<std::uint64_t>(p) >= count) continue;
        auto& row = rows[static_cast<std::size_t>(p)];
        if (row < 0) {
            row = static_cast<std::int64_t>(i);
            ++named;
        }
    }
    return rows;
}

namespace {

// An earlier run's files may be anything left in a shared directory: no more of them is read than
// the component can use. A locations file of n values holds its length word, a header (six words
// as the writers write it; a few more are allowed) and n values of at most eight bytes; an id
// name takes one line of no more than this many bytes.
constexpr std::size_t kLongestLocationsHeader = 64;
constexpr std::size_t kLongestIdName = 4096;

// Whether the id-names file at `path` holds exactly `count` names, each a text value of its own
// line; read line by line, no further than one line past `count` or one line too long.
bool holds_names(const std::string& path, std::size_t count) {
    std::string line;
    std::size_t names = 0;
    auto end_line = [&] {
        std::string_view raw = line;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const bool good = engine_io::decode_text(raw).has_value() && ++names <= count;
        line.clear();
        return good;
    };
    const bool whole = io::read_pieces(path, std::numeric_limits<std::size_t>::max(), [&](std::string_view piece) {
        for (std::size_t end; (end = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(end + 1)) {
            line.append(piece.substr(0, end));
            if (line.size() > kLongestIdName || !end_line()) return false;
        }
        line.append(piece);
        return line.size() <= kLongestIdName;
    });
    if (!whole || (!line.empty() && !end_line())) return false;
    return names == count;
}

}  // namespace

bool reference_names_fit(const std::string& locations_path, const std::string& names_path,
                         std::span<const double> locations) {
    const std::size_t n = locations.size();
    std::vector<std::byte> head;
    try {
        head = io::read_file_head(locations_path, 4 * (1 + kLongestLocationsHeader) + 8 * n);
    } catch (const Error&) {
        return false;
    }
    const auto m = trellan::parse(head);
    if (!m || m->sparse || m->cols != 1 || m->stored() != n) return false;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = m->float64 ? m->dvalues[k] : static_cast<double>(m->ivalues[k]);
        if (v != locations[k]) return false;
    }
    try {
        return holds_names(names_path, n);
    } catch (const Error&) {
        return false;
    }
}

}  // namespace velmor::random
