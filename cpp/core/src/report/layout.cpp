#include "velmor/core/report/layout.hpp"

#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace velmor::report {

GridShape grid_shape(std::size_t n, long long cols) {
    GridShape shape;
    shape.cols = cols < 1 ? 1 : static_cast<std::size_t>(cols);
    // Division first: n + cols - 1 could overflow for a very large column count.
    shape.rows = n / shape.cols + (n % shape.cols != 0 ? 1 : 0);
    return shape;
}

std::optional<int> figure_pixels(double inches, double dpi) {
    const double product = std::trunc(inches * dpi);
    // NaN fails both comparisons.
    if (!(product >= static_cast<double>(INT_MIN) && product <= static_cast<double>(INT_MAX))) return std::nullopt;
    return static_cast<int>(product);
}

std::vector<std::string> element_stems(const std::vector<std::string>& stems, const std::vector<bool>& exact) {
    const std::size_t n = stems.size();
    // The element that keeps each stem: the one named so, else the first of that stem.
    std::unordered_map<std::string, std::size_t> keeper;
    for (std::size_t i = 0; i < n; ++i) {
        auto [it, fresh] = keeper.emplace(stems[i], i);
        if (!fresh && exact[i] && !exact[it->second]) it->second = i;
    }
    std::unordered_set<std::string> taken(stems.begin(), stems.end());
    std::vector<std::string> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (keeper.at(stems[i]) == i) {
            out[i] = stems[i];
            continue;
        }
        std::string candidate;
        for (unsigned long long k = 2;; ++k) {
            candidate = stems[i] + "_" + std::to_string(k);
            if (taken.insert(candidate).second) break;
        }
        out[i] = std::move(candidate);
    }
    return out;
}

}  // namespace velmor::report
