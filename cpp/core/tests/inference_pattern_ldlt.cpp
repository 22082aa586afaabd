// The LDL' factorisation of one pattern with and without a dense trailing block, against an
// unblocked factorisation and inverse in long double: the same pivots, solves, log-determinant
// and selected inverse to the rounding that the arithmetic allows, on matrices like the
// bordered posterior precisions of models whose observations couple several components.
#include "../src/inference/cholesky.hpp"
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

// LDL' in long double, unblocked, in the given order: the reference factor.
struct Reference {
    LongMatrix L;  // unit lower triangular
    LongVector d;
};

Reference reference_ldlt(const Eigen::MatrixXd& A) {
    const Eigen::Index n = A.rows();
    LongMatrix S = A.cast<long double>();
    Reference r{LongMatrix::Identity(n, n), LongVector(n)};
    for (Eigen::Index k = 0; k < n; ++k) {
        r.d[k] = S(k, k);
        for (Eigen::Index i = k + 1; i < n; ++i) r.L(i, k) = S(i, k) / r.d[k];
        for (Eigen::Index j = k + 1; j < n; ++j)
            for (Eigen::Index i = j; i < n; ++i) S(i, j) -= r.L(i, k) * r.d[k] * r.L(j, k);
    }
    return r;
}

SparseMatrix lower_pattern(const Eigen::MatrixXd& A, const std::vector<Eigen::Index>& zero_diagonal = {}) {
    SparseMatrix lower = sparse(Eigen::MatrixXd(A.triangularView<Eigen::Lower>()));
    for (const Eigen::Index i : zero_diagonal) lower.coeffRef(i, i) = 0.0;  // kept in the pattern
    lower.makeCompressed();
    return lower;
}

// The posterior precision of y = intercept + rw1 (walk nodes) + iid (a levels) + iid (b levels)
// + noise, each observation on one node of each component, in the order walk, iid, iid,
// intercept: the walk's columns couple few nodes among themselves and, once eliminated, nearly
// every later one. P0 is singular along the walk's level (which the intercept carries); the
// walk's first node holds a pin g, which makes P = P0 + g e e' regular. With `bordered`, as the
// engine factorises it, after the nodes come the walk's sum-to-zero row and the pin's row:
//   [ P0 + g e e'  C'  g e ]
//   [ C            0   0   ]
//   [ g e'         0   g   ]
struct Coupled {
    int walk, a, b, observations;
    double tau_walk, noise;
    bool bordered;
};

Eigen::MatrixXd coupled(const Coupled& c, std::uint64_t seed) {
    Random rng(seed);
    const int nodes = c.walk + c.a + c.b + 1;
    const int size = nodes + (c.bordered ? 2 : 0);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(size, size);
    A.topLeftCorner(c.walk, c.walk) = rw1_structure(c.walk) * c.tau_walk;
    for (int i = c.walk; i < c.walk + c.a + c.b; ++i) A(i, i) = 1.0 + rng.uniform();
    for (int o = 0; o < c.observations; ++o) {
        const int touched[] = {static_cast<int>(rng.uniform() * c.walk), c.walk + static_cast<int>(rng.uniform() * c.a),
                               c.walk + c.a + static_cast<int>(rng.uniform() * c.b), nodes - 1};
        for (const int i : touched)
            for (const int j : touched) A(i, j) += c.noise;
    }
    const double g = c.tau_walk;  // the pin, which makes P regular
    A(0, 0) += g;
    if (c.bordered) {
        for (int i = 0; i < c.walk; ++i) A(nodes, i) = A(i, nodes) = 1.0;
        A(nodes + 1, 0) = A(0, nodes + 1) = g;
        A(nodes + 1, nodes + 1) = g;
    }
    return A;
}

// The rounding of a factorisation of n columns, gamma_3n = 3 n eps / (1 - 3 n eps): the computed
// factors are those of A + dA with |dA| <= gamma_3n |L| |D| |L'| entry by entry (the bound of
// Gaussian elimination), and a solve's result solves (A + dA) x = b with |dA| no larger.
double gamma(Eigen::Index n) {
    const double u = 3.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
    return u / (1.0 - u);
}

