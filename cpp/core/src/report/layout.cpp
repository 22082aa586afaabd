#include "velmor/core/report/layout.hpp"

namespace velmor::report {

GridShape grid_shape(std::size_t n, long long cols) {
    GridShape shape;
    shape.cols = cols < 1 ? 1 : static_cast<std::size_t>(cols);
    // Division first: n + cols - 1 could overflow for a very large column count.
    shape.rows = n / shape.cols + (n % shape.cols != 0 ? 1 : 0);
    return shape;
}

std::string StemRegistry::claim(std::string_view stem) {
    std::string candidate(stem);
    for (unsigned long long k = 2; !taken_.insert(candidate).second; ++k) {
        candidate = std::string(stem) + "_" + std::to_string(k);
    }
    return candidate;
}

}  // namespace velmor::report
