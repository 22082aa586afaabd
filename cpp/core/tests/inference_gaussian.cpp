// Gaussian models with fixed hyperparameters have a closed-form posterior: the fit must agree
// with a dense computation to rounding.
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

constexpr double kTauY = 2.5, kTauB = 1.7;

Hyperparameter fixed_at(double tau) {
    Hyperparameter h;
    h.initial = std::log(tau);
    h.fixed = true;
    return h;
}

struct ConjugateCase {
    std::string name;
    bool with_A;
    bool observation_offset = false;  // an offset on A eta beyond A times the offsets of eta
};

class Conjugate : public ::testing::TestWithParam<ConjugateCase> {};

TEST_P(Conjugate, MatchesClosedForm) {
    const bool with_A = GetParam().with_A;
    Random rng(7);
    const int neta = 12, nb = 4;
    Eigen::MatrixXd X(neta, 2);
    std::vector<int> index;
    for (int i = 0; i < neta; ++i) {
        X(i, 0) = 1.0;
        X(i, 1) = rng.normal();
        index.push_back(i % nb);
    }
    Problem p;
    p.families[0].precision = fixed_at(kTauY);
    p.fixed = {{"(Intercept)", 0.3, 0.5}, {"x", -0.2, 0.8}};
    RandomBlock b;
    b.name = "idx";
    b.model = BlockModel::Iid;
    b.n = nb;
    b.precision = fixed_at(kTauB);
    p.blocks = {b};
    p.Z = design(X, index, nb);
    p.offset = Eigen::VectorXd::LinSpaced(neta, -0.5, 0.5);
    p.options.quantiles = {0.1, 0.5};

    Eigen::MatrixXd A = Eigen::MatrixXd::Identity(neta, neta);
    int m = neta;
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(neta);
    if (with_A) {
        m = 8;
        A = Eigen::MatrixXd::Zero(m, neta);
        for (int r = 0; r < m; ++r) {
            A(r, r) = 0.7;
            A(r, (r + 5) % neta) = 0.4;
        }
        p.A = sparse(A);
        scale = Eigen::VectorXd::LinSpaced(m, 0.5, 2.0);
        p.observations.scale = scale;
    }
    Eigen::VectorXd obs_offset = Eigen::VectorXd::Zero(m);
    if (GetParam().observation_offset) {
        for (int i = 0; i < m; ++i) obs_offset[i] = 1.5 * std::sin(1.0 + i);
        p.observation_offset = obs_offset;
    }
    Eigen::VectorXd y(m);
    for (int i = 0; i < m; ++i) y[i] = rng.normal() + 0.5;
    p.observations.y = y;

    const Fit fit = velmor::inference::fit(p);

    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(6, 6);
    Q.diagonal() << 0.5, 0.8, kTauB, kTauB, kTauB, kTauB;
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(6);
    mu.head(2) << 0.3, -0.2;
    const Eigen::MatrixXd Z = Eigen::MatrixXd(p.Z);
    const Eigen::MatrixXd H = A * Z;
    const GaussianPosterior exact = gaussian_posterior(Q, mu, H, A * p.offset + obs_offset, kTauY * scale, y);
    const Eigen::VectorXd sd = exact.cov.diagonal().cwiseSqrt();

    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(fit.fixed.mean[j], exact.mean[j], 1e-8);
        EXPECT_NEAR(fit.fixed.sd[j], sd[j], 1e-8);
        EXPECT_NEAR(fit.fixed.quantiles(j, 0), exact.mean[j] - 1.2815515655446004 * sd[j], 1e-8);
    }
    for (int j = 0; j < nb; ++j) {
        EXPECT_NEAR(fit.blocks[0].mean[j], exact.mean[2 + j], 1e-8);
        EXPECT_NEAR(fit.blocks[0].sd[j], sd[2 + j], 1e-8);
    }
    // Predictor: the observed part, then eta itself when A is given.
    Eigen::MatrixXd rows = H;
    Eigen::VectorXd off = A * p.offset + obs_offset;
    if (with_A) {
        rows.resize(m + neta, 6);
        rows << H, Z;
        off.resize(m + neta);
        off << A * p.offset + obs_offset, p.offset;
    }
    ASSERT_EQ(fit.predictor.size(), rows.rows());
    EXPECT_EQ(fit.observed_predictor_size, with_A ? m : 0);
    const Eigen::VectorXd pred_mean = off + rows * exact.mean;
    const Eigen::VectorXd pred_sd = (rows * exact.cov * rows.transpose()).diagonal().cwiseSqrt();
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
        EXPECT_NEAR(fit.predictor.mean[i], pred_mean[i], 1e-8) << i;
        EXPECT_NEAR(fit.predictor.sd[i], pred_sd[i], 1e-8) << i;
        EXPECT_NEAR(fit.fitted.mean[i], pred_mean[i], 1e-8) << i;
        EXPECT_NEAR(fit.total_offset[i], off[i], 1e-14);
    }
    EXPECT_NEAR(fit.log_mlik.at_mode, exact.log_marginal, 1e-8);
    EXPECT_NEAR(fit.log_mlik.integration, exact.log_marginal, 1e-8);
    EXPECT_NEAR(fit.log_mlik.gaussian, exact.log_marginal, 1e-8);
    // Every hyperparameter is fixed: the log posterior at the mode is log p(y | theta).
    EXPECT_NEAR(fit.log_posterior_mode, exact.log_marginal, 1e-8);
    EXPECT_EQ(fit.mode_status, ModeStatus::Converged);
}