// Checks a successful factorisation of A against the reference: the pivots' signs, the
// log-determinant within tr(|A^-1| |dA|), a solve by its backward error, the selected inverse
// within |A^-1| |dA| |A^-1| plus the rounding of the recursions.
void expect_matches_reference(const Eigen::MatrixXd& A, PatternLdlt& ldlt, const Reference& ref) {
    const Eigen::Index n = A.rows();
    const long double g = gamma(n);
    const LongMatrix absL = ref.L.cwiseAbs();
    const LongMatrix factors = absL * ref.d.cwiseAbs().asDiagonal() * absL.transpose();  // |L| |D| |L'|
    const LongMatrix dA = g * (factors + A.cast<long double>().cwiseAbs());
    const LongMatrix Linv = ref.L.triangularView<Eigen::UnitLower>().solve(LongMatrix::Identity(n, n));
    const LongMatrix Z = Linv.transpose() * ref.d.cwiseInverse().asDiagonal() * Linv;

    for (Eigen::Index k = 0; k < n; ++k) ASSERT_EQ(ldlt.pivots()[k] > 0, ref.d[k] > 0) << "pivot " << k;

    long double log_det = 0, log_sum = 0;
    for (Eigen::Index k = 0; k < n; ++k) {
        log_det += std::log(std::fabs(ref.d[k]));
        log_sum += std::fabs(std::log(std::fabs(ref.d[k])));
    }
    const long double det_bound = Z.cwiseAbs().cwiseProduct(dA).sum() + g * log_sum;
    EXPECT_LE(std::fabs(ldlt.log_abs_determinant() - log_det), det_bound);

    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    const Eigen::VectorXd x = ldlt.solve(b);
    const LongVector residual = b.cast<long double>() - A.cast<long double>() * x.cast<long double>();
    const LongVector solve_bound = dA * x.cast<long double>().cwiseAbs();
    for (Eigen::Index i = 0; i < n; ++i) EXPECT_LE(std::fabs(residual[i]), solve_bound[i]) << "row " << i;

    ldlt.compute_selected_inverse();
    const LongMatrix inverse_bound = Z.cwiseAbs() * dA * Z.cwiseAbs() +
                                     g * Linv.cwiseAbs().transpose() * ref.d.cwiseInverse().cwiseAbs().asDiagonal() * Linv.cwiseAbs();
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) {
            const Eigen::Index at = ldlt.inverse_position(i, j);
            if (A(i, j) != 0.0 || i == j) ASSERT_GE(at, 0) << i << ", " << j;
            if (at >= 0) EXPECT_LE(std::fabs(ldlt.inverse_at(at) - Z(i, j)), inverse_bound(i, j)) << i << ", " << j;
        }
}

struct Case {
    std::string name;
    Coupled model;
    double scale;  // of the whole matrix
};

// Every case at every split: 0 (all dense), within the walk, at the first trailing node, after
// the last node (only the bordered rows dense), the last row alone, none, and the automatic one.
TEST(InferencePatternLdlt, DenseTrailingBlockFactorisesAsTheSparseFactorisation) {
    const std::vector<Case> cases = {
        {"spd", {40, 8, 12, 300, 10.0, 1.0, false}, 1.0},
        {"bordered", {40, 8, 12, 300, 10.0, 1.0, true}, 1.0},
        {"walk far above the noise", {40, 8, 12, 300, 1e8, 1.0, true}, 1.0},
        {"noise far above the walk", {40, 8, 12, 300, 1e-6, 1e4, true}, 1.0},
        {"rescaled down", {40, 8, 12, 300, 10.0, 1.0, true}, 1e-8},
        {"rescaled up", {40, 8, 12, 300, 10.0, 1.0, true}, 1e8},
        {"few observations", {30, 5, 6, 12, 3.0, 2.0, true}, 1.0},
    };
    for (const Case& c : cases) {
        const Eigen::MatrixXd A = coupled(c.model, 11) * c.scale;
        const Eigen::Index n = A.rows(), nodes = c.model.walk + c.model.a + c.model.b + 1;
        std::vector<Eigen::Index> zero_diagonal;
        if (c.model.bordered) zero_diagonal.push_back(nodes);
        const SparseMatrix lower = lower_pattern(A, zero_diagonal);
        const Reference ref = reference_ldlt(A);
        PatternLdlt automatic(lower);
        PatternLdlt sparse_only(lower, n);
        ASSERT_TRUE(sparse_only.factorize(lower)) << c.name;
        const double rounding = sparse_only.log_determinant_rounding();
        for (const Eigen::Index split : {Eigen::Index{0}, Eigen::Index{c.model.walk / 2}, Eigen::Index{c.model.walk}, nodes, n - 1, n,
                                         automatic.dense_from()}) {
            SCOPED_TRACE(c.name + ", dense from " + std::to_string(split));
            PatternLdlt ldlt(lower, split);
            ASSERT_EQ(ldlt.dense_from(), split);
            ASSERT_TRUE(ldlt.factorize(lower));
            expect_matches_reference(A, ldlt, ref);
            // The estimate of the rounding reads the same factor.
            EXPECT_GT(ldlt.log_determinant_rounding(), 0.5 * rounding);
            EXPECT_LT(ldlt.log_determinant_rounding(), 2.0 * rounding);
        }
    }
}

