/*
 * Evaluates one observation's likelihood at a given linear predictor eta by switching on its
 * likelihood kind. The log density and its derivatives share the same formulas, while the
 * saturated density is the ceiling they can be compared with. The functions keep no state and do
 * not check their input, so a kind outside the switch yields NaN, or zeros from derivatives.
 */
#include "likelihood.hpp"

#include "numeric.hpp"

#include <cmath>
#include <limits>

namespace velmor::inference {

namespace {

// Log-gammas keep large counts from overflowing; n = 5, k = 2 gives ln 120 - ln 2 - ln 6 = ln 10.
double log_choose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// Takes 0 * log(0) as 0, where the plain product would be NaN.
double xlogy(double x, double y) { return x == 0 ? 0.0 : x * std::log(y); }

}  // namespace

double log_density(const Observation& o, double eta) {
    switch (o.likelihood) {
    case Likelihood::Gaussian: {
        const double r = o.y - eta;
        return 0.5 * std::log(o.precision) - 0.5 * numeric::kLog2Pi - 0.5 * o.precision * r * r;
    }
    case Likelihood::Poisson: {
        const double mu = o.exposure * std::exp(eta);
        return o.y * (std::log(o.exposure) + eta) - mu - std::lgamma(o.y + 1);
    }
    case Likelihood::Binomial:
        // y log p + (n - y) log(1 - p) collapses to this form, which stays finite where p rounds
        // to 0 or 1.
        return log_choose(o.trials, o.y) + o.y * eta - o.trials * numeric::log1p_exp(eta);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

Derivatives derivatives(const Observation& o, double eta) {
    switch (o.likelihood) {
    case Likelihood::Gaussian:
        return {log_density(o, eta), o.precision * (o.y - eta), o.precision};
    case Likelihood::Poisson: {
        const double mu = o.exposure * std::exp(eta);
        // Repeats log_density's expression so that one exponential serves all three values.
        return {o.y * (std::log(o.exposure) + eta) - mu - std::lgamma(o.y + 1), o.y - mu, mu};
    }
    case Likelihood::Binomial: {
        const auto [p, q] = numeric::logistic_pair(eta);  // q = 1 - p to its own rounding
        // Both gradient forms equal y - n p; the second avoids cancellation near p = 1. With eta =
        // 40 and y = n = 1, p rounds to 1 and the first would give 0, the second about 4e-18.
        return {log_density(o, eta), p <= 0.5 ? o.y - o.trials * p : (o.y - o.trials) + o.trials * q, o.trials * p * q};
    }
    }
    return {};
}

double saturated_log_density(const Observation& o) {
    switch (o.likelihood) {
    case Likelihood::Gaussian:
        return 0.5 * std::log(o.precision) - 0.5 * numeric::kLog2Pi;
    case Likelihood::Poisson:
        return xlogy(o.y, o.y) - o.y - std::lgamma(o.y + 1);
    case Likelihood::Binomial: {
        // Without this, p would be 0 / 0.
        if (o.trials == 0) return 0.0;
        const double p = o.y / o.trials;
        return log_choose(o.trials, o.y) + xlogy(o.y, p) + xlogy(o.trials - o.y, 1.0 - p);
    }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double cdf(const Observation& o, double eta) {
    switch (o.likelihood) {
    case Likelihood::Gaussian:
        return numeric::normal_cdf((o.y - eta) * std::sqrt(o.precision));
    case Likelihood::Poisson: {
        const double k = std::floor(o.y);
        return numeric::gamma_q(k + 1.0, o.exposure * std::exp(eta));
    }
    case Likelihood::Binomial: {
        const double k = std::floor(o.y);
        // Also keeps the argument n - k of beta_i above zero.
        if (k >= o.trials) return 1.0;
        // P(Y <= k) = I_{1-p}(n - k, k + 1)
        return numeric::beta_i(numeric::logistic(-eta), o.trials - k, k + 1.0);
    }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double response_mean(const Observation& o, double eta) {
    switch (o.likelihood) {
    case Likelihood::Gaussian: return eta;
    case Likelihood::Poisson: return o.exposure * std::exp(eta);
    case Likelihood::Binomial: return o.trials * numeric::logistic(eta);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double inverse_link(Likelihood l, double eta) {
    switch (l) {
    case Likelihood::Gaussian: return eta;
    case Likelihood::Poisson: return std::exp(eta);
    case Likelihood::Binomial: return numeric::logistic(eta);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double inverse_link_derivative(Likelihood l, double eta) {
    switch (l) {
    case Likelihood::Gaussian: return 1.0;
    case Likelihood::Poisson: return std::exp(eta);
    case Likelihood::Binomial: {
        const auto [p, q] = numeric::logistic_pair(eta);
        return p * q;
    }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace velmor::inference
