// The interpolating cubic spline through the points (x_i, f_i) with not-a-knot ends (the
// third derivative is continuous at x_1 and x_{n-2}), so that it reproduces any cubic, and a
// Gaussian log density in particular, exactly. Three points give the parabola through them,
// two the line. Beyond the ends it continues as the tangent line.
//
// With second derivatives M_i and h = x_{i+1} - x_i, a = x_{i+1} - t, b = t - x_i, on the
// interval of t
//
//   S(t) = M_i a^3 / 6h + M_{i+1} b^3 / 6h + (f_i / h - M_i h / 6) a + (f_{i+1} / h - M_{i+1} h / 6) b,
//
// where the M_i solve the tridiagonal system that makes S' continuous at the inner points,
// closed by the two not-a-knot conditions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velmor::marginals {

class CubicSpline {
public:
    // x strictly increasing, at least two points, same length as f.
    CubicSpline(std::vector<double> x, std::vector<double> f);

    // S, S' or S'' (deriv 0, 1 or 2) at t; outside [x_0, x_{n-1}] the tangent line at the
    // nearer end (S'' zero there).
    double operator()(double t, int deriv = 0) const;
    // S on the interval [x_i, x_{i+1}], whether or not t lies in it.
    double on_interval(std::size_t i, double t) const;
    // The interval [x_i, x_{i+1}] that holds t (the first or last one outside the knots).
    std::size_t interval_of(double t) const;
    // The points of [x_i, x_{i+1}] where S' is zero (none, one or two).
    std::vector<double> stationary_points(std::size_t i) const;

    std::span<const double> knots() const { return x_; }
    std::size_t intervals() const { return x_.size() - 1; }

private:
    std::vector<double> x_;
    std::vector<double> f_;
    std::vector<double> m_;  // second derivatives at the knots
};

}  // namespace velmor::marginals
