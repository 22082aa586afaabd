// Counts of 0 under a nearly flat walk: the Laplace approximation against one computed in long
// double arithmetic on the predictor itself.
#include "../src/inference/laplace.hpp"
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

// Poisson counts along a smooth curve, with a run of four 0s and two more.
Eigen::VectorXd counts_with_zeros() {
    Random rng(3);
    Eigen::VectorXd y(30);
    for (int t = 0; t < 30; ++t) y[t] = rng.poisson(std::exp(1.0 + std::sin(t / 4.0)));
    for (int t : {5, 6, 7, 8, 17, 29}) y[t] = 0;
    return y;
}

struct Reference {
    double log_marginal;
    std::vector<double> eta, variance;
};

// eta = a flat intercept plus an rw1 of precision kappa under its sum-to-zero constraint, that is
// flat along the constant and N(0, (kappa R)^+) on the range of R (|R|_+ = n, which the flat
// intercept's 1 / sqrt(n) takes off again): Newton iterations on eta with the tridiagonal
// posterior precision kappa R + diag(exp(eta)), its LDL' and the diagonal of its inverse, in long
// double arithmetic.
Reference long_double_laplace(const Eigen::VectorXd& y, double kappa_in) {
    using Real = long double;
    const auto n = static_cast<std::size_t>(y.size());
    const Real kappa = kappa_in;
    std::vector<Real> eta(n), mu(n), d(n), l(n), g(n);  // l[i] = L(i, i - 1)
    for (std::size_t i = 0; i < n; ++i) eta[i] = std::log(Real(y[static_cast<Eigen::Index>(i)]) + 0.5L);
    auto walk = [&](std::size_t i) {  // (R eta)_i
        Real out = 0;
        if (i > 0) out += eta[i] - eta[i - 1];
        if (i + 1 < n) out += eta[i] - eta[i + 1];
        return out;
    };
    auto factor = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            mu[i] = std::exp(eta[i]);
            const Real diagonal = kappa * Real((i > 0) + (i + 1 < n)) + mu[i];
            l[i] = i > 0 ? -kappa / d[i - 1] : 0;
            d[i] = diagonal - (i > 0 ? l[i] * l[i] * d[i - 1] : 0);
        }
    };
    for (int it = 0; it < 200; ++it) {
        factor();
        for (std::size_t i = 0; i < n; ++i) g[i] = Real(y[static_cast<Eigen::Index>(i)]) - mu[i] - kappa * walk(i);
        std::vector<Real> step = g;
        for (std::size_t i = 1; i < n; ++i) step[i] -= l[i] * step[i - 1];
        for (std::size_t i = 0; i < n; ++i) step[i] /= d[i];
        for (std::size_t i = n - 1; i-- > 0;) step[i] -= l[i + 1] * step[i + 1];
        Real decrement = 0;
        for (std::size_t i = 0; i < n; ++i) {
            eta[i] += step[i];
            decrement += step[i] * g[i];
        }
        if (decrement < 1e-32L) break;
    }
    factor();
    const Real log_2pi = 1.8378770664093454835606594728112353L;
    Real value = 0.5L * Real(n - 1) * (std::log(kappa) - log_2pi) + 0.5L * Real(n) * log_2pi;
    for (std::size_t i = 0; i < n; ++i) {
        const Real count = y[static_cast<Eigen::Index>(i)];
        value += count * eta[i] - mu[i] - std::lgamma(count + 1) - 0.5L * kappa * eta[i] * walk(i) - 0.5L * std::log(d[i]);
    }
    // The inverse's diagonal from the last node: Z(i, i) = 1 / d_i + l_{i+1}^2 Z(i+1, i+1).
    Reference out{double(value), {}, std::vector<double>(n)};
    Real z = 0;
    for (std::size_t i = n; i-- > 0;) {
        z = 1 / d[i] + (i + 1 < n ? l[i + 1] * l[i + 1] * z : 0);
        out.variance[i] = double(z);
    }
    for (Real e : eta) out.eta.push_back(double(e));
    return out;
}

class CountsOfZero : public ::testing::TestWithParam<double> {};

// The predictor at a count of 0 lies near log(kappa), 15 to 30 Newton steps from its start, each
// shrinking its curvature by e: the iterations stopped reading that steady fall as rounding (log p
// off by 10 at 1e-14), or within 1e-9 sds of the mode, where the log-determinant still moved by
// 1e-7 to 1e-5 with the predictor. log p(y | kappa) is the reference's to 2e-9, what the search
// resolves; the predictor's means and sds far closer.
TEST_P(CountsOfZero, HaveTheLaplaceApproximationOfTheLongDoubleReference) {
    const double kappa = GetParam();
    const Eigen::VectorXd y = counts_with_zeros();
    Problem p = series_problem(y, BlockModel::Rw1);
    p.families[0].likelihood = Likelihood::Poisson;
    p.blocks[0].precision.initial = std::log(kappa);
    p.blocks[0].precision.fixed = true;
    const Fit fit = velmor::inference::fit(p);
    const Reference exact = long_double_laplace(y, kappa);
    EXPECT_NEAR(fit.log_mlik.at_mode, exact.log_marginal, 2e-9);
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double sd = std::sqrt(exact.variance[static_cast<std::size_t>(i)]);
        EXPECT_NEAR(fit.predictor.mean[i], exact.eta[static_cast<std::size_t>(i)], 1e-9 * sd) << i;
        EXPECT_NEAR(fit.predictor.sd[i], sd, 1e-9 * sd) << i;
    }
}

// The same evaluated once by the Laplace approximation itself: at the smallest precisions the
// iterations end in the double-double factorisation, whose stop is judged alike.
TEST_P(CountsOfZero, EndInTheArithmeticTheirConditioningNeeds) {
    const double kappa = GetParam();
    const Eigen::VectorXd y = counts_with_zeros();
    Problem p = series_problem(y, BlockModel::Rw1);
    p.families[0].likelihood = Likelihood::Poisson;
    LaplaceModel model(p);
    const double value = model.evaluate(Eigen::VectorXd::Constant(1, std::log(kappa)));
    EXPECT_NEAR(value, long_double_laplace(y, kappa).log_marginal, 2e-9);
    if (kappa <= 1e-12) EXPECT_TRUE(model.double_double());
}

INSTANTIATE_TEST_SUITE_P(Inference, CountsOfZero, ::testing::Values(1e-8, 1e-10, 1e-12, 1e-14), [](const auto& info) {
    char name[32];
    std::snprintf(name, sizeof name, "kappa_1e%d", static_cast<int>(std::lround(std::log10(info.param))));
    std::string out(name);
    for (char& c : out)
        if (c == '-') c = 'm';
    return out;
});

}  // namespace
