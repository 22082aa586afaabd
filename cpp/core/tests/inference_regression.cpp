// Non-Gaussian likelihoods and free hyperparameters, against independent computations.
#include "../src/inference/wide.hpp"
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

constexpr double numeric_log_2pi = 1.8378770664093454836;

struct GlmCase {
    std::string name;
    Likelihood likelihood;
};

class Glm : public ::testing::TestWithParam<GlmCase> {};

// With vague priors the posterior mode is the maximum-likelihood estimate and the Gaussian
// approximation's covariance the inverse observed information.
TEST_P(Glm, FixedEffectsMatchMaximumLikelihood) {
    const Likelihood lik = GetParam().likelihood;
    const int n = 300;
    Random rng(3);
    Eigen::MatrixXd X(n, 3);
    Eigen::VectorXd y(n), E(n), N(n);
    const Eigen::Vector3d beta(0.4, -0.7, 0.3);
    for (int i = 0; i < n; ++i) {
        X.row(i) << 1.0, rng.normal(), rng.uniform();
        const double eta = X.row(i).dot(beta);
        E[i] = 0.5 + rng.uniform();
        N[i] = 1 + (i % 7);
        if (lik == Likelihood::Poisson) {
            y[i] = rng.poisson(E[i] * std::exp(eta));
        } else {
            const double prob = 1.0 / (1.0 + std::exp(-eta));
            int k = 0;
            for (int t = 0; t < N[i]; ++t) k += rng.uniform() < prob;
            y[i] = k;
        }
    }
    Problem p;
    p.families[0].likelihood = lik;
    p.fixed = {{"(Intercept)", 0, 1e-10}, {"x1", 0, 1e-10}, {"x2", 0, 1e-10}};
    p.Z = sparse(X);
    p.observations.y = y;
    if (lik == Likelihood::Poisson) p.observations.exposure = E;
    else p.observations.trials = N;
    const Fit fit = velmor::inference::fit(p);

    // Maximum likelihood by Newton's method on dense matrices.
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    Eigen::Matrix3d info;
    for (int it = 0; it < 50; ++it) {
        Eigen::Vector3d score = Eigen::Vector3d::Zero();
        info.setZero();
        for (int i = 0; i < n; ++i) {
            const double eta = X.row(i).dot(b);
            double mean, var;
            if (lik == Likelihood::Poisson) {
                mean = var = E[i] * std::exp(eta);
            } else {
                const double q = 1.0 / (1.0 + std::exp(-eta));
                mean = N[i] * q;
                var = N[i] * q * (1 - q);
            }
            score += (y[i] - mean) * X.row(i).transpose();
            info += var * X.row(i).transpose() * X.row(i);
        }
        b += info.ldlt().solve(score);
    }
    const Eigen::Vector3d se = info.inverse().diagonal().cwiseSqrt();
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(fit.fixed.mean[j], b[j], 1e-6);
        EXPECT_NEAR(fit.fixed.sd[j], se[j], 1e-6);
    }
    EXPECT_TRUE(fit.hyperparameters.empty());
    // Fitted values go through the inverse link: the median is the link of the predictor's.
    const double med = fit.predictor.quantiles(0, 1);
    const double link = lik == Likelihood::Poisson ? std::exp(med) : 1.0 / (1.0 + std::exp(-med));
    EXPECT_NEAR(fit.fitted.quantiles(0, 1), link, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Inference, Glm,
                         ::testing::Values(GlmCase{"poisson", Likelihood::Poisson}, GlmCase{"binomial", Likelihood::Binomial}),
                         [](const auto& info) { return info.param.name; });

