// The hyperparameter search where log p(theta | y) has two modes, against a dense computation.
#include "../src/inference/line_basin.hpp"
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

constexpr int kYears = 100;

// A wandering level near a thousand that drops by 250 in year 29, under noise much larger than its
// yearly steps: a flat and a rough trend both explain it.
Eigen::VectorXd annual_series(std::uint64_t seed) {
    Random rng(seed);
    Eigen::VectorXd y(kYears);
    double level = 1100;
    for (int t = 0; t < kYears; ++t) {
        level += 25 * rng.normal() - (t == 28 ? 250 : 0);
        y[t] = level + 130 * rng.normal();
    }
    return y;
}

// log p(theta | y) of y = mu + f + noise, mu flat, f a sum-to-zero rw1 (its intrinsic prior),
// the default log-gamma priors: the restricted likelihood of y ~ N(mu 1, V) with
// V = I / tau_y + B S B', B an orthonormal basis of the sum-to-zero vectors.
double dense_log_posterior(const Eigen::VectorXd& y, const Eigen::Vector2d& theta) {
    const int n = static_cast<int>(y.size());
    const Eigen::MatrixXd R = rw1_structure(n);
    const Eigen::MatrixXd B = null_basis(Eigen::MatrixXd::Ones(1, n));
    const Eigen::MatrixXd S = (std::exp(theta[1]) * B.transpose() * R * B).inverse();
    const Eigen::MatrixXd V = B * S * B.transpose() + Eigen::MatrixXd::Identity(n, n) / std::exp(theta[0]);
    const Eigen::LLT<Eigen::MatrixXd> llt(V);
    const Eigen::VectorXd one = Eigen::VectorXd::Ones(n);
    const Eigen::VectorXd v1 = llt.solve(one), vy = llt.solve(y);
    const double beta = one.dot(vy) / one.dot(v1);
    const Eigen::VectorXd r = y - beta * one;
    const double logdet = 2 * Eigen::MatrixXd(llt.matrixL()).diagonal().array().log().sum() + std::log(one.dot(v1));
    double value = -0.5 * ((n - 1) * std::log(2 * M_PI) + logdet + r.dot(llt.solve(r)));
    const double a = 1.0, b = 5e-5;
    for (double t : {theta[0], theta[1]}) value += a * std::log(b) - std::lgamma(a) + a * t - b * std::exp(t);
    return value;
}

// Newton iterations on central differences from `theta`.
Eigen::Vector2d dense_mode(const Eigen::VectorXd& y, Eigen::Vector2d theta) {
    const double h = 1e-3;
    auto f = [&](const Eigen::Vector2d& t) { return dense_log_posterior(y, t); };
    const Eigen::Matrix2d E = Eigen::Matrix2d::Identity() * h;
    for (int it = 0; it < 30; ++it) {
        const double f0 = f(theta);
        Eigen::Vector2d g;
        Eigen::Matrix2d H;
        for (int i = 0; i < 2; ++i) {
            const double fp = f(theta + E.col(i)), fm = f(theta - E.col(i));
            g[i] = (fp - fm) / (2 * h);
            H(i, i) = -(fp - 2 * f0 + fm) / (h * h);
        }
        H(0, 1) = H(1, 0) = -(f(theta + E.col(0) + E.col(1)) - f(theta + E.col(0) - E.col(1)) -
                              f(theta - E.col(0) + E.col(1)) + f(theta - E.col(0) - E.col(1))) / (4 * h * h);
        Eigen::Vector2d step = H.ldlt().solve(g);
        if (step.cwiseAbs().maxCoeff() > 1) step /= step.cwiseAbs().maxCoeff();
        theta += step;
        if (step.cwiseAbs().maxCoeff() < 1e-8) break;
    }
    return theta;
}

// y = mu + f + noise: a flat intercept and an rw1 over the years, the default priors.
Problem annual_problem(const Eigen::VectorXd& y) { return series_problem(y, BlockModel::Rw1); }

class TwoModes : public ::testing::TestWithParam<std::uint64_t> {};

