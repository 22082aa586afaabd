#include "velmor/core/random/names.hpp"

#include "velmor/core/engine_io/data_files.hpp"
#include "velmor/core/error.hpp"
#include "velmor/core/trellan.hpp"

#include <algorithm>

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

bool reference_names_fit(const std::string& locations_path, const std::string& names_path,
                         std::span<const double> locations) {
    const auto m = trellan::read(locations_path);
    if (!m || m->sparse || m->cols != 1 || m->stored() != locations.size()) return false;
    for (std::size_t k = 0; k < locations.size(); ++k) {
        const double v = m->float64 ? m->dvalues[k] : static_cast<double>(m->ivalues[k]);
        if (v != locations[k]) return false;
    }
    try {
        return engine_io::read_id_names(names_path, "the id-names file").size() == locations.size();
    } catch (const Error&) {
        return false;
    }
}

}  // namespace velmor::random
