/*
 * Carries a density table through a monotone function g by change of variables. The caller
 * evaluates g at the points and at the shifted points from difference_points, turns the latter
 * into slopes with difference_quotients, and passes values and slopes to transformed_table, which
 * checks monotonicity and rescales the density.
 */
#include "velmor/core/marginals/transform.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::marginals {

std::vector<double> transform_points(const Marginal& m, std::size_t points, Spacing spacing) {
    // Two points at least, or the division by points - 1 below would be by zero.
    points = std::max<std::size_t>(points, 2);
    if (spacing == Spacing::Linear) return even_grid(m, points);
    std::vector<double> out(points);
    for (std::size_t k = 0; k < points; ++k) {
        // Five points ask for probabilities 0, 0.25, 0.5, 0.75 and 1, so both ends of the range
        // are included.
        out[k] = m.quantile(static_cast<double>(k) / static_cast<double>(points - 1));
    }
    // Quantiles of neighbouring probabilities can coincide where the density underflows.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

DifferencePoints difference_points(std::span<const double> x, double h, double lower, double upper) {
    DifferencePoints at{std::vector<double>(x.size()), std::vector<double>(x.size())};
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Clamping keeps g from being evaluated outside the bounds. With x = 0, h = 0.1 and lower
        // = 0 the pair is 0.1 and 0, a one-sided difference, which is why difference_quotients
        // divides by the actual gap and not by 2h.
        at.plus[i] = std::min(x[i] + h, upper);
        at.minus[i] = std::max(x[i] - h, lower);
    }
    return at;
}

std::vector<double> difference_quotients(const DifferencePoints& at, std::span<const double> g_plus,
                                         std::span<const double> g_minus) {
    std::vector<double> out(at.plus.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (g_plus[i] - g_minus[i]) / (at.plus[i] - at.minus[i]);
    return out;
}

Table transformed_table(std::span<const double> x, std::span<const double> density, std::span<const double> gx,
                        std::span<const double> slope, const std::string& name) {
    int sign = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::string where = " at x = " + number_text(x[i]);
        if (!std::isfinite(gx[i])) throw TransformError(name + " gives a non-finite value (" + number_text(gx[i]) + ")" + where);
        if (!std::isfinite(slope[i])) {
            throw TransformError(name + " has a non-finite derivative (" + number_text(slope[i]) + ")" + where);
        }
        if (slope[i] == 0) throw TransformError(name + " is not strictly monotone: its derivative is 0" + where);
        const int s = slope[i] > 0 ? 1 : -1;
        if (sign != 0 && s != sign) throw TransformError(name + " is not strictly monotone: its derivative changes sign" + where);
        sign = s;
    }
    std::vector<double> y(x.size()), f(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A decreasing g reverses the order, so reading from the back makes y increase: x = 1, 2,
        // 3 under -x gives -3, -2, -1.
        const std::size_t from = sign > 0 ? i : x.size() - 1 - i;
        y[i] = gx[from];
        f[i] = density[from] / std::abs(slope[from]);
    }
    // Slopes of one sign can still hide a jump between points: 1/x at -1 and 1 has slope -1 at
    // both, yet read backwards its values are 1, then -1. Equal neighbours pass and are averaged
    // by clean_table.
    for (std::size_t i = 1; i < y.size(); ++i) {
        if (y[i] < y[i - 1]) {
            throw TransformError(name + " is not strictly monotone: its values turn back near x = " +
                                 number_text(x[sign > 0 ? i : x.size() - 1 - i]));
        }
    }
    return clean_table(y, f, Cleaning::Strict);
}

}  // namespace velmor::marginals