// A free block precision: the mode and curvature of log p(theta | y) computed densely.
TEST(InferenceHyperparameters, ModeAndSdMatchDenseMarginalLikelihood) {
    const int nb = 6, n = 24;
    Random rng(5);
    Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
    std::vector<int> index;
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        index.push_back(i % nb);
        y[i] = 1.0 + 0.8 * std::cos(i % nb) + 0.5 * rng.normal();
    }
    Problem p;
    p.families[0].precision.initial = std::log(4.0);
    p.families[0].precision.fixed = true;
    p.fixed = {{"(Intercept)", 0, 0.01}};
    RandomBlock b;
    b.n = nb;
    b.precision.initial = 0.0;
    b.precision.prior = Prior::pc_prec(1.0, 0.01);
    p.blocks = {b};
    p.Z = design(X, index, nb);
    p.observations.y = y;
    const Fit fit = velmor::inference::fit(p);

    const Eigen::MatrixXd Z(p.Z);
    auto log_post = [&](double theta) {
        Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(1 + nb, 1 + nb);
        Q(0, 0) = 0.01;
        Q.bottomRightCorner(nb, nb).diagonal().setConstant(std::exp(theta));
        const double lambda = -std::log(0.01) / 1.0;
        const double prior = std::log(lambda / 2) - theta / 2 - lambda * std::exp(-theta / 2);
        return prior + gaussian_posterior(Q, Eigen::VectorXd::Zero(1 + nb), Z, Eigen::VectorXd::Zero(n),
                                          Eigen::VectorXd::Constant(n, 4.0), y).log_marginal;
    };
    double a = -5, c = 10;  // golden section
    const double r = 0.5 * (std::sqrt(5.0) - 1);
    for (int k = 0; k < 200; ++k) {
        const double u = c - r * (c - a), v = a + r * (c - a);
        if (log_post(u) > log_post(v)) c = v; else a = u;
    }
    const double mode = 0.5 * (a + c), h = 1e-3;
    const double curvature = -(log_post(mode + h) - 2 * log_post(mode) + log_post(mode - h)) / (h * h);
    ASSERT_EQ(fit.theta_mode.size(), 1);
    EXPECT_NEAR(fit.theta_mode[0], mode, 1e-4);
    EXPECT_NEAR(std::sqrt(fit.theta_covariance(0, 0)), 1.0 / std::sqrt(curvature), 1e-3);
    EXPECT_NEAR(fit.log_mlik.gaussian, log_post(mode) + 0.5 * std::log(2 * M_PI / curvature), 1e-3);
    EXPECT_NEAR(fit.log_posterior_mode, log_post(mode), 1e-6);
    EXPECT_EQ(fit.mode_status, ModeStatus::Converged);
    const HyperparameterResult& hr = fit.hyperparameters[1];
    EXPECT_FALSE(hr.fixed);
    EXPECT_NEAR(hr.user.quantiles(0, 1), std::exp(mode), 1e-3 * std::exp(mode));
    EXPECT_TRUE(fit.hyperparameters[0].fixed);

    // Stopped before the mode: the status says so, and the log posterior is where it stopped.
    p.options.max_optimiser_iterations = 1;
    const Fit early = velmor::inference::fit(p);
    EXPECT_EQ(early.mode_status, ModeStatus::IterationLimit);
    EXPECT_NEAR(early.log_posterior_mode, log_post(early.theta_mode[0]), 1e-6);
    EXPECT_LT(early.log_posterior_mode, fit.log_posterior_mode);
}

// A smooth log-rate observed through counts: the rw1 recovers it.
TEST(InferenceSmoothing, Rw1RecoversCurveFromCounts) {
    const int nodes = 50, per = 8, n = nodes * per;
    Random rng(9);
    Eigen::VectorXd truth(nodes);
    for (int j = 0; j < nodes; ++j) truth[j] = std::sin(2 * M_PI * j / nodes);
    Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
    std::vector<int> index;
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        index.push_back(i % nodes);
        y[i] = rng.poisson(std::exp(1.5 + truth[i % nodes]));
    }
    Problem p;
    p.families[0].likelihood = Likelihood::Poisson;
    p.fixed = {{"(Intercept)", 0, 0.001}};
    RandomBlock b;
    b.model = BlockModel::Rw1;
    b.n = nodes;
    b.scale_model = true;
    b.precision.initial = 0.0;
    b.precision.prior = Prior::pc_prec(1.0, 0.01);
    p.blocks = {b};
    p.Z = design(X, index, nodes);
    p.observations.y = y;
    p.options.dic = p.options.cpo = p.options.waic = p.options.po = true;
    const Fit fit = velmor::inference::fit(p);

    const Eigen::VectorXd& f = fit.blocks[0].mean;
    EXPECT_NEAR(f.sum(), 0.0, 1e-8);
    const double rms = std::sqrt((f - truth).squaredNorm() / nodes);
    EXPECT_LT(rms, 0.1);
    EXPECT_NEAR(fit.fixed.mean[0], 1.5, 0.1);
    // Roughly nominal coverage of the 95% intervals of the curve.
    int inside = 0;
    for (int j = 0; j < nodes; ++j)
        inside += fit.blocks[0].quantiles(j, 0) <= truth[j] && truth[j] <= fit.blocks[0].quantiles(j, 2);
    EXPECT_GE(inside, 42);
    ASSERT_TRUE(fit.dic && fit.cpo && fit.waic && fit.po);
    EXPECT_GT(fit.dic->p_eff, 2.0);
    EXPECT_LT(fit.dic->p_eff, double(nodes));
    EXPECT_NEAR(fit.waic->p_eff, fit.dic->p_eff, 0.3 * fit.dic->p_eff);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(fit.cpo->failure[i], 0.0);
        EXPECT_GT(fit.cpo->pit[i], 0.0);
        EXPECT_LT(fit.cpo->pit[i], 1.0);
        EXPECT_LE(fit.cpo->cpo[i], fit.po->po[i] * (1 + 1e-9));  // leaving y_i out cannot make it likelier
    }
}

