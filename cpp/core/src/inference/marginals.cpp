/*
 * Turns a Gaussian marginal, given by mean and standard deviation, into the summaries of its image
 * under one of three increasing maps. reserve must size the set first; summarise then fills one
 * element at a time, and takes the presence of density slots, not the option, as the sign that
 * densities are wanted. Quantiles pass straight through the map, whereas mean, deviation and mode
 * need a closed form, quadrature or a search, depending on the map.
 */
#include "marginals.hpp"

#include "numeric.hpp"

#include <cmath>
#include <vector>

namespace velmor::inference {

namespace {

constexpr double kGridHalfWidth = 5.0;  // density grids span mean -+ 5 sd on the Gaussian scale

double apply(Map map, double x) {
    switch (map) {
    case Map::Identity: return x;
    case Map::Exp: return std::exp(x);
    case Map::Logistic: return numeric::logistic(x);
    }
    return x;
}

// log of the derivative of the map.
double log_slope(Map map, double x) {
    switch (map) {
    case Map::Identity: return 0.0;
    case Map::Exp: return x;
    // This is log p + log(1 - p), taken term by term so that it stays finite where p (1 - p) would
    // underflow to 0.
    case Map::Logistic: return -numeric::log1p_exp(-x) - numeric::log1p_exp(x);
    }
    return 0.0;
}

// The mode of map(X) on the Gaussian scale: the maximiser of log phi((x - m) / s) - log map'(x).
double transformed_mode(Map map, double m, double s) {
    // Works in standard units z and drops constants, which do not move the maximum.
    auto h = [&](double z) { return -0.5 * z * z - log_slope(map, m + s * z); };
    double best = 0, best_value = h(0);
    const double step = 0.05;
    // The image under the logistic map can have two modes when s is large, so a coarse scan finds
    // the highest region before the refinement, which would otherwise settle on either peak.
    for (double z = -8.0; z <= 8.0; z += step) {
        const double v = h(z);
        if (v > best_value) { best_value = v; best = z; }
    }
    double a = best - step, b = best + step;  // golden-section refinement
    // Each pass keeps 0.618 of the bracket, so 60 passes shrink its width from 0.1 to about 3e-14.
    const double r = 0.5 * (std::sqrt(5.0) - 1.0);
    double c = b - r * (b - a), d = a + r * (b - a);
    for (int k = 0; k < 60; ++k) {
        if (h(c) > h(d)) b = d; else a = c;
        c = b - r * (b - a);
        d = a + r * (b - a);
    }
    return m + s * 0.5 * (a + b);
}

// The standard normal density on the grid of n points over [-kGridHalfWidth, kGridHalfWidth]
// (the same for every element, whose density grids are it scaled and shifted).
const std::vector<double>& grid_density(int n) {
    // One table per thread needs no lock, but it holds a single size: a call with another n on the
    // same thread overwrites what an earlier reference points to.
    thread_local std::vector<double> table;
    if (table.size() != static_cast<std::size_t>(n)) {
        table.resize(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k)
            table[static_cast<std::size_t>(k)] =
                std::exp(numeric::normal_log_pdf(-kGridHalfWidth + 2.0 * kGridHalfWidth * k / (n - 1)));
    }
    return table;
}

}  // namespace

Map map_of(Likelihood likelihood) {
    switch (likelihood) {
    case Likelihood::Gaussian: return Map::Identity;
    case Likelihood::Poisson: return Map::Exp;
    case Likelihood::Binomial: return Map::Logistic;
    }
    return Map::Identity;
}

Map map_of(Transform transform) {
    switch (transform) {
    case Transform::Exp: return Map::Exp;
    }
    return Map::Identity;
}

void reserve(MarginalSet& set, Eigen::Index n, const SummaryOptions& options) {
    set.mean.resize(n);
    set.sd.resize(n);
    set.mode.resize(n);
    set.quantiles.resize(n, static_cast<Eigen::Index>(options.probabilities->size()));
    // Clearing first drops densities left from earlier use, and leaves the vector empty when none
    // are wanted.
    set.density.clear();
    if (options.densities) set.density.resize(static_cast<std::size_t>(n));
}

void summarise(MarginalSet& set, Eigen::Index i, double m, double s, Map map, const SummaryOptions& options) {
    const std::vector<double>& probs = *options.probabilities;
    // An increasing map carries quantiles to quantiles. This also serves s = 0, where each one
    // becomes map(m).
    for (std::size_t q = 0; q < probs.size(); ++q)
        set.quantiles(i, static_cast<Eigen::Index>(q)) = apply(map, m + s * numeric::normal_quantile(probs[q]));
    // A point mass must leave here, since the density below divides by s and takes its logarithm.
    if (s <= 0) {
        set.mean[i] = set.mode[i] = apply(map, m);
        set.sd[i] = 0.0;
        return;
    }
    switch (map) {
    case Map::Identity:
        set.mean[i] = set.mode[i] = m;
        set.sd[i] = s;
        break;
    case Map::Exp: {
        // Closed lognormal moments: m = 0, s = 1 gives mean 1.649, sd 2.161 and mode 0.368. expm1
        // keeps the digits of the variance when s is small.
        const double mean = std::exp(m + 0.5 * s * s);
        set.mean[i] = mean;
        set.sd[i] = mean * std::sqrt(std::expm1(s * s));
        set.mode[i] = std::exp(m - s * s);
        break;
    }
    case Map::Logistic: {
        // The logistic image has no closed moments, so both come from a 40-point rule for the
        // standard normal.
        const numeric::Rule& gh = numeric::gauss_hermite(40);
        double e1 = 0, e2 = 0;
        for (std::size_t k = 0; k < gh.nodes.size(); ++k) {
            const double v = apply(map, m + s * gh.nodes[k]);
            e1 += gh.weights[k] * v;
            e2 += gh.weights[k] * v * v;
        }
        set.mean[i] = e1;
        // Rounding can push the difference slightly below zero when s is tiny, and the square root
        // would then be NaN.
        set.sd[i] = std::sqrt(std::max(0.0, e2 - e1 * e1));
        set.mode[i] = apply(map, transformed_mode(map, m, s));
        break;
    }
    }
    if (!set.density.empty()) {
        Density& d = set.density[static_cast<std::size_t>(i)];
        const int n = options.density_points;
        d.x.resize(static_cast<std::size_t>(n));
        d.y.resize(static_cast<std::size_t>(n));
        const std::vector<double>& density = grid_density(n);
        const double log_s = std::log(s);
        for (int k = 0; k < n; ++k) {
            const auto at = static_cast<std::size_t>(k);
            // Points are even on the Gaussian scale, not after the map; n = 5 gives z = -5, -2.5,
            // 0, 2.5, 5.
            const double z = -kGridHalfWidth + 2.0 * kGridHalfWidth * k / (n - 1);
            const double x = m + s * z;
            d.x[at] = apply(map, x);
            // The identity's density is the grid's scaled; the others' take the map's slope too.
            d.y[at] = map == Map::Identity ? density[at] / s
                                           : std::exp(numeric::normal_log_pdf(z) - log_s - log_slope(map, x));
        }
    }
}

}  // namespace velmor::inference
