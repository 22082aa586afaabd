/*
 * Checks the building blocks of a structured prior: matrices become graphs, components and
 * constraint rows; grids, eigenvalues and distances then lead to a log prior on a grid. Expected
 * values are either written by hand or rebuilt here in a slower, direct way, such as a dense
 * eigenvalue solve or a plain sum. Matrices are passed as row-major arrays with their size
 * alongside, so each literal must hold exactly the entries its dimensions imply. The two local
 * builders supply symmetric structures for the constraint tests.
 */
#include "velmor/core/priors/graph.hpp"
#include "velmor/core/priors/pc_prior.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <numbers>

namespace vp = velmor::priors;

TEST(PriorsGraph, LaplacianAndRowComponents) {
    // 0-1 (weight 2), 1-2, and 3 alone; the diagonal 5 is ignored
    const std::vector<double> W{5, 2, 0, 0, 2, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // Each diagonal entry is the sum of its row's off-diagonal weights: node 1 gets 2 + 1 = 3,
    // while node 0 gets 2 and its own weight of 5 leaves no trace.
    const std::vector<double> want{2, -2, 0, 0, -2, 3, -1, 0, 0, -1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(vp::laplacian(W.data(), 4), want);
    const auto comps = vp::row_components(W.data(), 4, 4);
    ASSERT_EQ(comps.size(), 2u);
    EXPECT_EQ(comps[0], (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(comps[1], (std::vector<std::int64_t>{3}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> one_way{0, nan, 1, 0};  // (0, 1) NaN: no edge; (1, 0) an edge
    // Two components, not one: the entry at (1, 0) alone does not join the nodes, because row 0
    // holds no edge back to node 1.
    EXPECT_EQ(vp::row_components(one_way.data(), 2, 2).size(), 2u);
    const std::vector<double> wide{0, 0, 1};  // 1 x 3: an edge to a node that does not exist
    EXPECT_THROW(vp::row_components(wide.data(), 1, 3), velmor::Error);
}

TEST(PriorsGraph, ComponentConstraintForms) {
    const std::vector<std::vector<std::int64_t>> comps{{0, 1, 2}, {3}, {4, 5}};
    // The adjusted form has a row of ones per component of two or more nodes, so node 3 has a zero
    // in both rows. The plain form is a single row over all six nodes, node 3 included. The rank
    // deficiency is 2 in both, since it counts the larger components and not the rows.
    const auto adjusted = vp::component_constraints(comps, 6, true);
    EXPECT_EQ(adjusted.rows, 2u);
    EXPECT_EQ(adjusted.A, (std::vector<double>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(adjusted.rankdef, 2);
    const auto plain = vp::component_constraints(comps, 6, false);
    EXPECT_EQ(plain.A, std::vector<double>(6, 1.0));
    EXPECT_EQ(plain.rankdef, 2);
    EXPECT_EQ(plain.singletons, 1);
    EXPECT_EQ(plain.larger, 2);
}

TEST(PriorsPc, GridsEndsAndSizes) {
    const auto g = vp::graph_phi_grid();
    const auto e = vp::eigen_phi_grid();
    ASSERT_EQ(g.size(), 52u);
    ASSERT_EQ(e.size(), 1000u);
    // The ends are -15 and 12 on the logit scale. With 0.5 (logit 0) at index 39, 39 steps cover
    // the 15 units below it and 12 steps the 12 above, so the graph grid is not evenly spaced in
    // logit.
    EXPECT_DOUBLE_EQ(g.front(), 1.0 / (1.0 + std::exp(15.0)));
    EXPECT_DOUBLE_EQ(e.front(), g.front());
    EXPECT_DOUBLE_EQ(g.back(), 1.0 / (1.0 + std::exp(-12.0)));
    EXPECT_DOUBLE_EQ(e.back(), g.back());
    EXPECT_EQ(g[39], 0.5);
}

TEST(PriorsPc, PeriodicSizes) {
    const auto& sizes = vp::periodic_sizes();
    EXPECT_EQ(sizes.size(), 131u);
    EXPECT_EQ(sizes.front(), 8);
    EXPECT_EQ(sizes.back(), 4096);
    // For positive n the expected size is at least 1.5 times n, as in 6 to 9 or 100 to 160. Zero
    // and negative n fall back to the smallest size, 8. 2642 is the last n that 4096 can serve;
    // 2643 gets no value.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {1, 8}, {5, 8}, {6, 9}, {11, 18}, {20, 32}, {100, 160}, {1000, 1600}, {2642, 4096}, {0, 8}, {-3, 8}};
    for (const auto& [n, dim] : cases) EXPECT_EQ(vp::periodic_dimension(n), dim) << n;
    EXPECT_FALSE(vp::periodic_dimension(2643).has_value());
}

TEST(PriorsPc, TorusEigenvaluesMatchTheDenseMatrix) {
    const int r = 8, c = 9, N = r * c;
    Eigen::MatrixXd L = Eigen::MatrixXd::Zero(N, N);
    for (int a = 0; a < r; ++a)
        for (int b = 0; b < c; ++b) {
            // Node (a, b) of the torus has index a * c + b, and the modulo wraps the first and
            // last rows and columns onto each other. Adding r - 1 or c - 1 steps back by one
            // without a negative operand.
            const int i = a * c + b;
            L(i, i) = 4.0;
            L(i, ((a + 1) % r) * c + b) -= 1.0;
            L(i, ((a + r - 1) % r) * c + b) -= 1.0;
            L(i, a * c + (b + 1) % c) -= 1.0;
            L(i, a * c + (b + c - 1) % c) -= 1.0;
        }
    Eigen::VectorXd dense = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(L * L).eigenvalues();
    // Eigen returns the eigenvalues in increasing order, so the tail leaves out the single zero of
    // the constant vector. The sum of inverses over N is the mean diagonal of the generalised
    // inverse; multiplying by it scales that mean to 1.
    const double sigma2 = (dense.tail(N - 1).array().inverse().sum()) / N;
    dense *= sigma2;
    auto ev = vp::rw2_torus_eigenvalues(r, c);
    // The dense values are ascending, so the function's own order has to be removed before the two
    // can be compared index by index.
    std::sort(ev.begin(), ev.end());
    EXPECT_EQ(ev[0], 0.0);
    for (int i = 1; i < N; ++i) EXPECT_NEAR(ev[std::size_t(i)], dense[i], 1e-10 * dense[N - 1]) << i;
}

TEST(PriorsPc, EigenDistanceMatchesTheDirectSum) {
    const std::vector<double> ev{0.5, 3.0, 1e-14, 2.0, 2.0, 2.0};
    const std::vector<double> phi{0.01, 0.3, 0.9};
    const double f = 0.4;
    const auto d = vp::eigen_distance(ev, 1, f, phi);
    for (std::size_t k = 0; k < phi.size(); ++k) {
        // The eigenvalue 1e-14 counts as zero: its inverse is taken as 0, which leaves log(1 -
        // phi). Inverting it would bring in a variance of 1e14.
        double bb = std::log1p(-phi[k]);
        for (double v : {3.0, 2.0, 2.0, 2.0, 0.5}) bb += std::log1p(phi[k] * (1.0 / v - 1.0));
        // The factor is 6, the full number of eigenvalues with the null one included. f is an
        // input of its own and is not derived from ev.
        const double aa = 6 * phi[k] * f;
        EXPECT_NEAR(d[k], std::sqrt(aa - bb), 1e-13);
    }
}

TEST(PriorsPc, LogPriorIsNormalisedEvenWhenEveryDensityUnderflows) {
    const auto theta = vp::linspace(-2.0, 3.0, 2001);
    std::vector<double> d(theta.size()), slope(theta.size());
    for (std::size_t i = 0; i < theta.size(); ++i) {
        // slope is the derivative of d with respect to theta, the change-of-variable factor that
        // the density needs.
        d[i] = 1.0 + std::exp(theta[i]);
        slope[i] = std::exp(theta[i]);
    }
    const double lambda = 2000.0;  // lambda d > 2000: exp underflows at every point
    const auto lp = vp::pc_log_prior(theta, d, slope, lambda);
    double integral = 0.0;
    for (std::size_t i = 1; i < theta.size(); ++i)
        integral += 0.5 * (theta[i] - theta[i - 1]) * (std::exp(lp[i]) + std::exp(lp[i - 1]));
    // So tight a match needs the normaliser to use this same trapezoid rule. At the left end the
    // density's exponent changes by 2000 * exp(-2) * 0.0025, about 0.68, per step, so the exact
    // integral would differ by several percent.
    EXPECT_NEAR(integral, 1.0, 1e-12);
    const std::vector<double> flat(theta.size(), 0.0);
    // A slope of zero everywhere leaves no mass to normalise, which must be an error and not a
    // vector of NaN.
    EXPECT_THROW(vp::pc_log_prior(theta, d, flat, 1.0), velmor::Error);
}

TEST(PriorsPc, LogPriorIsNormalisedForEveryFiniteRate) {
    // lambda d reaches 1e16 and more, where the log trapezoid weights were lost to rounding
    const auto theta = vp::linspace(-2.0, 3.0, 2001);
    std::vector<double> d(theta.size()), slope(theta.size());
    for (std::size_t i = 0; i < theta.size(); ++i) {
        // d stays below 1, so lambda * d is finite even for the largest double. Neighbouring
        // points differ by only a few units in the last place of d at the left end.
        d[i] = 0.5 + 1e-12 * std::exp(theta[i]);
        slope[i] = 1e-12 * std::exp(theta[i]);
    }
    // From 1e20 on, practically all mass sits on the first point. Its density must then be 2 /
    // 0.0025 = 800, as the first trapezoid gives 0.5 * 0.0025 * 800 = 1.
    for (double lambda : {1.0, 1e12, 1e15, 1e17, 1e20, 1e300, std::numeric_limits<double>::max()}) {
        const auto lp = vp::pc_log_prior(theta, d, slope, lambda);
        double integral = 0.0;
        for (std::size_t i = 1; i < theta.size(); ++i)
            integral += 0.5 * (theta[i] - theta[i - 1]) * (std::exp(lp[i]) + std::exp(lp[i - 1]));
        EXPECT_NEAR(integral, 1.0, 1e-12) << lambda;
    }
}

TEST(PriorsPc, InterpolationHoldsTheEnds) {
    const std::vector<double> xp{0.0, 1.0, 3.0}, fp{1.0, 3.0, 7.0};
    EXPECT_EQ(vp::interpolate(-5.0, xp, fp), 1.0);
    // Halfway between (1, 3) and (3, 7): 3 + 0.5 * 4 = 5.
    EXPECT_EQ(vp::interpolate(2.0, xp, fp), 5.0);
    EXPECT_EQ(vp::interpolate(9.0, xp, fp), 7.0);
    EXPECT_TRUE(std::isnan(vp::interpolate(std::nan(""), xp, fp)));
}

namespace {

// The n x n Laplacian of the edges, row-major.
std::vector<double> laplacian_of(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
    std::vector<double> W(n * n, 0.0);
    // Both halves are set, so the matrix is symmetric, and a repeated edge stays at weight 1. A
    // node in no edge keeps a zero row, which bym_constraints reports as an island.
    for (auto [i, j] : edges) W[i * n + j] = W[j * n + i] = 1.0;
    return vp::laplacian(W.data(), n);
}

}  // namespace

TEST(PriorsGraph, IsolatedNodesHaveNoEntryInTheirRowOrColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 0-1 joined; 2 empty; 3 only a diagonal; 4 reached only through its column; 5 NaN off the
    // diagonal (no edge); 6 a NaN diagonal.
    const std::size_t n = 7;
    std::vector<double> Q(n * n, 0.0);
    Q[0 * n + 1] = Q[1 * n + 0] = -1.0;
    Q[3 * n + 3] = 2.0;
    Q[0 * n + 4] = 0.5;
    Q[5 * n + 0] = nan;
    Q[6 * n + 6] = nan;
    // Any diagonal entry, even NaN, keeps a node from being isolated, and so does an entry in its
    // column alone. An off-diagonal NaN does not.
    EXPECT_EQ(vp::isolated_nodes(Q.data(), n), (std::vector<std::int64_t>{2, 5}));
    EXPECT_TRUE(vp::isolated_nodes(nullptr, 0).empty());
}

namespace {

// The n x n second-order random-walk structure D'D (D the second differences), row-major: null
// directions the constant and the linear trend.
std::vector<double> rw2_of(std::size_t n) {
    // n must be at least 2, or the row count turns negative; the cast comes before the subtraction
    // so that it is done in signed arithmetic.
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(Eigen::Index(n) - 2, Eigen::Index(n));
    for (Eigen::Index i = 0; i + 2 < Eigen::Index(n); ++i) D.row(i).segment(i, 3) << 1.0, -2.0, 1.0;
    const Eigen::MatrixXd R = D.transpose() * D;
    std::vector<double> out(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = R(Eigen::Index(i), Eigen::Index(j));
    return out;
}

}  // namespace

TEST(PriorsGraph, BymConstraintsGiveARowToEveryComponentOfTwoOrMoreNodes) {
    // two paths and an island at 3: one row per component, islands left out
    const std::size_t n = 7;
    const auto Q = laplacian_of(n, {{0, 1}, {1, 2}, {4, 5}, {5, 6}});
    const auto two = vp::bym_constraints(Q.data(), n);
    EXPECT_EQ(two.islands, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(two.kept, (std::vector<std::int64_t>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(two.rows, 2u);
    // The rows span all seven nodes, not the six kept ones: the island's column 3 is present and
    // zero in both.
    EXPECT_EQ(two.A, (std::vector<double>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    // the second path made definite and a node of unit variance at 3: the same rows (the unit
    // node has no neighbour and gets none)
    auto mixed = Q;
    for (std::size_t i : {3, 4, 5, 6}) mixed[i * n + i] += 1.0;
    const auto one = vp::bym_constraints(mixed.data(), n);
    EXPECT_TRUE(one.islands.empty());
    EXPECT_EQ(one.A, two.A);
    // a second-order random walk is one component
    const auto R = rw2_of(6);
    const auto walk = vp::bym_constraints(R.data(), 6);
    // The matrix has two null directions but gets one row, because rows follow the connected
    // components and not the rank deficiency.
    EXPECT_EQ(walk.rows, 1u);
    // islands only: nothing to constrain
    const std::vector<double> zero(4, 0.0);
    const auto none = vp::bym_constraints(zero.data(), 2);
    EXPECT_EQ(none.islands.size(), 2u);
    EXPECT_EQ(none.rows, 0u);
}

TEST(PriorsPc, KeptPointsLeaveEnoughForTheFit) {
    // k finite distances at the end of a 20-point grid: how many of them stay
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{3, 3}, {4, 4}, {6, 6}, {7, 4},
                                                                 {9, 4}, {10, 4}, {11, 5}, {20, 14}};
    // Up to six points all stay. Beyond that up to six are dropped, but never below four: 7 loses
    // 3, 9 loses 5, 11 and 20 lose 6. The last point survives in each case.
    for (auto [k, kept] : cases) {
        std::vector<double> phi(20), d(20, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t i = 0; i < 20; ++i) {
            phi[i] = 0.02 + 0.04 * double(i);
            if (i >= 20 - k) d[i] = 1.0 + double(i);
        }
        const auto p = vp::kept_points(phi, d);
        ASSERT_EQ(p.theta.size(), kept) << k;
        EXPECT_DOUBLE_EQ(p.theta.back(), vp::logit(phi[19])) << k;
    }
    // a distance of 0 is no usable point: its log is minus infinity
    const std::vector<double> phi{0.1, 0.2, 0.3, 0.4, 0.5}, d{0.0, 1.0, 0.0, 2.0, 3.0};
    const auto p = vp::kept_points(phi, d);
    EXPECT_EQ(p.theta, (std::vector<double>{vp::logit(0.2), vp::logit(0.4), vp::logit(0.5)}));
    EXPECT_TRUE(vp::kept_points(phi, std::vector<double>(5, 0.0)).theta.empty());
}