// y ~ N(X b, I / tau) with X the raw powers 0..degree of the years 1951..2000, b_0 flat and the
// others N(0, 1000): log p(y | tau) from the normal equations in double-double, P = tau X'X +
// diag(precision) with every product exact and its L D L' (a conditioning of 1e20 and more leaves
// some 1e-12 of each pivot), against the fit, which works in an orthonormal basis of the columns.
double double_double_log_marginal(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double tau,
                                  const Eigen::VectorXd& precision) {
    const Eigen::Index n = X.rows(), p = X.cols();
    std::vector<std::vector<Wide>> P(static_cast<std::size_t>(p), std::vector<Wide>(static_cast<std::size_t>(p)));
    std::vector<Wide> rhs(static_cast<std::size_t>(p));
    for (Eigen::Index a = 0; a < p; ++a) {
        for (Eigen::Index b = 0; b <= a; ++b) {
            Wide sum;
            for (Eigen::Index i = 0; i < n; ++i) sum += Wide::product(X(i, a), X(i, b));
            P[a][b] = sum * Wide(tau) + Wide(a == b ? precision[a] : 0.0);
        }
        Wide sum;
        for (Eigen::Index i = 0; i < n; ++i) sum += Wide::product(X(i, a), y[i]);
        rhs[a] = sum * Wide(tau);
    }
    std::vector<std::vector<Wide>> L = P;  // L (unit diagonal, below) and D (on the diagonal)
    for (Eigen::Index a = 0; a < p; ++a) {
        for (Eigen::Index b = 0; b < a; ++b) {
            Wide v = P[a][b];
            for (Eigen::Index k = 0; k < b; ++k) v -= L[a][k] * L[b][k] * L[k][k];
            L[a][b] = v / L[b][b];
        }
        Wide d = P[a][a];
        for (Eigen::Index k = 0; k < a; ++k) d -= L[a][k] * L[a][k] * L[k][k];
        L[a][a] = d;
    }
    std::vector<Wide> beta = rhs;
    for (Eigen::Index a = 0; a < p; ++a)
        for (Eigen::Index k = 0; k < a; ++k) beta[a] -= L[a][k] * beta[k];
    for (Eigen::Index a = 0; a < p; ++a) beta[a] = beta[a] / L[a][a];
    for (Eigen::Index a = p; a-- > 0;)
        for (Eigen::Index k = a + 1; k < p; ++k) beta[a] -= L[k][a] * beta[k];
    Wide residual_sum, prior_sum;
    for (Eigen::Index i = 0; i < n; ++i) {
        Wide r = y[i];
        for (Eigen::Index a = 0; a < p; ++a) r -= Wide(X(i, a)) * beta[a];
        residual_sum += r * r;
    }
    for (Eigen::Index a = 0; a < p; ++a) prior_sum += Wide(precision[a]) * beta[a] * beta[a];
    double value = 0.5 * double(n) * std::log(tau) - 0.5 * (Wide(tau) * residual_sum + prior_sum).value();
    int proper = 0;
    for (Eigen::Index a = 0; a < p; ++a) {
        value -= 0.5 * log_abs(L[a][a]);
        if (precision[a] > 0) {
            value += 0.5 * std::log(precision[a]);
            ++proper;
        }
    }
    return value - 0.5 * double(n - p + proper) * numeric_log_2pi;
}

class RawPolynomial : public ::testing::TestWithParam<std::tuple<int, double>> {};

// Its basis is exact as a change of variables, but the rows of X in it are sums of products some
// 1e9 times larger than themselves: summed in double, log p(y | tau) was off by up to 7e-8 at the
// mode of tau, 1e-3 at log tau = 4 and 0.35 at 8. It is the reference's to 1e-9 beside the
// rounding of a sum of its n terms, n eps |log p|.
TEST_P(RawPolynomial, HasTheLogMarginalOfTheDoubleDoubleNormalEquations) {
    const auto [degree, log_tau] = GetParam();
    const int n = 50;
    Random rng(51);
    Eigen::MatrixXd X(n, degree + 1);
    Eigen::VectorXd y(n), precision = Eigen::VectorXd::Constant(degree + 1, 0.001);
    precision[0] = 0.0;
    Problem problem;
    for (int i = 0; i < n; ++i) {
        const double year = 1951 + i, c = year - 1975;
        for (int k = 0; k <= degree; ++k) X(i, k) = std::pow(year, k);
        y[i] = 500 + 0.3 * c * c - 0.01 * c * c * c + 20 * rng.normal();
    }
    for (int k = 0; k <= degree; ++k) problem.fixed.push_back({"x" + std::to_string(k), 0.0, precision[k]});
    problem.families[0].precision.initial = log_tau;
    problem.families[0].precision.fixed = true;
    problem.Z = sparse(X);
    problem.observations.y = y;
    const Fit fit = velmor::inference::fit(problem);
    EXPECT_TRUE(fit.warnings.empty());
    const double expected = double_double_log_marginal(X, y, std::exp(log_tau), precision);
    EXPECT_NEAR(fit.log_mlik.at_mode, expected, 1e-9 + n * std::numeric_limits<double>::epsilon() * std::fabs(expected));
}

INSTANTIATE_TEST_SUITE_P(Inference, RawPolynomial,
                         ::testing::Combine(::testing::Values(4, 5, 6), ::testing::Values(std::log(1 / 400.0), 0.0, 4.0, 8.0)),
                         [](const auto& info) {
                             const int log_tau = static_cast<int>(std::lround(std::get<1>(info.param)));
                             return "degree_" + std::to_string(std::get<0>(info.param)) + "_log_tau_" +
                                    (log_tau < 0 ? "m" + std::to_string(-log_tau) : std::to_string(log_tau));
                         });

}  // namespace