// From the default initial values the search reaches the flat trend; the start taken from the
// data leads to the rough one. Whichever is higher is kept, and the warning names both.
TEST_P(TwoModes, KeepsTheHigherAndNamesBoth) {
    const Eigen::VectorXd y = annual_series(GetParam());
    const Eigen::Vector2d flat = dense_mode(y, {-10.0, 10.0});
    const Eigen::Vector2d rough = dense_mode(y, {-10.0, -6.0});
    const double f_flat = dense_log_posterior(y, flat), f_rough = dense_log_posterior(y, rough);
    ASSERT_GT(flat[1], 9.0);    // the trend precision at its prior's mode ...
    ASSERT_LT(rough[1], -4.0);  // ... and a rough trend,
    double valley = std::min(f_flat, f_rough);
    for (int s = 1; s < 20; ++s) valley = std::min(valley, dense_log_posterior(y, flat + (rough - flat) * s / 20.0));
    ASSERT_LT(valley, std::min(f_flat, f_rough) - 1);  // two separate modes

    const Fit fit = velmor::inference::fit(annual_problem(y));

    const Eigen::Vector2d& top = f_rough > f_flat ? rough : flat;
    ASSERT_EQ(fit.mode_status, ModeStatus::Converged);
    EXPECT_NEAR((fit.theta_mode - top).cwiseAbs().maxCoeff(), 0.0, 1e-3);
    EXPECT_NEAR(fit.log_posterior_mode, std::max(f_flat, f_rough), 1e-6);
    ASSERT_EQ(fit.warnings.size(), 1u);
    // Every mode found is named, with where its search started; the flat and the rough trend among them.
    const std::string& warning = fit.warnings[0];
    ASSERT_EQ(warning.rfind("log p(theta | y) has more than one mode: ", 0), 0u) << warning;
    const std::regex mode(R"((-?[0-9.e+-]+) at theta = \((-?[0-9.e+-]+), (-?[0-9.e+-]+)\) \(from ([^)]*)\))");
    std::map<std::string, Eigen::Vector3d> named;  // origin -> value, theta
    for (auto it = std::sregex_iterator(warning.begin(), warning.end(), mode); it != std::sregex_iterator(); ++it)
        named[(*it)[4]] = {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])};
    ASSERT_TRUE(named.count("the initial values") && named.count("a start taken from the data")) << warning;
    const Eigen::Vector3d at_flat = named["the initial values"], at_rough = named["a start taken from the data"];
    EXPECT_NEAR((at_flat.tail(2) - flat).cwiseAbs().maxCoeff(), 0.0, 1e-3);
    EXPECT_NEAR((at_rough.tail(2) - rough).cwiseAbs().maxCoeff(), 0.0, 1e-3);
    EXPECT_NEAR(at_flat[0], f_flat, 1e-6);
    EXPECT_NEAR(at_rough[0], f_rough, 1e-6);
    for (const auto& [origin, m] : named) EXPECT_LE(m[0], fit.log_posterior_mode + 1e-6) << origin;  // 10 digits
}