INSTANTIATE_TEST_SUITE_P(Inference, Conjugate,
                         ::testing::Values(ConjugateCase{"direct", false}, ConjugateCase{"observation_matrix", true},
                                           ConjugateCase{"observation_offsets", true, true}),
                         [](const auto& info) { return info.param.name; });

// Intrinsic blocks under their constraints, against the proper model on the constraint set.
struct IntrinsicCase {
    std::string name;
    BlockModel model;
    int n;
    bool proper_on_constraints;  // rw2 keeps its linear trend free: no marginal likelihood to compare
    int replicates = 1;
    bool pinned_first = false;  // an extra constraint x_0 = 0.5 in every replicate
};

class Intrinsic : public ::testing::TestWithParam<IntrinsicCase> {};

TEST_P(Intrinsic, MatchesDenseComputationOnTheConstraintSet) {
    const IntrinsicCase& c = GetParam();
    const int n = c.n, reps = c.replicates, size = n * reps, nobs = 2 * size;
    RandomBlock b;
    b.name = c.name;
    b.model = c.model;
    b.n = n;
    b.replicates = reps;
    b.precision = fixed_at(kTauB);
    if (c.pinned_first) {
        b.extra.A = Eigen::MatrixXd::Zero(1, n);
        b.extra.A(0, 0) = 1.0;
        b.extra.e = Eigen::VectorXd::Constant(1, 0.5);
    }
    Eigen::MatrixXd R, C;
    if (c.model == BlockModel::Besag) {
        // Two components: a 4-cycle and a path of n - 4 nodes.
        Eigen::MatrixXd W = Eigen::MatrixXd::Zero(n, n);
        auto edge = [&](int i, int j) { W(i, j) = W(j, i) = 1; };
        edge(0, 1), edge(1, 2), edge(2, 3), edge(3, 0);
        for (int i = 4; i + 1 < n; ++i) edge(i, i + 1);
        b.graph = sparse(W);
        R = -W;
        R.diagonal() = W.rowwise().sum();
        C = Eigen::MatrixXd::Zero(2, n);
        C.row(0).head(4).setOnes();
        C.row(1).tail(n - 4).setOnes();
    } else if (c.model == BlockModel::Rw1) {
        R = rw1_structure(n);
        C = Eigen::MatrixXd::Ones(1, n);
    } else {
        Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n - 2, n);
        for (int i = 0; i + 2 < n; ++i) D(i, i) = 1, D(i, i + 1) = -2, D(i, i + 2) = 1;
        R = D.transpose() * D;
        C = Eigen::MatrixXd::Ones(1, n);
    }
    // The whole block: replicates side by side, constraints repeated in each, e for the pins.
    Eigen::MatrixXd Rb = Eigen::MatrixXd::Zero(size, size);
    const int per = static_cast<int>(C.rows()) + (c.pinned_first ? 1 : 0);
    Eigen::MatrixXd Cb = Eigen::MatrixXd::Zero(per * reps, size);
    Eigen::VectorXd eb = Eigen::VectorXd::Zero(per * reps);
    for (int r = 0; r < reps; ++r) {
        Rb.block(r * n, r * n, n, n) = R;
        Cb.block(r * per, r * n, C.rows(), n) = C;
        if (c.pinned_first) {
            Cb(r * per + per - 1, r * n) = 1.0;
            eb[r * per + per - 1] = 0.5;
        }
    }
    R = Rb;
    C = Cb;
    Random rng(11);
    Eigen::MatrixXd X = Eigen::MatrixXd::Ones(nobs, 1);
    std::vector<int> index;
    Eigen::VectorXd y(nobs);
    for (int i = 0; i < nobs; ++i) {
        index.push_back(i % size);
        y[i] = std::sin(0.7 * (i % size)) + 0.3 * rng.normal();
    }
    Problem p;
    p.families[0].precision = fixed_at(kTauY);
    p.fixed = {{"(Intercept)", 0.0, 0.01}};
    p.blocks = {b};
    p.Z = design(X, index, size);
    p.observations.y = y;
    const Fit fit = velmor::inference::fit(p);

    // x = x0 + V z with C x0 = e and V spanning the constraint set; z has precision
    // tau V' R V (plus, for rw2, the free linear trend, kept with a tiny proper precision) and
    // the mean that minimises x' R x.
    const Eigen::MatrixXd V = null_basis(C);
    const Eigen::VectorXd x0 = C.transpose() * (C * C.transpose()).ldlt().solve(eb);
    const int d = 1 + static_cast<int>(V.cols());
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(d, d);
    Q(0, 0) = 0.01;
    Q.bottomRightCorner(d - 1, d - 1) = kTauB * V.transpose() * R * V;
    if (!c.proper_on_constraints) Q.bottomRightCorner(d - 1, d - 1) += 1e-12 * Eigen::MatrixXd::Identity(d - 1, d - 1);
    Eigen::MatrixXd H(nobs, d);
    const Eigen::MatrixXd Zb = Eigen::MatrixXd(p.Z).rightCols(size);
    H << Eigen::MatrixXd::Ones(nobs, 1), Zb * V;
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(d);
    mu.tail(d - 1) = -(V.transpose() * R * V).ldlt().solve(V.transpose() * R * x0);
    const GaussianPosterior exact = gaussian_posterior(Q, mu, H, Zb * x0, Eigen::VectorXd::Constant(nobs, kTauY), y);
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(1 + size, d);  // latent field from (beta, z)
    T(0, 0) = 1;
    T.bottomRightCorner(size, d - 1) = V;
    Eigen::VectorXd shift = Eigen::VectorXd::Zero(1 + size);
    shift.tail(size) = x0;
    const Eigen::VectorXd mean = shift + T * exact.mean;
    const Eigen::VectorXd sd = (T * exact.cov * T.transpose()).diagonal().cwiseSqrt();

    EXPECT_NEAR(fit.fixed.mean[0], mean[0], 1e-6);
    EXPECT_NEAR(fit.fixed.sd[0], sd[0], 1e-6);
    for (int j = 0; j < size; ++j) {
        EXPECT_NEAR(fit.blocks[0].mean[j], mean[1 + j], 1e-6) << j;
        EXPECT_NEAR(fit.blocks[0].sd[j], sd[1 + j], 1e-6) << j;
    }
    const Eigen::VectorXd sums = C * fit.blocks[0].mean;
    for (Eigen::Index r = 0; r < sums.size(); ++r) EXPECT_NEAR(sums[r], eb[r], 1e-9);
    if (c.proper_on_constraints) EXPECT_NEAR(fit.log_mlik.at_mode, exact.log_marginal, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Inference, Intrinsic,
                         ::testing::Values(IntrinsicCase{"rw1", BlockModel::Rw1, 10, true},
                                           IntrinsicCase{"besag_two_components", BlockModel::Besag, 9, true},
                                           IntrinsicCase{"rw2", BlockModel::Rw2, 10, false},
                                           IntrinsicCase{"rw1_replicated_pinned", BlockModel::Rw1, 6, true, 2, true}),
                         [](const auto& info) { return info.param.name; });

