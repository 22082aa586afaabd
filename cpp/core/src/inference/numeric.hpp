// Special functions and quadrature rules used by the inference code.
#pragma once

#include <vector>

namespace velmor::inference::numeric {

inline constexpr double kLog2Pi = 1.8378770664093454836;

double normal_cdf(double z);
double normal_log_pdf(double z);  // standard normal
double normal_quantile(double p);  // p in (0, 1)

double log1p_exp(double x);  // log(1 + exp(x)) without overflow
double logistic(double x);
// p = logistic(x) and q = 1 - p = logistic(-x), each to its own relative rounding (q is not 1 - p
// rounded, which keeps nothing of q where p is near 1), with one exponential.
struct LogisticPair {
    double p, q;
};
LogisticPair logistic_pair(double x);

// Regularised upper incomplete gamma Q(a, x) = Gamma(a, x) / Gamma(a), a > 0, x >= 0.
double gamma_q(double a, double x);
// Regularised incomplete beta I_x(a, b), a, b > 0, x in [0, 1].
double beta_i(double x, double a, double b);

// Gauss-Hermite rule for the standard normal weight: sum w_k f(z_k) ~ E[f(Z)], Z ~ N(0, 1).
struct Rule {
    std::vector<double> nodes, weights;
};
const Rule& gauss_hermite(int points);  // cached per size
// Gauss-Legendre rule on [-1, 1].
const Rule& gauss_legendre(int points);

}  // namespace velmor::inference::numeric