// The further searches run after the first, side by side on threads of their own or one after
// another on one thread, each knowing only the first search's mode: the same modes, credited to
// the same starts, the same fit, and the same searches, iteration for iteration.
TEST_P(TwoModes, AreFoundTheSameOnOneThreadAndOnMany) {
    const Eigen::VectorXd y = annual_series(GetParam());
    Problem p = annual_problem(y);
    std::vector<Fit> fits;
    for (int threads : {1, 4}) {
        p.options.threads = threads;
        fits.push_back(velmor::inference::fit(p));
    }
    const std::regex number(R"(-?[0-9]+\.[0-9e+-]*)");
    auto words = [&](const Fit& f) {  // the warnings with their numbers taken out
        std::string all;
        for (const std::string& w : f.warnings) all += std::regex_replace(w, number, "#") + "\n";
        return all;
    };
    EXPECT_EQ(words(fits[0]), words(fits[1]));
    EXPECT_EQ(fits[0].unnamed_modes, fits[1].unnamed_modes);
    EXPECT_LT((fits[0].theta_mode - fits[1].theta_mode).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_NEAR(fits[0].log_posterior_mode, fits[1].log_posterior_mode, 1e-9 * std::fabs(fits[0].log_posterior_mode));
    EXPECT_EQ(fits[0].optimiser_iterations, fits[1].optimiser_iterations);
    EXPECT_EQ(fits[0].laplace_evaluations, fits[1].laplace_evaluations);
    for (const Fit& f : fits) EXPECT_GE(f.timing.further_starts, 0.0);
}

// Seed 2: the rough trend is 4.7 units higher; seed 3: the flat one, by 1.8.
INSTANTIATE_TEST_SUITE_P(InferenceSearch, TwoModes, ::testing::Values(2u, 3u));

// --- the further starts' cost ------------------------------------------------------------------

// y = mu + f_time + f_age + u_region + u_site + noise: a flat intercept, an rw2 over the times,
// an rw1 over the ages, iid effects of the regions and of the sites, each on a random level per
// row; the noise's and each block's precision free under the default priors: five
// hyperparameters, and a start at each one's prior's mode far out in its tail.
struct FiveComponents {
    static constexpr int kRows = 2000;
    static constexpr std::array<int, 4> kSizes{40, 20, 20, 40};
    static constexpr int kNodes = 40 + 20 + 20 + 40;
    std::vector<std::vector<int>> level;  // per block, per row
    Eigen::VectorXd y;
    Eigen::MatrixXd ZtZ;  // of the blocks' columns
    Eigen::VectorXd Zty;
    double yty = 0;

    explicit FiveComponents(std::uint64_t seed) : level(4, std::vector<int>(kRows)), y(kRows) {
        Random rng(seed);
        std::vector<Eigen::VectorXd> effect;
        for (std::size_t b = 0; b < 4; ++b) effect.emplace_back(Eigen::VectorXd::Zero(kSizes[b]));
        for (int t = 0; t < kSizes[0]; ++t) effect[0][t] = 2 * std::sin(t / 8.0);
        for (int a = 1; a < kSizes[1]; ++a) effect[1][a] = effect[1][a - 1] + 0.2 * rng.normal();
        for (int r = 0; r < kSizes[2]; ++r) effect[2][r] = 0.5 * rng.normal();
        for (int q = 0; q < kSizes[3]; ++q) effect[3][q] = 0.4 * rng.normal();
        for (int i = 0; i < kRows; ++i) {
            y[i] = 3 + rng.normal();
            for (std::size_t b = 0; b < 4; ++b) {
                level[b][static_cast<std::size_t>(i)] = std::min(static_cast<int>(rng.uniform() * kSizes[b]), kSizes[b] - 1);
                y[i] += effect[b][level[b][static_cast<std::size_t>(i)]];
            }
        }
        const Eigen::MatrixXd Z = design().rightCols(kNodes);
        ZtZ = Z.transpose() * Z;
        Zty = Z.transpose() * y;
        yty = y.squaredNorm();
    }

    Eigen::MatrixXd design() const {  // rows x (1 + the blocks' nodes)
        Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(kRows, 1 + kNodes);
        for (int i = 0; i < kRows; ++i) {
            Z(i, 0) = 1;
            int start = 1;
            for (std::size_t b = 0; b < 4; ++b) {
                Z(i, start + level[b][static_cast<std::size_t>(i)]) = 1;
                start += kSizes[b];
            }
        }
        return Z;
    }

    Problem problem() const {
        Problem p;
        p.fixed = {{"(Intercept)", 0, 0.0}};
        for (const BlockModel model : {BlockModel::Rw2, BlockModel::Rw1, BlockModel::Iid, BlockModel::Iid}) {
            RandomBlock b;
            b.model = model;
            b.n = kSizes[p.blocks.size()];
            p.blocks.push_back(b);
        }
        p.Z = sparse(design());
        p.observations.y = y;
        return p;
    }

    // log p(theta | y) up to a constant, dense: the walks written without constraints, the rw2's
    // null space (a constant and a line) flat and carrying the intercept, the rw1's constant with
    // the proper precision 1, which the flat constant absorbs; the density of each block with the
    // power (n - rank deficiency) / 2 of its precision; the intercept's column left out (the rw2's
    // constant is it).
    double log_posterior(const Eigen::VectorXd& theta) const {
        const Eigen::VectorXd tau = theta.array().exp();
        const int t = kSizes[0], a = kSizes[1], r = kSizes[2], q = kSizes[3];
        Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(kNodes, kNodes);
        Eigen::MatrixXd D2 = Eigen::MatrixXd::Zero(t - 2, t);
        for (int k = 0; k + 2 < t; ++k) D2.row(k).segment(k, 3) << 1, -2, 1;
        Q.block(0, 0, t, t) = tau[1] * D2.transpose() * D2;
        Q.block(t, t, a, a) = tau[2] * rw1_structure(a) + Eigen::MatrixXd::Constant(a, a, 1.0 / a);
        Q.block(t + a, t + a, r, r) = tau[3] * Eigen::MatrixXd::Identity(r, r);
        Q.block(t + a + r, t + a + r, q, q) = tau[4] * Eigen::MatrixXd::Identity(q, q);
        const Eigen::PartialPivLU<Eigen::MatrixXd> lu(Q + tau[0] * ZtZ);
        const Eigen::VectorXd x = lu.solve(tau[0] * Zty);
        // |y - Z x|^2 = y'y - 2 x'Z'y + x'Z'Z x
        const double residual = yty - 2 * x.dot(Zty) + x.dot(ZtZ * x);
        double value = 0.5 * kRows * theta[0] - 0.5 * tau[0] * residual - 0.5 * x.dot(Q * x) -
                       0.5 * lu.matrixLU().diagonal().array().abs().log().sum() +
                       0.5 * ((t - 2) * theta[1] + (a - 1) * theta[2] + r * theta[3] + q * theta[4]);
        for (Eigen::Index j = 0; j < 5; ++j) value += theta[j] - 5e-5 * std::exp(theta[j]);
        return value;
    }
};

// Newton iterations on central differences from `theta`, the negative Hessian at the end.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> dense_newton(const std::function<double(const Eigen::VectorXd&)>& f,
                                                         Eigen::VectorXd theta) {
    const Eigen::Index d = theta.size();
    const double h = 1e-3;
    Eigen::MatrixXd H(d, d);
    for (int it = 0; it < 40; ++it) {
        const double f0 = f(theta);
        Eigen::VectorXd g(d);
        for (Eigen::Index i = 0; i < d; ++i) {
            const Eigen::VectorXd e = Eigen::VectorXd::Unit(d, i) * h;
            g[i] = (f(theta + e) - f(theta - e)) / (2 * h);
            H(i, i) = -(f(theta + e) - 2 * f0 + f(theta - e)) / (h * h);
            for (Eigen::Index j = 0; j < i; ++j) {
                const Eigen::VectorXd u = Eigen::VectorXd::Unit(d, j) * h;
                H(i, j) = H(j, i) = -(f(theta + e + u) - f(theta + e - u) - f(theta - e + u) + f(theta - e - u)) / (4 * h * h);
            }
        }
        Eigen::VectorXd step = H.ldlt().solve(g);
        if (step.cwiseAbs().maxCoeff() > 1) step /= step.cwiseAbs().maxCoeff();
        theta += step;
        if (step.cwiseAbs().maxCoeff() < 1e-7) break;
    }
    return {theta, H};
}

