// The factorisations of the graph priors' components against closed forms: a grounded tree, whose
// determinant is the ground times its weights and whose inverse is a resistance, at weights over
// nineteen orders; a lattice and a walk against a dense long-double inverse.
#include "../src/priors/elimination.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

namespace {

namespace vd = velmor::priors::detail;
using Dense = Eigen::MatrixXd;
using LongDense = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

vd::SparseMatrix weights_matrix(Eigen::Index n, const std::vector<std::tuple<int, int, double>>& edges) {
    std::vector<Eigen::Triplet<double>> t;
    for (auto [i, j, w] : edges) t.emplace_back(i, j, w), t.emplace_back(j, i, w);
    vd::SparseMatrix m(n, n);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

// A random tree of n nodes whose weights span 10^lo .. 10^hi.
std::vector<std::tuple<int, int, double>> random_tree(int n, unsigned seed, double lo, double hi) {
    std::mt19937_64 rng(seed);
    std::vector<std::tuple<int, int, double>> edges;
    for (int i = 1; i < n; ++i) {
        const int parent = int(std::uniform_int_distribution<int>(0, i - 1)(rng));
        edges.emplace_back(parent, i, std::pow(10.0, std::uniform_real_distribution<double>(lo, hi)(rng)));
    }
    return edges;
}

TEST(PriorsElimination, GroundedTreeIsItsClosedFormAtEveryWeightRange) {
    // A tree grounded at node p by g: det = g prod w (the matrix-tree theorem with the ground as a
    // node), and (G^-1)_ii = 1/g + the resistance from i to p, a sum of 1/w along the path (in
    // long double). Both keep a few ulps per node, whatever the weights' range and scale.
    const int n = 40;
    for (unsigned seed = 0; seed < 10; ++seed)
        for (double scale : {1e-8, 1.0, 1e8}) {
            auto edges = random_tree(n, seed, -15.0, 4.0);
            for (auto& e : edges) std::get<2>(e) *= scale;
            const int p = int(seed % n);
            const double g = scale * 0.37;
            Eigen::VectorXd ground = Eigen::VectorXd::Zero(n);
            ground[p] = g;
            const vd::WeightsLdlt f(weights_matrix(n, edges), ground);
            ASSERT_EQ(f.failed(), -1);
            long double log_det = std::log((long double)g);
            std::vector<std::vector<std::pair<int, long double>>> next(n);
            for (auto [i, j, w] : edges) {
                log_det += std::log((long double)w);
                next[i].emplace_back(j, 1.0L / w);
                next[j].emplace_back(i, 1.0L / w);
            }
            std::vector<long double> resistance(n, -1.0L);
            resistance[p] = 0.0L;
            std::vector<int> stack{p};
            while (!stack.empty()) {
                const int u = stack.back();
                stack.pop_back();
                for (auto [v, r] : next[u])
                    if (resistance[v] < 0.0L) resistance[v] = resistance[u] + r, stack.push_back(v);
            }
            EXPECT_NEAR(f.log_determinant(), double(log_det), 8 * n * 1e-16 * std::fabs(double(log_det)) + 1e-13);
            const Eigen::VectorXd d = f.inverse_diagonal();
            const Eigen::MatrixXd x = f.solve(Dense::Identity(n, n));
            for (int i = 0; i < n; ++i) {
                const long double want = 1.0L / g + resistance[i];
                EXPECT_NEAR(d[i] / double(want), 1.0, 8 * n * 1e-16) << seed << " " << i;
                EXPECT_NEAR(x(i, i) / double(want), 1.0, 8 * n * 1e-16) << seed << " " << i;
            }
        }
}

TEST(PriorsElimination, LatticeAndWalkAgainstALongDoubleInverse) {
    // A 6 x 7 lattice of weights over six orders, grounded at three nodes (fill in the factor),
    // and a walk's precision with two pins in double-double (not a graph of weights).
    const int k = 6, m = 7, n = k * m;
    std::mt19937_64 rng(5);
    std::vector<std::tuple<int, int, double>> edges;
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < m; ++b) {
            const double w1 = std::pow(10.0, std::uniform_real_distribution<double>(-3, 3)(rng));
            const double w2 = std::pow(10.0, std::uniform_real_distribution<double>(-3, 3)(rng));
            if (b + 1 < m) edges.emplace_back(a * m + b, a * m + b + 1, w1);
            if (a + 1 < k) edges.emplace_back(a * m + b, (a + 1) * m + b, w2);
        }
    Eigen::VectorXd ground = Eigen::VectorXd::Zero(n);
    ground[0] = 2.0, ground[20] = 1e-4, ground[41] = 7.0;
    const vd::SparseMatrix W = weights_matrix(n, edges);
    LongDense G = LongDense::Zero(n, n);
    for (auto [i, j, w] : edges) G(i, j) -= w, G(j, i) -= w, G(i, i) += w, G(j, j) += w;
    for (int i = 0; i < n; ++i) G(i, i) += ground[i];
    const vd::WeightsLdlt f(W, ground);
    const Eigen::PartialPivLU<LongDense> lu(G);
    const LongDense inverse = lu.inverse();
    const Eigen::VectorXd d = f.inverse_diagonal();
    for (int i = 0; i < n; ++i) EXPECT_NEAR(d[i] / double(inverse(i, i)), 1.0, 1e-12) << i;
    EXPECT_NEAR(f.log_determinant(), double(std::log(lu.determinant())), 1e-12);

    const int w = 30;
    Dense R = Dense::Zero(w, w);
    for (int i = 0; i + 2 < w; ++i) {
        const double c[3] = {1, -2, 1};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) R(i + a, i + b) += c[a] * c[b];
    }
    R(0, 0) += 6.0, R(w - 1, w - 1) += 6.0;
    const vd::SparseMatrix Rs = R.sparseView();
    vd::WideFactor wide(Rs);
    ASSERT_EQ(wide.failed(), -1);
    const LongDense Rl = R.cast<long double>();
    const Eigen::PartialPivLU<LongDense> wlu(Rl);
    const LongDense winverse = wlu.inverse();
    const Eigen::VectorXd wd = wide.inverse_diagonal();
    const Dense wx = wide.solve(Dense::Identity(w, w));
    for (int i = 0; i < w; ++i) {
        EXPECT_NEAR(wd[i] / double(winverse(i, i)), 1.0, 1e-13) << i;
        EXPECT_NEAR(wx(i, i) / double(winverse(i, i)), 1.0, 1e-13) << i;
    }
    EXPECT_NEAR(wide.log_determinant(), double(std::log(wlu.determinant())), 1e-12);
}

TEST(PriorsElimination, PartWithoutGroundIsNamed) {
    // Two paths, only the first grounded: the second's last pivot is zero.
    const vd::SparseMatrix W = weights_matrix(5, {{0, 1, 1.0}, {2, 3, 1.0}, {3, 4, 2.0}});
    Eigen::VectorXd ground = Eigen::VectorXd::Zero(5);
    ground[1] = 1.0;
    const vd::WeightsLdlt f(W, ground);
    EXPECT_GE(f.failed(), 2);
}

}  // namespace
