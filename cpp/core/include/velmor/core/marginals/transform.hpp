// The marginal of Y = g(X) for a strictly monotone g: with x_i points of X and f its density,
// Y has the density f(x_i) / |g'(x_i)| at g(x_i). g is the caller's; here are the points to
// evaluate it at, the difference quotients that stand in for g' and the resulting table.
#pragma once

#include "velmor/core/marginals/marginal.hpp"
#include "velmor/core/marginals/table.hpp"

#include "velmor/core/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace velmor::marginals {

// A transformation that is not strictly monotone or not finite over the marginal's range.
class TransformError : public Error {
public:
    explicit TransformError(const std::string& what) : Error(Kind::Value, what) {}
};

enum class Spacing {
    Quantile,  // at evenly spaced probabilities, from 0 to 1: dense where the mass is
    Linear,    // evenly spaced from lower to upper
};

// `points` (at least 2) points of X from lower to upper.
std::vector<double> transform_points(const Marginal& m, std::size_t points, Spacing spacing);

// The points x +- h, kept inside [lower, upper], for the difference quotients of g.
struct DifferencePoints {
    std::vector<double> plus;
    std::vector<double> minus;
};
DifferencePoints difference_points(std::span<const double> x, double h, double lower, double upper);
// (g_plus - g_minus) / (plus - minus) for each point.
std::vector<double> difference_quotients(const DifferencePoints& at, std::span<const double> g_plus,
                                         std::span<const double> g_minus);

// The table of Y: points g(x_i) in increasing order with densities density_i / |slope_i|.
// TransformError, its message starting with `name`, when a g(x_i) or slope is not finite, a
// slope is zero or the slopes change sign.
Table transformed_table(std::span<const double> x, std::span<const double> density, std::span<const double> gx,
                        std::span<const double> slope, const std::string& name = "the transformation");

}  // namespace velmor::marginals