// The further starts, one at each precision's prior's mode, far out in its tail, and one from
// the data, all in the basin of the mode that the search from the initial values reached: they
// add at most half that search's Laplace approximations (a quarter here, 1.3 times them before a
// start walked a precision out of its tail and stopped once the known mode's curvature brought
// it within reach), on one thread and on four alike, and the fit is at the dense mode.
TEST(InferenceSearch, FurtherStartsBoundForTheModeCostHalfTheFirstSearch) {
    const FiveComponents data(7);
    Problem p = data.problem();
    std::vector<Fit> fits;
    for (int threads : {1, 4}) {
        p.options.threads = threads;
        fits.push_back(velmor::inference::fit(p));
        const Fit& fit = fits.back();
        ASSERT_EQ(fit.mode_status, ModeStatus::Converged);
        EXPECT_TRUE(fit.warnings.empty());
        EXPECT_EQ(fit.unnamed_modes, 0);
        EXPECT_GT(fit.first_search_evaluations, 0);
        EXPECT_LE(fit.further_search_evaluations, fit.first_search_evaluations / 2) << threads << " threads";
    }
    EXPECT_EQ(fits[0].further_search_evaluations, fits[1].further_search_evaluations);
    const auto [top, H] = dense_newton([&](const Eigen::VectorXd& t) { return data.log_posterior(t); }, fits[0].theta_mode);
    for (const Fit& fit : fits) {
        const Eigen::VectorXd off = fit.theta_mode - top;
        EXPECT_LT(std::sqrt(off.dot(H * off)), 0.01) << fit.theta_mode.transpose() << " / " << top.transpose();
    }
}

// --- a start's basin on a line, from values alone ---------------------------------------------

// The log density of a mixture of two normals, each peak its own mode where they are apart.
struct TwoPeaks {
    double w1, mu1, s1, w2, mu2, s2;
    double operator()(double t) const {
        auto peak = [](double w, double mu, double s, double x) {
            return w / s * std::exp(-0.5 * (x - mu) * (x - mu) / (s * s));
        };
        return std::log(peak(w1, mu1, s1, t) + peak(w2, mu2, s2, t));
    }
};

// log p(theta | y) of y_i ~ N(0, 1 / (e^theta lambda_i) + 1) under a normal prior N(4, 1e4) on
// theta: a generic block with C = diag(lambda) on every observation, the noise precision 1. Each
// group of nodes (count, lambda, y^2) pulls theta to its own value.
struct GenericGroups {
    std::vector<std::tuple<int, double, double>> groups;
    double operator()(double t) const {
        double value = 0;
        for (const auto& [count, lambda, y2] : groups) {
            const double v = 1 / (std::exp(t) * lambda) + 1;
            value += count * (-0.5 * std::log(2 * M_PI * v) - y2 / (2 * v));
        }
        return value + 0.5 * std::log(1e-4 / (2 * M_PI)) - 0.5 * 1e-4 * (t - 4) * (t - 4);
    }
};

