// Penalised-complexity priors for the mixing parameter phi of BYM2-type models.
//
// The distance of the model with mixing phi from the base model phi = 0 is
//
//     d(phi) = sqrt(2 KLD(phi)),   2 KLD(phi) = n phi f - log|(1 - phi) I + phi Sigma|*
//
// where Sigma is the covariance of the scaled structured effect, f = mean(diag Sigma) - 1, and
// |.|* is taken on the subspace left free by the constraints. The prior puts an exponential
// law with rate lambda on d; on theta = logit(phi) its density is
//
//     pi(theta) = lambda exp(-lambda d(theta)) |d'(theta)|,
//
// tabulated on a fine theta grid and normalised there by the trapezoid rule.
#pragma once

#include "velmor/core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmor::priors {

double logit(double p);  // log(p) - log1p(-p), literally: 0 -> -inf, 1 -> inf, outside [0, 1] -> NaN
double expit(double t);  // 1 / (1 + exp(-t)), literally

// The phi grids: expit of 40 points from -15 to 0 and the integers 1..12 (52 points), and of
// 1000 points from -15 to 12.
std::vector<double> graph_phi_grid();
std::vector<double> eigen_phi_grid();

// count evenly spaced values from first to last, both included.
std::vector<double> linspace(double first, double last, std::size_t count);

// One grid point of the graph path, from the constrained log-determinants of the scaled
// precision Qs and of Qs + phi/(1 - phi) I (n nodes).
struct DistancePoint {
    double aa, bb, d;
};
DistancePoint graph_distance(std::int64_t n, double f, double phi, double log_det_q1, double log_det_qc);

// The eigenvalue path: with the eigenvalues sorted in decreasing order and clipped at 0,
// gamma_i = 1/ev_i - 1 for the n - rankdef largest and -1 for the rest, and
//     aa = n phi f,  bb = sum_i log1p(phi gamma_i),  d = sqrt(aa - bb) (NaN when aa < bb).
// Equal gamma values are summed once, times their multiplicity.
std::vector<double> eigen_distance(std::vector<double> eigenvalues, std::int64_t rankdef, double f,
                                   const std::vector<double>& phi);

// The fewest points the distance fit takes: the cubic interpolating spline needs four.
inline constexpr std::size_t kFewestFitPoints = 4;

// The points with a usable distance (finite and above 0), as theta = logit(phi) and log d. When
// more than six remain, the smallest phi are dropped, six of them, or fewer so that
// kFewestFitPoints stay.
struct KeptPoints {
    std::vector<double> theta, log_d;
};
KeptPoints kept_points(const std::vector<double>& phi, const std::vector<double>& d);

// Linear interpolation with the end values held beyond the ends (NaN stays NaN); xp increases.
double interpolate(double x, const std::vector<double>& xp, const std::vector<double>& fp);

// The distance fitted by linear interpolation of log d over theta, and its derivative by the
// central difference of step 1e-4.
double interpolated_distance(double t, const KeptPoints& p);
double interpolated_distance_derivative(double t, const KeptPoints& p);

// log pi(theta) = log(lambda) - lambda d + log|d'| on an evenly spaced grid, normalised by the
// trapezoid rule for every finite rate: the terms are shifted by their largest value before the
// weights are added. Throws an Error of kind Value when the density is 0 on the whole grid.
std::vector<double> pc_log_prior(const std::vector<double>& theta_grid, const std::vector<double>& d,
                                 const std::vector<double>& d_derivative, double lambda);

// log density of phi from the log density of theta = logit(phi): adds -log(phi) - log(1 - phi),
// computed as theta + 2 log1p(exp(-theta)).
double log_jacobian_theta(double theta);

// RW2 plus iid on a regular grid. The RW2 precision is placed on a periodic grid about 1.55
// times larger per dimension, whose sides are the numbers 8..4096 without a prime factor above
// 5; larger grids are refused (the largest side is kLargestRw2Size).
inline constexpr std::int64_t kLargestRw2Size = 2642;
std::optional<std::int64_t> periodic_dimension(std::int64_t n);  // nullopt above kLargestRw2Size
const std::vector<std::int64_t>& periodic_sizes();

// Eigenvalues of the RW2 precision of the r x c torus, mu(k, l) = (4 - 2 cos(2 pi k/r) -
// 2 cos(2 pi l/c))^2, scaled so that the mean over all r c cells of 1/eigenvalue, with the
// null eigenvalue at (0, 0) counted as 0, is 1; row-major, the null eigenvalue 0. Frequencies
// k and r - k share one cosine so that equal eigenvalues are equal in floating point too.
std::vector<double> rw2_torus_eigenvalues(std::int64_t r, std::int64_t c);

}  // namespace velmor::priors
