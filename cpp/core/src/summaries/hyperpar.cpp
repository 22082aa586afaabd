/*
 * Picks figures out of short numeric vectors whose layout is told only by their length and by a
 * near-zero first element.
 */
#include "velmor/core/summaries/hyperpar.hpp"

#include <cmath>

namespace velmor::summaries {

namespace {

bool is_zero(double v) { return std::fabs(v) < 1e-12; }

}  // namespace

std::optional<std::pair<double, double>> hyperpar_mean_sd(std::span<const double> v) {
    if (v.size() >= 3) return std::pair{v[1], v[2]};
    if (v.size() == 2) return std::pair{v[0], v[1]};
    return std::nullopt;
}

bool hyperpar_pairs_have_header(std::span<const double> v) {
    // The size test comes first so that the unsigned subtraction cannot wrap.
    return v.size() >= 2 && is_zero(v[0]) && (v.size() - 2) % 2 == 0;
}

HyperparMode hyperpar_mode(std::span<const double> v) {
    HyperparMode mode;
    if (v.size() >= 4 && is_zero(v[0])) {
        if (!std::isfinite(v[1])) {
            mode.kind = HyperparMode::Kind::UnroundableCount;
            mode.value = v[1];
            return mode;
        }
        // Rounded half to even, as the interpreter's round() does.
        if (std::nearbyint(v[1]) == 1.0) {
            mode.kind = HyperparMode::Kind::Value;
            mode.value = v[3];
            return mode;
        }
    }
    if (v.size() >= 2) {
        mode.kind = HyperparMode::Kind::Value;
        mode.value = v[1];
    }
    return mode;
}

}  // namespace velmor::summaries