// A function on the line with two modes, and a point in the basin of each.
struct LineCase {
    const char* name;
    std::function<double(double)> f;
    double near1, near2;
};

// Where a dense ascent of f from t ends: steps of 1e-3 uphill until f falls either way, and the
// points it passed every `every` and where it ended (the path of a search that rose to it).
double dense_ascent(const std::function<double(double)>& f, double t, std::vector<LinePoint>* path = nullptr,
                    double every = 0) {
    const double h = 1e-3;
    const double way = f(t + h) > f(t - h) ? h : -h;
    double last = t;
    if (path) path->push_back({t, f(t)});
    while (f(t + way) > f(t)) {
        t += way;
        if (path && std::fabs(t - last) >= every) path->push_back({last = t, f(t)});
    }
    if (path && last != t) path->push_back({t, f(t)});
    return t;
}

class LineBasin : public ::testing::TestWithParam<LineCase> {};

// For starts all along the line, on either side of either mode, with or without the chain of
// points along which an ascent from afar rose to that mode: the walk says a start is bound for a
// mode wherever a dense ascent from it ends there below it, and never where that ascent ends at a
// higher mode. The two generic blocks have a narrow mode next to the other's basin: on the one, a
// bump on the slope up to the higher mode (its curvature puts a standard deviation of 2 across
// the valley beside it, 0.1 wide and 4e-4 deep, which the walk, like a search, may step over on
// its way to the higher mode); on the other, the higher mode narrower than 2 between starts and
// the lower, with log p rising at every step of 2 from them to the lower one.
TEST_P(LineBasin, AgreesWithADenseAscent) {
    const LineCase& line = GetParam();
    const std::function<double(double)>& f = line.f;
    const double cap = 2.0, h = 1e-3;
    for (double near : {line.near1, line.near2}) {
        const double at = dense_ascent(f, near);
        const double curvature = -(f(at + h) - 2 * f(at) + f(at - h)) / (h * h);
        LineMode bare{at, f(at), 1 / std::sqrt(curvature), {}};
        LineMode walked = bare;
        dense_ascent(f, at + (at > 2 ? 25.0 : -25.0), &walked.path, 1.7);
        ASSERT_NEAR(walked.path.back().at, at, 2e-3);
        int bound = 0;
        for (double z = -30; z <= 30; z += 0.37) {
            const double value = f(z), up = f(z + h), down = f(z - h);
            const double slope = (up - down) / (2 * h), second = (up - 2 * value + down) / (h * h);
            const double end = dense_ascent(f, z);
            const bool expected = std::fabs(end - at) < 2e-3 && value < bare.value;
            for (const LineMode* mode : {&bare, &walked}) {
                const bool walks = walks_to(f, z, value, slope, second, *mode, cap, h);
                const std::string where = "start " + std::to_string(z) + ", mode " + std::to_string(at) +
                                          (mode->path.empty() ? "" : ", with its path");
                if (expected) EXPECT_TRUE(walks) << where;
                if (walks) EXPECT_LE(f(end), bare.value + 1e-9) << where << ": the ascent ends higher, at " << end;
            }
            bound += expected;
        }
        EXPECT_GT(bound, 20) << "mode " << at;  // the table reaches both sides of each mode
    }
}

INSTANTIATE_TEST_SUITE_P(
    InferenceSearch, LineBasin,
    ::testing::Values(LineCase{"ApartTheWiderHigher", TwoPeaks{1, -3, 1.5, 1, 6, 2.5}, -3, 6},
                      LineCase{"ApartTheNarrowerHigher", TwoPeaks{3, -3, 1.5, 1, 6, 2.5}, -3, 6},
                      LineCase{"CloseAndSteep", TwoPeaks{1, 0, 0.6, 1, 5, 0.8}, 0, 5},
                      LineCase{"WideAndFarApart", TwoPeaks{1, -10, 4, 0.2, 10, 3}, -10, 10},
                      LineCase{"GenericABumpOnTheSlope",
                               GenericGroups{{{20, std::exp(-4.0) / 2, 3.0}, {800, 2.0, 1.5}}}, 0, 4},
                      LineCase{"GenericANarrowHigherMode",
                               GenericGroups{{{20, std::exp(-4.0) / 9, 10.0}, {200, 1.0, 2.0}}}, 0, 4}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
