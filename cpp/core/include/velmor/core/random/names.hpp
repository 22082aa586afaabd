// Names of a random component's values. The component's value set is stored in increasing order;
// each value is named by the label that the data give it, and a name list from elsewhere (an
// earlier run) is used only when it names the same value set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmor::random {

// For each position 0 .. count-1 of the value set, the first row that carries it, or -1 when no
// row does. Positions outside [0, count) (-1: no effect) are passed over.
std::vector<std::int64_t> first_rows(std::span<const std::int64_t> positions, std::size_t count);

// Whether an earlier run's id-names file names the value set `locations`: its locations file (a
// trellan matrix of one column) holds exactly these values in this order, and its id-names file
// is readable and holds one name per value. A missing or unreadable file answers false. No more
// of either file is read than a component of these values can use: a file far larger (however
// large it says it is) answers false after a read of that size.
bool reference_names_fit(const std::string& locations_path, const std::string& names_path,
                         std::span<const double> locations);

}  // namespace velmor::random
