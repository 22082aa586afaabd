// The passes over the observations, which treat columns met by most rows apart from the others
// and split the rows between threads: a Gaussian model with fixed precisions against its closed
// form.
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

constexpr double kTauY = 2.5, kTauA = 1.7, kTauB = 0.6;

Hyperparameter fixed_at(double tau) {
    Hyperparameter h;
    h.initial = std::log(tau);
    h.fixed = true;
    return h;
}

struct ColumnsCase {
    std::string name;
    int observations;
    int threads;
};

class Columns : public ::testing::TestWithParam<ColumnsCase> {};

// An intercept and an iid block of 2 groups meet most rows; a covariate that is zero but in every
// 10th row and an iid block of 10 groups meet few: the latent field mixes both kinds, with a
// rarely met column (the covariate) before often met ones (the first block).
TEST_P(Columns, MatchClosedForm) {
    const int m = GetParam().observations, na = 2, nb = 10, nx = 2 + na + nb;
    Random rng(17);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, nx);
    Eigen::VectorXd y(m), offset(m);
    for (int i = 0; i < m; ++i) {
        const int a = i % na, b = (i / 3) % nb;
        H(i, 0) = 1.0;
        if (i % 10 == 3) H(i, 1) = rng.normal();
        H(i, 2 + a) = 1.0;
        H(i, 2 + na + b) = 0.5 + rng.uniform();  // a weight
        offset[i] = 0.1 * std::sin(i);
        y[i] = 0.4 + (a ? 0.3 : -0.3) + 0.2 * std::cos(b) + rng.normal() / std::sqrt(kTauY);
    }
    Problem p;
    p.families[0].precision = fixed_at(kTauY);
    p.fixed = {{"(Intercept)", 0.0, 0.01}, {"x", 0.1, 0.5}};
    RandomBlock a;
    a.name = "a";
    a.n = na;
    a.precision = fixed_at(kTauA);
    RandomBlock b = a;
    b.name = "b";
    b.n = nb;
    b.precision = fixed_at(kTauB);
    p.blocks = {a, b};
    p.Z = sparse(H);
    p.offset = offset;
    p.observations.y = y;
    p.options.threads = GetParam().threads;
    const Fit fit = velmor::inference::fit(p);

    // P = Q + tau H'H; log p(y) by the determinant lemma and Woodbury's identity.
    Eigen::VectorXd q(nx), mu = Eigen::VectorXd::Zero(nx);
    q << 0.01, 0.5, Eigen::VectorXd::Constant(na, kTauA), Eigen::VectorXd::Constant(nb, kTauB);
    mu[1] = 0.1;
    const Eigen::MatrixXd P = Eigen::MatrixXd(q.asDiagonal()) + kTauY * H.transpose() * H;
    const Eigen::LLT<Eigen::MatrixXd> llt(P);
    const Eigen::MatrixXd cov = llt.solve(Eigen::MatrixXd::Identity(nx, nx));
    const Eigen::VectorXd mean = llt.solve(q.asDiagonal() * mu + kTauY * H.transpose() * (y - offset));
    const Eigen::VectorXd r = y - offset - H * mu;
    const Eigen::VectorXd Htr = H.transpose() * r;
    const double logdet_p = 2 * Eigen::MatrixXd(llt.matrixL()).diagonal().array().log().sum();
    const double log_marginal = -0.5 * m * std::log(2 * M_PI) + 0.5 * m * std::log(kTauY) - 0.5 * logdet_p +
                                0.5 * q.array().log().sum() -
                                0.5 * (kTauY * r.squaredNorm() - kTauY * kTauY * Htr.dot(llt.solve(Htr)));

    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(fit.fixed.mean[j], mean[j], 1e-8);
        EXPECT_NEAR(fit.fixed.sd[j], std::sqrt(cov(j, j)), 1e-8);
    }
    for (int j = 0; j < na; ++j) EXPECT_NEAR(fit.blocks[0].sd[j], std::sqrt(cov(2 + j, 2 + j)), 1e-8);
    for (int j = 0; j < nb; ++j) {
        EXPECT_NEAR(fit.blocks[1].mean[j], mean[2 + na + j], 1e-8);
        EXPECT_NEAR(fit.blocks[1].sd[j], std::sqrt(cov(2 + na + j, 2 + na + j)), 1e-8);
    }
    ASSERT_EQ(fit.predictor.size(), m);
    for (int i = 0; i < m; i += std::max(1, m / 97)) {
        EXPECT_NEAR(fit.predictor.mean[i], offset[i] + H.row(i).dot(mean), 1e-8) << i;
        EXPECT_NEAR(fit.predictor.sd[i], std::sqrt(H.row(i) * cov * H.row(i).transpose()), 1e-8) << i;
    }
    EXPECT_NEAR(fit.log_mlik.at_mode, log_marginal, 1e-9 * std::fabs(log_marginal));
}

// 60 000 observations on 4 threads: three chunks of rows, each summed apart.
INSTANTIATE_TEST_SUITE_P(Inference, Columns,
                         ::testing::Values(ColumnsCase{"few_rows", 40, 1}, ColumnsCase{"chunks", 60000, 4}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