// A pivot that is exactly 0 (the second row of a block of ones: 1 - 1 * 1) or not finite fails
// the factorisation wherever it falls, in the sparse columns or the dense block; the same
// object then factorises a regular matrix of the pattern.
TEST(InferencePatternLdlt, ZeroOrNonFinitePivotFailsInEitherPart) {
    const Coupled model{30, 5, 6, 120, 3.0, 2.0, false};
    const Eigen::MatrixXd regular = coupled(model, 5);
    const Eigen::Index n = regular.rows();
    const SparseMatrix lower = lower_pattern(regular);
    const Reference ref = reference_ldlt(regular);
    struct Bad {
        std::string name;
        Eigen::Index at;  // the first of the two rows of ones, or the row of the NaN
        bool nan;
    };
    for (const Bad& bad : {Bad{"zero pivot in the walk", 3, false}, Bad{"zero pivot at the last nodes", n - 2, false},
                           Bad{"NaN in the walk", 2, true}, Bad{"NaN in the last row", n - 1, true}}) {
        // Rows at and at + 1 decoupled from those before them and holding a block of ones over
        // their pair; elsewhere the regular matrix.
        Eigen::MatrixXd A = regular;
        if (!bad.nan) ASSERT_NE(A(bad.at + 1, bad.at), 0.0) << "the pair is coupled in the pattern";
        if (bad.nan) {
            A(bad.at, bad.at) = std::numeric_limits<double>::quiet_NaN();
        } else {
            for (Eigen::Index j = 0; j < bad.at; ++j)
                for (Eigen::Index i : {bad.at, bad.at + 1})
                    A(i, j) = A(j, i) = 0.0;  // an explicit 0 where in the pattern
            A(bad.at, bad.at) = A(bad.at + 1, bad.at) = A(bad.at, bad.at + 1) = A(bad.at + 1, bad.at + 1) = 1.0;
        }
        SparseMatrix values = lower;
        for (Eigen::Index j = 0; j < n; ++j)
            for (SparseMatrix::InnerIterator it(values, j); it; ++it) it.valueRef() = A(it.row(), j);
        for (const Eigen::Index split : {Eigen::Index{0}, Eigen::Index{1}, bad.at, bad.at + 1, n - 2, n}) {
            SCOPED_TRACE(bad.name + ", dense from " + std::to_string(split));
            PatternLdlt ldlt(lower, split);
            EXPECT_FALSE(ldlt.factorize(values));
            ASSERT_TRUE(ldlt.factorize(lower));
            expect_matches_reference(regular, ldlt, ref);
        }
    }
}

// Where the dense block starts: nowhere on a walk's band (its sparse factor costs O(n)), at 0 on
// a full matrix, and on an arrow (a chain whose nodes all touch the last m) exactly at the m
// nodes that every column reaches.
TEST(InferencePatternLdlt, DenseBlockStartsWhereTheFactorFills) {
    const int n = 400, m = 20;
    const Eigen::MatrixXd walk = rw1_structure(n) + Eigen::MatrixXd::Identity(n, n);
    EXPECT_EQ(PatternLdlt(lower_pattern(walk)).dense_from(), n);

    Eigen::MatrixXd full = Eigen::MatrixXd::Constant(60, 60, 1.0);
    full.diagonal().array() += 60.0;
    EXPECT_EQ(PatternLdlt(lower_pattern(full)).dense_from(), 0);

    Eigen::MatrixXd arrow = walk;
    arrow.diagonal().array() += m;
    for (int i = n - m; i < n; ++i)
        for (int j = 0; j < n; ++j) arrow(i, j) = arrow(j, i) = i == j ? n : 1.0;
    PatternLdlt ldlt(lower_pattern(arrow));
    EXPECT_EQ(ldlt.dense_from(), n - m);
    ASSERT_TRUE(ldlt.factorize(lower_pattern(arrow)));
    expect_matches_reference(arrow, ldlt, reference_ldlt(arrow));
}

}  // namespace