// eta_i = mu + f_i with a flat intercept mu and an iid f of precision kappa, one response per node,
// the first with a scale past 4.5e6 times the others' (a row of its own in the factorised matrix).
// Integrating mu out leaves eta the precision kappa (I - 1 1' / n) + diag(tau s), a diagonal less
// a rank-one term, whose inverse's first entry has a closed form of positive terms:
// 1 / a_0 + kappa / (a_0^2 sum_j tau s_j / a_j) with a_j = kappa + tau s_j. The predictor's
// variance there, summed over covariances of mu and f_0 as large as 1 / kappa, kept only what
// their cancellation left of it (0 from the scale 1e16 on).
struct HeavyCase {
    double scale, kappa;
};

class HeavyObservation : public ::testing::TestWithParam<HeavyCase> {};

TEST_P(HeavyObservation, HasThePredictorVarianceOfTheClosedForm) {
    const auto [scale, kappa] = GetParam();
    const int n = 12;
    Random rng(3);
    Eigen::VectorXd y(n), s = Eigen::VectorXd::Ones(n);
    for (int i = 0; i < n; ++i) y[i] = std::sin(0.5 * i) + 0.3 * rng.normal();
    s[0] = scale;
    Problem p;
    p.families[0].precision = fixed_at(kTauY);
    p.fixed = {{"(Intercept)", 0.0, 0.0}};
    RandomBlock b;
    b.model = BlockModel::Iid;
    b.n = n;
    b.precision = fixed_at(kappa);
    p.blocks = {b};
    std::vector<int> node(n);
    for (int i = 0; i < n; ++i) node[static_cast<std::size_t>(i)] = i;
    p.Z = design(Eigen::MatrixXd::Ones(n, 1), node, n);
    p.observations.y = y;
    p.observations.scale = s;
    const Fit fit = velmor::inference::fit(p);

    const Eigen::ArrayXd a = kappa + kTauY * s.array();
    const double variance = 1 / a[0] + kappa / (a[0] * a[0] * (kTauY * s.array() / a).sum());
    EXPECT_NEAR(fit.predictor.sd[0], std::sqrt(variance), 1e-12 * std::sqrt(variance));
}

INSTANTIATE_TEST_SUITE_P(Inference, HeavyObservation,
                         ::testing::Values(HeavyCase{1e7, 1e-8}, HeavyCase{1e8, 1e-8}, HeavyCase{1e16, 1e-8},
                                           HeavyCase{1e20, 1e-8}, HeavyCase{1e8, 1.0}, HeavyCase{1e16, 1.0},
                                           HeavyCase{1e20, 1.0}, HeavyCase{1e16, 1e8}),
                         [](const auto& info) {
                             char name[64];
                             std::snprintf(name, sizeof name, "scale_%g_kappa_%g", info.param.scale, info.param.kappa);
                             std::string out(name);
                             for (char& c : out)
                                 if (c == '+' || c == '-' || c == '.') c = c == '-' ? 'm' : '_';
                             return out;
                         });

}  // namespace
