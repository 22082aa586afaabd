// A marginal density built from its table: the log density is the cubic spline through
// (x_i, log y_i) (cubic_spline.hpp), normalised to integrate to one over [x_0, x_{n-1}] and
// zero outside.
//
// Integrals are taken on a fine grid that holds every knot and splits each knot interval in
// proportion to its length. On a grid cell [a, b] the density is taken as exp-linear between
// its values at a and b, so that the distribution function has a closed form on the cell and
// the quantile function inverts it exactly:
//
//   F(a + d) - F(a) = mass * expm1(s d) / expm1(s h),   s = (log f(b) - log f(a)) / h.
//
// With the default grid the relative error of the log density between grid nodes is below
// h^2 max|(log f)''| / 8, a few parts in a million for a table spanning twelve standard
// deviations of a normal.
#pragma once

#include "velmor/core/marginals/cubic_spline.hpp"
#include "velmor/core/marginals/table.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace velmor::marginals {

// Points of the fine integration grid: enough for the error above, few enough that building
// a marginal per call stays far below a millisecond.
inline constexpr std::size_t kGridPoints = 4096;

struct Interval {
    double low;
    double high;
};

struct Moments {
    double mean;
    double sd;
};

class Marginal {
public:
    explicit Marginal(Table table, std::size_t grid_points = kGridPoints);

    // The cleaned table the marginal was built from (densities as given).
    const Table& table() const { return table_; }
    double lower() const { return table_.x.front(); }
    double upper() const { return table_.x.back(); }
    // Log of the integral of the interpolated table density over [lower, upper].
    double log_normaliser() const { return log_normaliser_; }

    // The normalised log density at t: -inf outside [lower, upper], NaN for NaN.
    double log_density(double t) const;
    double density(double t) const;
    // The normalised log-density spline or its first or second derivative at t, continued
    // linearly outside [lower, upper].
    double log_spline(double t, int deriv = 0) const;
    // P(X <= t).
    double cdf(double t) const;
    // The smallest t with cdf(t) = p, for p in [0, 1]; NaN for NaN. velmor::Error otherwise.
    double quantile(double p) const;
    // The point of highest density.
    double mode() const;
    // The shortest interval of probability p, for p in (0, 1]; for a unimodal density this is
    // the interval of highest density. velmor::Error outside (0, 1].
    Interval shortest_interval(double p) const;
    Moments moments() const;

    // The integration grid and the weights that integrate a function linear on each cell
    // exactly against the density; the weights add up to one.
    std::span<const double> grid() const { return grid_; }
    std::span<const double> weights() const { return weights_; }

private:
    std::size_t cell_of(double t) const;
    std::size_t cell_below(double mass) const;
    double cell_fraction(std::size_t i, double d) const;
    double cell_inverse(std::size_t i, double fraction) const;
    double interval_length(double a, double p) const;

    Table table_;
    CubicSpline spline_;        // through (x_i, log y_i)
    double log_normaliser_ = 0;
    std::vector<double> grid_;
    std::vector<double> grid_log_;  // log density at the grid nodes, shifted so that its maximum is 0
    std::vector<double> cumulative_;  // unnormalised mass below each grid node
    std::vector<double> weights_;
    // Per grid cell: its mass, the rise g of the log density across it and expm1(-|g|).
    std::vector<double> mass_;
    std::vector<double> rise_;
    std::vector<double> rise_em1_;
    // The first grid cell of each knot interval, and one past the last.
    std::vector<std::size_t> first_cell_;
    // For the probabilities b / B, b = 0 .. B (B the number of cells), the cell that holds
    // their quantile: a quantile's search starts between two neighbouring entries.
    std::vector<std::size_t> probability_cell_;
};

// The normalised density at every point of `x` into `out` (log densities when `log`).
void evaluate_density(const Marginal& m, std::span<const double> x, std::span<double> out, bool log);
void evaluate_cdf(const Marginal& m, std::span<const double> x, std::span<double> out);
void evaluate_quantile(const Marginal& m, std::span<const double> p, std::span<double> out);
void evaluate_log_spline(const Marginal& m, std::span<const double> x, std::span<double> out, int deriv);
// Sum over grid nodes of weight * value, for `columns` values per node stored row by row.
std::vector<double> expectation(const Marginal& m, std::span<const double> values, std::size_t columns);

// The knots refined `factor` times (factor - 1 points added evenly inside each knot interval),
// extended on each side by `extend` times the range with the same mean spacing.
std::vector<double> refined_grid(const Marginal& m, std::size_t factor, double extend);
// `points` evenly spaced points from lower to upper.
std::vector<double> even_grid(const Marginal& m, std::size_t points);
// Log of the integral of exp(log_y) over the increasing points x, exp-linear between them.
double log_integral(std::span<const double> x, std::span<const double> log_y);

}  // namespace velmor::marginals
