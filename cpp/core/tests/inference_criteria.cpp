// Fit criteria of a Gaussian model with fixed hyperparameters, where each has a closed form.
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

// The fit's criteria are compared with dense Gaussian algebra: one posterior from all observed
// values, and one refitted without each observation in turn for the leave-one-out quantities.
TEST(InferenceCriteria, GaussianModelMatchesClosedForms) {
    const int n = 10, nb = 3;
    const double tau = 3.0, taub = 2.0;
    Random rng(21);
    Eigen::MatrixXd X(n, 2);
    std::vector<int> index;
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        X.row(i) << 1.0, rng.normal();
        index.push_back(i % nb);
        y[i] = 0.5 + rng.normal();
    }
    y[4] = std::numeric_limits<double>::quiet_NaN();  // predicted, not observed
    Problem p;
    // Hyperparameters are given on the log scale, hence log(tau) here while the dense side uses
    // tau itself.
    p.families[0].precision.initial = std::log(tau);
    p.families[0].precision.fixed = true;
    p.fixed = {{"(Intercept)", 0, 0.1}, {"x", 0, 0.1}};
    RandomBlock b;
    b.n = nb;
    b.precision.initial = std::log(taub);
    b.precision.fixed = true;
    p.blocks = {b};
    p.Z = design(X, index, nb);
    p.observations.y = y;
    p.options.dic = p.options.cpo = p.options.po = p.options.waic = true;
    const Fit fit = velmor::inference::fit(p);
    // The criteria are optional results, so the test stops here rather than dereference a missing
    // one below.
    ASSERT_TRUE(fit.dic && fit.cpo && fit.po && fit.waic);

    const Eigen::MatrixXd Z(p.Z);
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(2 + nb, 2 + nb);
    // Prior precisions in the column order of Z: intercept, slope, then the three block nodes.
    // They must stay equal to the 0.1s and taub set on the problem.
    Q.diagonal() << 0.1, 0.1, taub, taub, taub;
    auto posterior_without = [&](int drop) {  // drop < 0 keeps every observation
        std::vector<int> keep;
        for (int i = 0; i < n; ++i)
            if (i != drop && !std::isnan(y[i])) keep.push_back(i);
        Eigen::MatrixXd H(keep.size(), Z.cols());
        Eigen::VectorXd yy(keep.size());
        for (std::size_t r = 0; r < keep.size(); ++r) {
            H.row(static_cast<Eigen::Index>(r)) = Z.row(keep[r]);
            yy[static_cast<Eigen::Index>(r)] = y[keep[r]];
        }
        return gaussian_posterior(Q, Eigen::VectorXd::Zero(Z.cols()), H, Eigen::VectorXd::Zero(yy.size()),
                                  Eigen::VectorXd::Constant(yy.size(), tau), yy);
    };
    auto log_normal = [](double x, double m, double v) { return -0.5 * std::log(2 * M_PI * v) - 0.5 * (x - m) * (x - m) / v; };
    const GaussianPosterior all = posterior_without(-1);
    double mean_dev = 0, dev_mean = 0, waic = 0;
    for (int i = 0; i < n; ++i) {
        // A missing response has NaN criteria, and skipping it keeps it out of the sums compared
        // at the end.
        if (std::isnan(y[i])) {
            EXPECT_TRUE(std::isnan(fit.cpo->cpo[i]));
            EXPECT_TRUE(std::isnan(fit.dic->local_mean_deviance[i]));
            EXPECT_TRUE(std::isnan(fit.po->po[i]));
            continue;
        }
        const GaussianPosterior loo = posterior_without(i);
        // The predictive variance of a left-out y is that of its predictor plus the noise variance
        // 1 / tau.
        const double m = Z.row(i).dot(loo.mean), v = Z.row(i) * loo.cov * Z.row(i).transpose() + 1.0 / tau;
        EXPECT_NEAR(fit.cpo->cpo[i], std::exp(log_normal(y[i], m, v)), 1e-10) << i;
        // The normal distribution function at (y - m) / sqrt(v), written with erfc.
        EXPECT_NEAR(fit.cpo->pit[i], 0.5 * std::erfc(-(y[i] - m) / std::sqrt(2 * v)), 1e-10) << i;
        EXPECT_EQ(fit.cpo->failure[i], 0.0);

        const double mi = Z.row(i).dot(all.mean), si2 = Z.row(i) * all.cov * Z.row(i).transpose();
        const double r2 = (y[i] - mi) * (y[i] - mi);
        // Unlike cpo, this density comes from the posterior that has already seen y[i].
        EXPECT_NEAR(fit.po->po[i], std::exp(log_normal(y[i], mi, si2 + 1.0 / tau)), 1e-10) << i;
        // Minus twice the log density averaged over the posterior: the expected squared residual
        // is r2 + si2. At the posterior mean only r2 remains.
        const double local_mean_dev = -std::log(tau / (2 * M_PI)) + tau * (r2 + si2);
        const double local_dev_mean = -std::log(tau / (2 * M_PI)) + tau * r2;
        EXPECT_NEAR(fit.dic->local_mean_deviance[i], local_mean_dev, 1e-10);
        EXPECT_NEAR(fit.dic->local_deviance_mean[i], local_dev_mean, 1e-10);
        // The saturated version drops the normalising term -log(tau / (2 pi)), which is the
        // deviance of a perfect fit.
        EXPECT_NEAR(fit.dic->local_mean_deviance_sat[i], tau * (r2 + si2), 1e-10);
        EXPECT_EQ(fit.dic->sign[i], y[i] > mi ? 1.0 : -1.0);
        // The log density is a constant less tau / 2 times the squared residual. For a normal
        // predictor that square has variance 2 si2^2 + 4 si2 r2, and the factor squares to tau^2 /
        // 4.
        const double var_log = 0.25 * tau * tau * (2 * si2 * si2 + 4 * si2 * r2);
        EXPECT_NEAR(fit.po->log_var[i], var_log, 1e-10);
        mean_dev += local_mean_dev;
        dev_mean += local_dev_mean;
        waic += -2 * (log_normal(y[i], mi, si2 + 1.0 / tau) - var_log);
    }
    EXPECT_NEAR(fit.dic->mean_deviance, mean_dev, 1e-9);
    // The terms in r2 cancel, leaving tau times the sum of si2 as the effective number of
    // parameters.
    EXPECT_NEAR(fit.dic->p_eff, mean_dev - dev_mean, 1e-9);
    // The mean deviance plus p_eff, which is why mean_dev counts twice.
    EXPECT_NEAR(fit.dic->dic, 2 * mean_dev - dev_mean, 1e-9);
    EXPECT_NEAR(fit.waic->waic, waic, 1e-9);
}

}  // namespace
