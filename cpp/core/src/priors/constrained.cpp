#include "velmor/core/priors/constrained.hpp"

#include "../inference/wide.hpp"
#include "elimination.hpp"
#include "velmor/core/inference/sparse_gaussian.hpp"

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

namespace velmor::priors {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
// The unit of rounding of double and of single precision: the most by which storing a number
// moves it, relative to the number.
constexpr double kUnitRounding = 0x1p-53;
constexpr double kSingleUnitRounding = 0x1p-24;
constexpr double kLog2Pi = 1.8378770664093454836;  // log(2 pi)

using Ldlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
using Index = Eigen::Index;
using velmor::inference::Wide;

std::string reason_text(ConstrainedError::Reason reason) {
    switch (reason) {
        case ConstrainedError::Reason::NotSemiDefinite: return "the precision matrix is not positive semi-definite";
        case ConstrainedError::Reason::NullDirectionLeft: return "a null direction of the precision is left free by the constraints";
        case ConstrainedError::Reason::DependentRows: return "the constraints are linearly dependent";
        case ConstrainedError::Reason::NotFinite: return "the precision matrix holds a value that is not finite";
        case ConstrainedError::Reason::NegativeLeft:
            return "a negative direction of the precision is left free by the constraints";
        case ConstrainedError::Reason::NumericallySingular:
            return "the precision matrix is numerically singular beyond the directions the constraints remove";
    }
    return {};
}

// Rounding bound of a quantity computed from n terms of size `scale`: a few ulps per term.
double rounding(double n, double scale) { return 4.0 * kEps * n * scale; }

// The most that single precision leaves in the sum of a row of `terms` entries whose absolute
// values add up to `scale`: each entry stored in float32 moves by at most 2^-24 of itself, and a
// diagonal summed from its row in float32 by at most (terms - 1) 2^-24 of the row.
double single_rounding(double terms, double scale) { return terms * kSingleUnitRounding * scale; }

// Union-find over node numbers.
struct Groups {
    std::vector<Index> parent;
    explicit Groups(Index n) : parent(static_cast<std::size_t>(n)) { std::iota(parent.begin(), parent.end(), Index(0)); }
    Index find(Index i) {
        while (parent[std::size_t(i)] != i) i = parent[std::size_t(i)] = parent[std::size_t(parent[std::size_t(i)])];
        return i;
    }
    void join(Index a, Index b) {
        a = find(a), b = find(b);
        if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
    }
};

// Lists of members by root, ordered by their smallest member (members increasing).
std::vector<std::vector<Index>> members(Groups& g, const std::vector<Index>& items) {
    std::vector<std::vector<Index>> out;
    std::vector<Index> slot(g.parent.size(), -1);
    for (Index i : items) {
        const Index r = g.find(i);
        if (slot[std::size_t(r)] < 0) {
            slot[std::size_t(r)] = Index(out.size());
            out.emplace_back();
        }
        out[std::size_t(slot[std::size_t(r)])].push_back(i);
    }
    return out;
}

SparseMatrix principal(const SparseMatrix& Q, const std::vector<Index>& nodes, const std::vector<Index>& local) {
    std::vector<Eigen::Triplet<double>> t;
    for (Index c : nodes)
        for (SparseMatrix::InnerIterator it(Q, c); it; ++it)
            if (local[std::size_t(it.row())] >= 0) t.emplace_back(local[std::size_t(it.row())], local[std::size_t(c)], it.value());
    SparseMatrix m(Index(nodes.size()), Index(nodes.size()));
    m.setFromTriplets(t.begin(), t.end());
    m.makeCompressed();
    return m;
}

// The eigenvalues of the symmetric `m` below `shift`, as the negative pivots of the LDL'
// factorisation of m - shift I (Sylvester's law of inertia), with the nodes of those pivots.
// An exactly zero pivot is an eigenvalue at the shift itself: the shift then moves by a relative
// 2^-20, which counts it on one side or the other.
std::vector<Index> below(const SparseMatrix& m, double shift) {
    Ldlt ldlt;
    ldlt.analyzePattern(m);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ldlt.setShift(-shift);
        ldlt.factorize(m);
        if (ldlt.info() == Eigen::Success) {
            std::vector<Index> nodes;
            const Eigen::VectorXd d = ldlt.vectorD();
            for (Index j = 0; j < d.size(); ++j)
                if (d[j] < 0.0) nodes.push_back(ldlt.permutationPinv().indices()[j]);
            return nodes;
        }
        shift += std::fabs(shift) * 0x1p-20 + 0x1p-1074;
    }
    throw Error(Error::Kind::Value, "the factorisation of a shifted precision block met a zero pivot at every shift");
}

// The most terms that one pivot of an LDL' factorisation of `m` sums (the longest column of its
// factor, in the fill-reducing order): a pivot carries the rounding of that many products, which
// bounds how near zero an eigenvalue can be told from it. The pattern does not depend on the
// values.
Index factor_column_length(const SparseMatrix& m) {
    const detail::FactorPattern f = detail::factor_pattern(m, detail::fill_reducing_order(m));
    Index longest = 0;
    for (std::size_t j = 0; j + 1 < f.start.size(); ++j) longest = std::max(longest, Index(f.start[j + 1] - f.start[j]));
    return longest + 1;  // with the diagonal
}

// Pins where the null directions are far apart. Any nodes at which the null directions N are
// regular (E'N) give the same results in exact arithmetic, but pins at neighbouring nodes (where the
// shifted factorisation's negative pivots tend to fall) make N two nearly parallel directions of
// slope 1 (a walk's: values up to n), whose corrections to M^-1 are then differences of numbers
// n^2 times larger than the result. The nodes of largest volume of N, a column-pivoted QR of N'
// (the ends of a walk), make N interpolate between them.
std::vector<Index> spread_pins(const SparseMatrix& Qc, const std::vector<Index>& pins, double gain) {
    const Index n = Qc.rows(), r = Index(pins.size());
    SparseMatrix M = Qc;
    for (Index p : pins) M.coeffRef(p, p) += gain;
    detail::WideFactor factor(M);
    if (factor.failed() >= 0) return pins;  // refused where the pins are used
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, r);
    for (Index j = 0; j < r; ++j) E(pins[std::size_t(j)], j) = gain;
    Eigen::MatrixXd N = factor.solve(E);
    for (Index j = 0; j < r; ++j) N.col(j).normalize();
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(N.transpose());
    std::vector<Index> spread(static_cast<std::size_t>(r));
    for (Index j = 0; j < r; ++j) spread[std::size_t(j)] = qr.colsPermutation().indices()[j];
    return spread;
}

// One component of Q: its nodes (in Q's numbering), how it is factorised, and its null
// directions with their pins.
struct Component {
    std::vector<Index> nodes;
    SparseMatrix matrix;              // Q on its nodes (local numbering), as stored
    bool weights = false;             // a graph of weights, factorised from them (a grounded Laplacian)
    Eigen::VectorXd ground;           // weights: each diagonal's excess over its edges (0 for a Laplacian)
    Eigen::VectorXd diagonal;         // the diagonal the results are for (the stored one unless weights)
    bool constant_null = false;       // its null direction is the constant
    Index largest = 0;                // local number of its largest diagonal entry
    std::vector<Index> pins;          // local numbers, one per null direction
    double gain = 1.0;                // the precision added at each pin
    bool negative = false;            // a pin met a negative direction: all its pins come off at the end
};

Component analyse(const SparseMatrix& Q, std::vector<Index> nodes, std::vector<Index>& local) {
    Component c;
    c.nodes = std::move(nodes);
    const auto n = Index(c.nodes.size());
    for (Index i = 0; i < n; ++i) local[std::size_t(c.nodes[std::size_t(i)])] = i;
    c.matrix = principal(Q, c.nodes, local);
    for (Index i = 0; i < n; ++i) local[std::size_t(c.nodes[std::size_t(i)])] = -1;
    const SparseMatrix& Qc = c.matrix;

    double norm = 0.0;
    bool graph_weights = true, laplacian = true, single_laplacian = true, grounded = true;
    c.diagonal = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd edges = Eigen::VectorXd::Zero(n), excess(n);
    for (Index j = 0; j < n; ++j) {
        // The row's sum in double-double: a diagonal's excess over its edges (a ridge, or c in
        // Qs + c I) may be far below the diagonal, and is then what is left of it.
        Wide wide_sum;
        double absolute = 0.0;
        Index terms = 0;
        for (SparseMatrix::InnerIterator it(Qc, j); it; ++it) {
            wide_sum += Wide(it.value());
            absolute += std::fabs(it.value());
            ++terms;
            if (it.row() == j) {
                c.diagonal[j] += it.value();
            } else {
                edges[j] -= it.value();
                if (it.value() > 0.0) graph_weights = false;
            }
        }
        norm = std::max(norm, absolute);
        const double sum = wide_sum.value();
        const double round = rounding(double(terms), absolute);
        if (!(std::fabs(sum) <= round)) laplacian = false;
        if (!(std::fabs(sum) <= single_rounding(double(terms), absolute))) single_laplacian = false;
        if (!(sum >= -round)) grounded = false;
        excess[j] = std::fabs(sum) <= round ? 0.0 : sum;
    }
    auto take_largest = [&](const Eigen::VectorXd& d) {
        c.largest = 0;
        for (Index j = 1; j < n; ++j)
            if (d[j] > d[c.largest]) c.largest = j;
        c.gain = n > 0 && d[c.largest] > 0.0 ? d[c.largest] : norm > 0.0 ? norm : 1.0;
    };
    // A graph Laplacian (rows summing to zero within rounding, edges of positive weight) of a
    // connected component has the constant as its one null direction, exactly, whatever its
    // weights: pinned at the largest diagonal entry, which is taken from the weights. Small
    // eigenvalues of weak edges are no null directions.
    auto laplacian_of_weights = [&] {
        c.weights = true;
        c.ground = Eigen::VectorXd::Zero(n);
        c.diagonal = edges;
        c.constant_null = true;
        take_largest(c.diagonal);
        c.pins = {c.largest};
        return c;
    };
    if (graph_weights && laplacian) return laplacian_of_weights();
    // A graph of weights whose rows' sums are positive beyond rounding (or within it): the
    // weights' Laplacian grounded by those sums (a ridge), which is definite, computed as stored.
    if (graph_weights && grounded) {
        c.weights = true;
        c.ground = excess;
        c.diagonal = edges + excess;
        take_largest(c.diagonal);
        return c;
    }
    // Sums some of which are negative, all within what single precision leaves in a row: a
    // Laplacian kept in float32, whose stored diagonal would make it indefinite along the
    // constant. It is the Laplacian of the weights it stores. (A ridge, however small, has no
    // negative sum: it is a grounded Laplacian above.)
    if (graph_weights && single_laplacian) return laplacian_of_weights();
    // Otherwise the pins sit at the negative pivots of Q_c - tol I, one per eigenvalue below tol. A
    // negative eigenvalue shows as a pivot of M = Q + g E E' that is not positive when no pin meets
    // it, as a direction of negative Rayleigh quotient when one does. (The inertia of a
    // factorisation shifted below a null space is not reliable at this scale, so no count below
    // -tol is made.)
    take_largest(c.diagonal);
    const double tol = rounding(double(factor_column_length(Qc)), norm);
    c.pins = below(Qc, tol);
    // Rows that sum to zero: the constant is a null direction, exactly; when it is the only one,
    // it is the null space.
    if (laplacian && c.pins.size() <= 1) {
        c.constant_null = true;
        c.pins = {c.largest};
    } else if (!c.pins.empty()) {
        c.pins = spread_pins(Qc, c.pins, c.gain);
    }
    return c;
}

// M = Q + the pins' gains on a group's nodes, factorised block by block over its components (M
// has no entry between them): a graph of weights from its weights, any other in double-double.
class GroupFactor {
public:
    // `gains`: per member component, its pins (local numbers) with their gains.
    GroupFactor(const std::vector<Component>& comps, const std::vector<std::size_t>& members,
                const std::vector<Index>& local, const std::vector<std::vector<std::pair<Index, double>>>& gains, Index n)
        : n_(n) {
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Component& c = comps[members[m]];
            Block b;
            b.component = members[m];
            for (Index v : c.nodes) b.at.push_back(local[std::size_t(v)]);
            if (c.weights) {
                Eigen::VectorXd ground = c.ground;
                for (auto [p, g] : gains[m]) ground[p] += g;
                SparseMatrix w = -c.matrix;
                w.prune([](Index i, Index j, double) { return i != j; });
                b.weights = std::make_unique<detail::WeightsLdlt>(w, ground);
                b.failed = b.weights->failed();
            } else {
                SparseMatrix M = c.matrix;
                for (auto [p, g] : gains[m]) M.coeffRef(p, p) += g;
                b.wide = std::make_unique<detail::WideFactor>(M);
                b.failed = b.wide->failed();
            }
            if (b.failed >= 0 && failed_ < 0) failed_ = Index(blocks_.size());
            blocks_.push_back(std::move(b));
        }
    }

    // The first block that is not definite: its component and its failing node (local), or -1.
    Index failed() const { return failed_; }
    std::size_t failed_component() const { return blocks_[std::size_t(failed_)].component; }
    Index failed_node() const { return blocks_[std::size_t(failed_)].failed; }

    double log_determinant() const {
        double sum = 0.0;
        for (const Block& b : blocks_) sum += b.weights ? b.weights->log_determinant() : b.wide->log_determinant();
        return sum;
    }

    Eigen::MatrixXd solve(const Eigen::MatrixXd& rhs) const {
        Eigen::MatrixXd out(n_, rhs.cols());
        for (const Block& b : blocks_) {
            const auto m = Index(b.at.size());
            Eigen::MatrixXd part(m, rhs.cols());
            bool zero = true;
            for (Index i = 0; i < m; ++i) {
                part.row(i) = rhs.row(b.at[std::size_t(i)]);
                zero = zero && (part.row(i).array() == 0.0).all();
            }
            if (!zero) part = b.weights ? b.weights->solve(part) : b.wide->solve(part);
            for (Index i = 0; i < m; ++i) out.row(b.at[std::size_t(i)]) = part.row(i);
        }
        return out;
    }

    Eigen::VectorXd inverse_diagonal() {
        Eigen::VectorXd out(n_);
        for (Block& b : blocks_) {
            const Eigen::VectorXd d = b.weights ? b.weights->inverse_diagonal() : b.wide->inverse_diagonal();
            for (std::size_t i = 0; i < b.at.size(); ++i) out[b.at[i]] = d[Index(i)];
        }
        return out;
    }

private:
    struct Block {
        std::size_t component = 0;
        std::vector<Index> at;  // the group's number of each of its nodes
        std::unique_ptr<detail::WeightsLdlt> weights;
        std::unique_ptr<detail::WideFactor> wide;
        Index failed = -1;
    };
    Index n_;
    std::vector<Block> blocks_;
    Index failed_ = -1;
};

// The gain of the soft pin of a definite graph of weights (a Laplacian L grounded by a ridge G).
// The pin is taken off by a downdate 1/g - C_ss, C_ss its constrained variance with the pin on,
// whose exact value is 1 / (g (1 + g q)), q the variance without it: a gain far above 1/q leaves
// the downdate what cancellation leaves of 1/g (eps g q of it is rounding: 6e-4 of a
// log-determinant for a Laplacian scaled by 5e14, where q is 1), and a gain far below it makes the
// variances differences of numbers of size 1 / (G + g). The gain 1/q balances the two. L's own
// constrained variance at the pin, which G only lowers, gives it from one more elimination, a sum
// of positive numbers: 1'(L + g e e')^-1 1 / n^2 - 1/g. The largest diagonal stays the gain where
// it is below that.
double soft_gain(const Component& c) {
    const auto n = Index(c.nodes.size());
    if (n < 2) return c.gain;
    SparseMatrix w = -c.matrix;
    w.prune([](Index i, Index j, double) { return i != j; });
    Eigen::VectorXd ground = Eigen::VectorXd::Zero(n);
    ground[c.largest] = c.gain;
    const detail::WeightsLdlt pinned(w, ground);
    if (pinned.failed() >= 0) return c.gain;
    const double q = pinned.solve(Eigen::MatrixXd::Ones(n, 1)).sum() / (double(n) * double(n)) - 1.0 / c.gain;
    return q > 0.0 && 1.0 / q < c.gain ? 1.0 / q : c.gain;
}

// One group of components that the rows couple, with those rows, computed on its own.
struct Group {
    std::vector<std::size_t> components;
    std::vector<Index> rows;
};

std::vector<std::int64_t> nodes_of(const Component& c) { return {c.nodes.begin(), c.nodes.end()}; }

[[noreturn]] void fail_null_left(const std::vector<Component>& comps, const Group& g, std::size_t left,
                    ConstrainedError::Reason reason = ConstrainedError::Reason::NullDirectionLeft) {
    std::size_t nulls = 0, singular = 0;
    const Component* first = nullptr;
    for (std::size_t c : g.components)
        if (!comps[c].pins.empty()) {
            nulls += comps[c].pins.size();
            ++singular;
            if (!first) first = &comps[c];
        }
    throw ConstrainedError(reason, nodes_of(*first), nulls, left, singular);
}

// The null directions that the rows leave free, F (n x f, orthonormal columns), are refused: as
// null directions where V'QV is singular at the precision of Q's entries along them, and as a
// matrix numerically singular beyond its null directions where Q is not: where the smallest
// eigenvalue of F'QF, summed in double-double, exceeds what rounding Q's entries by half an ulp
// each can move it by (2^-53 |F|'|Q||F|). Such a direction is a tiny eigenvalue that the
// factorisation cannot tell from zero, beside null directions that the rows do remove.
[[noreturn]] void fail_free(const std::vector<Component>& comps, const Group& g, const SparseMatrix& Qg, Eigen::MatrixXd F) {
    const std::size_t left = std::size_t(F.cols());
    bool all_constant = true;
    for (std::size_t c : g.components)
        if (!comps[c].pins.empty() && !comps[c].constant_null) all_constant = false;
    if (!all_constant) {
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(F);
        F = qr.householderQ() * Eigen::MatrixXd::Identity(F.rows(), F.cols());
        const Index f = F.cols();
        Eigen::MatrixXd H(f, f);
        double bound = 0.0;
        for (Index a = 0; a < f; ++a) {
            double size = 0.0;
            for (Index b = a; b < f; ++b) {
                Wide sum;
                for (Index j = 0; j < Qg.outerSize(); ++j)
                    for (SparseMatrix::InnerIterator it(Qg, j); it; ++it) {
                        sum += Wide::product(F(it.row(), a), it.value()) * Wide(F(j, b));
                        if (a == b) size += std::fabs(F(it.row(), a) * it.value() * F(j, a));
                    }
                H(a, b) = H(b, a) = sum.value();
            }
            bound = std::max(bound, kUnitRounding * size);
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H, Eigen::EigenvaluesOnly);
        if (eig.eigenvalues().minCoeff() > bound)
            fail_null_left(comps, g, left, ConstrainedError::Reason::NumericallySingular);
    }
    fail_null_left(comps, g, left);
}

void solve_group(const SparseMatrix& Q, const Rows& A, std::vector<Component>& comps, const Group& g,
                 std::vector<Index>& local, bool want_variances, ConstrainedGaussian& out) {
    std::vector<Index> nodes;
    for (std::size_t c : g.components) nodes.insert(nodes.end(), comps[c].nodes.begin(), comps[c].nodes.end());
    std::sort(nodes.begin(), nodes.end());
    const auto n = Index(nodes.size());
    for (Index i = 0; i < n; ++i) local[std::size_t(nodes[std::size_t(i)])] = i;
    const auto k = Index(g.rows.size());

    // M = Q + g E E' on the group's nodes: a pin per null direction, and one on each definite
    // component under a row. A definite component under a row may still be nearly singular along
    // the direction that the row removes (a Laplacian plus a small ridge): M^-1 is then large along
    // it, and the constrained variances would be differences of large numbers. Its pin is taken
    // off again exactly at the end (soft pins): below, M is Q + S G_s S' beside the null pins.
    struct Pin {
        Index node;  // the group's number
        double gain;
        std::size_t component;
    };
    std::vector<Pin> hard, soft;
    std::vector<std::vector<std::pair<Index, double>>> gains(g.components.size());
    for (std::size_t m = 0; m < g.components.size(); ++m) {
        const Component& c = comps[g.components[m]];
        for (Index p : c.pins) {
            hard.push_back({local[std::size_t(c.nodes[std::size_t(p)])], c.gain, g.components[m]});
            gains[m].emplace_back(p, c.gain);
        }
        if (c.pins.empty() && k > 0) {
            const double gain = c.weights ? soft_gain(c) : c.gain;
            soft.push_back({local[std::size_t(c.nodes[std::size_t(c.largest)])], gain, g.components[m]});
            gains[m].emplace_back(c.largest, gain);
        }
    }
    GroupFactor factor(comps, g.components, local, gains, n);
    if (factor.failed() >= 0) {
        const Component& c = comps[factor.failed_component()];
        throw ConstrainedError(ConstrainedError::Reason::NotSemiDefinite, nodes_of(c), 0, 0);
    }
    double log_det = factor.log_determinant();

    // The null directions: the constant on a component whose null direction it is, else M^-1 E G,
    // which spans Q's null space when E'N is regular. A pin may have met a negative eigenvalue
    // instead of a null one: the Rayleigh quotient of its direction then lies below zero by more
    // than the rounding of v'Qv (bounded through |v|'|Q||v|). Its component's pins then come off at
    // the end like the soft pins, which judges Q on the subspace the rows leave.
    std::vector<Eigen::VectorXd> directions(hard.size());
    for (std::size_t j = 0; j < hard.size(); ++j) {
        Component& c = comps[hard[j].component];
        Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
        if (c.constant_null) {
            for (Index node : c.nodes) v[local[std::size_t(node)]] = 1.0;
        } else {
            v[hard[j].node] = hard[j].gain;
            v = factor.solve(v);
            Eigen::VectorXd part(Index(c.nodes.size()));
            for (std::size_t i = 0; i < c.nodes.size(); ++i) part[Index(i)] = v[local[std::size_t(c.nodes[i])]];
            const Eigen::VectorXd a = part.cwiseAbs();
            if (part.dot(c.matrix * part) < -rounding(double(2 * c.nodes.size()), a.dot(c.matrix.cwiseAbs() * a)))
                c.negative = true;
        }
        directions[j] = std::move(v);
    }
    {
        std::vector<Pin> kept;
        std::vector<Eigen::VectorXd> kept_directions;
        for (std::size_t j = 0; j < hard.size(); ++j) {
            if (comps[hard[j].component].negative) {
                soft.push_back(hard[j]);
            } else {
                kept.push_back(hard[j]);
                kept_directions.push_back(std::move(directions[j]));
            }
        }
        hard = std::move(kept);
        directions = std::move(kept_directions);
    }
    for (std::size_t c : g.components)
        if (comps[c].negative) comps[c].pins.clear();
    const auto r = Index(hard.size());
    // Fewer rows than null directions leave some free, whatever the rows are; where they are all
    // constants, without storing them.
    bool all_constant = true;
    for (const Pin& p : hard) all_constant = all_constant && comps[p.component].constant_null;
    if (k < r && all_constant) fail_null_left(comps, g, std::size_t(r - k));

    Eigen::MatrixXd N(n, r);
    for (Index j = 0; j < r; ++j) N.col(j) = directions[std::size_t(j)];
    directions.clear();
    if (r > 0) {
        Eigen::MatrixXd at(r, r);
        for (Index a = 0; a < r; ++a) at.row(a) = N.row(hard[std::size_t(a)].node);
        log_det -= 2.0 * std::log(std::fabs(at.determinant()));
        for (const Pin& p : hard) log_det -= std::log(p.gain);
    }

    // The group's rows on its nodes.
    Eigen::MatrixXd Ag = Eigen::MatrixXd::Zero(k, n);
    for (Index i = 0; i < k; ++i)
        for (Rows::InnerIterator it(A, g.rows[std::size_t(i)]); it; ++it)
            if (local[std::size_t(it.col())] >= 0) Ag(i, local[std::size_t(it.col())]) = it.value();

    // Do the rows remove every null direction? The rank of A N, rows and columns at unit length.
    Eigen::MatrixXd A1(r, n), A2(std::max<Index>(k - r, 0), n);
    if (r > 0) {
        Eigen::MatrixXd U = Ag * N;
        Eigen::MatrixXd unit = U;
        for (Index i = 0; i < k; ++i) unit.row(i) /= std::max(Ag.row(i).norm(), std::numeric_limits<double>::min());
        Eigen::VectorXd lengths(r);
        for (Index j = 0; j < r; ++j) lengths[j] = N.col(j).norm();
        for (Index j = 0; j < r; ++j) unit.col(j) /= lengths[j];
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(unit, Eigen::ComputeFullV);
        const Eigen::VectorXd s = svd.singularValues();
        const Index removed = (s.array() > rounding(double(n), 1.0)).count();
        if (removed < r) {
            const Eigen::MatrixXd free = svd.matrixV().rightCols(r - removed);
            Eigen::MatrixXd unit_N = N;
            for (Index j = 0; j < r; ++j) unit_N.col(j) /= lengths[j];
            fail_free(comps, g, principal(Q, nodes, local), unit_N * free);
        }
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(U);
        const Eigen::MatrixXd Qk = qr.householderQ();
        const Eigen::MatrixXd R = qr.matrixQR().topRows(r).triangularView<Eigen::Upper>();
        A1 = R.triangularView<Eigen::Upper>().solve(Qk.leftCols(r).transpose() * Ag);
        A2 = Qk.rightCols(k - r).transpose() * Ag;
        const Eigen::LLT<Eigen::MatrixXd> gram(A1 * A1.transpose());
        log_det -= 2.0 * gram.matrixLLT().diagonal().array().log().sum();
    } else {
        A2 = Ag;
    }

    // Cov(x | A1 x = 0) = P M^-1 P', P = I - N A1; then the rows A2, if any.
    const Eigen::MatrixXd W = r ? factor.solve(A1.transpose()) : Eigen::MatrixXd(n, 0);
    const Eigen::MatrixXd A1W = A1 * W;
    Eigen::MatrixXd Z;  // P M^-1 A2'
    Eigen::LLT<Eigen::MatrixXd> H;
    if (k > r) {
        const Eigen::MatrixXd MA2 = factor.solve(A2.transpose());
        Z = MA2 - N * (A1 * MA2);
        const Eigen::MatrixXd h = A2 * Z;
        H.compute(h);
        const double scale = h.diagonal().cwiseAbs().maxCoeff();
        if (H.info() != Eigen::Success || !(H.matrixLLT().diagonal().array().square() > rounding(double(n), scale)).all())
            throw ConstrainedError(ConstrainedError::Reason::DependentRows, nodes_of(comps[g.components.front()]), 0, 0);
        // The rows' own measure on null(A1): |A2 (I - A1'(A1 A1')^-1 A1) A2'|.
        Eigen::MatrixXd measure = A2 * A2.transpose();
        if (r) measure -= (A2 * A1.transpose()) * (A1 * A1.transpose()).ldlt().solve(A1 * A2.transpose());
        const Eigen::LLT<Eigen::MatrixXd> own(measure);
        if (own.info() != Eigen::Success)
            throw ConstrainedError(ConstrainedError::Reason::DependentRows, nodes_of(comps[g.components.front()]), 0, 0);
        log_det += 2.0 * H.matrixLLT().diagonal().array().log().sum() - 2.0 * own.matrixLLT().diagonal().array().log().sum();
    }
    // The soft pins taken off: with C the covariance computed for M (soft pins on), the covariance
    // for Q is C + C S (G_s^-1 - S'CS)^-1 S'C and log|V'QV| = log|V'MV| + log|I - G_s S'CS|.
    // The columns C S: P M^-1 e_p (P'e_p = e_p, N vanishing at a soft pin) less Z H^-1 Z'e_p.
    const auto s_count = Index(soft.size());
    Eigen::MatrixXd CS(n, s_count);
    Eigen::LLT<Eigen::MatrixXd> downdate;
    if (s_count) {
        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, s_count);
        for (Index j = 0; j < s_count; ++j) E(soft[std::size_t(j)].node, j) = 1.0;
        CS = factor.solve(E);
        if (r) CS -= N * (A1 * CS);
        if (k > r) CS -= Z * H.solve(Eigen::MatrixXd(Z.transpose() * E));
        Eigen::MatrixXd D(s_count, s_count);
        for (Index a = 0; a < s_count; ++a)
            for (Index b = 0; b < s_count; ++b)
                D(a, b) = (a == b ? 1.0 / soft[std::size_t(a)].gain : 0.0) - CS(soft[std::size_t(a)].node, b);
        downdate.compute(D);
        if (downdate.info() != Eigen::Success) {
            // V'QV is not definite: along a negative direction of Q where a pin met one, else a
            // null one.
            for (const Pin& p : soft)
                if (comps[p.component].negative)
                    throw ConstrainedError(k > 0 ? ConstrainedError::Reason::NegativeLeft
                                                 : ConstrainedError::Reason::NotSemiDefinite,
                                           nodes_of(comps[p.component]), 0, 0);
            throw ConstrainedError(ConstrainedError::Reason::NullDirectionLeft, nodes_of(comps[g.components.front()]), 1, 1);
        }
        log_det += 2.0 * downdate.matrixLLT().diagonal().array().log().sum();
        for (const Pin& p : soft) log_det += std::log(p.gain);
    }
    out.log_det += log_det;

    if (want_variances) {
        const Eigen::VectorXd inverse_diagonal = factor.inverse_diagonal();
        Eigen::MatrixXd spread, lifted;
        if (k > r) spread = H.matrixL().solve(Z.transpose());
        if (s_count) lifted = downdate.matrixL().solve(CS.transpose());
        for (Index i = 0; i < n; ++i) {
            double v = inverse_diagonal[i];
            if (r) v += -2.0 * N.row(i).dot(W.row(i)) + N.row(i) * A1W * N.row(i).transpose();
            if (k > r) v -= spread.col(i).squaredNorm();
            if (s_count) v += lifted.col(i).squaredNorm();
            out.variances[std::size_t(nodes[std::size_t(i)])] = v;
        }
    }
    for (Index v : nodes) local[std::size_t(v)] = -1;
}

ConstrainedGaussian solve_all(const SparseMatrix& Q, const Rows& A, bool variances, bool skip_islands) {
    const Index n = Q.rows();
    if (Q.cols() != n) throw Error(Error::Kind::Value, "the precision matrix is not square");
    if (A.rows() > 0 && A.cols() != n) throw Error(Error::Kind::Value, "the constraints do not have one column per node");
    for (Index i = 0; i < A.nonZeros(); ++i)
        if (!std::isfinite(A.valuePtr()[i])) throw Error(Error::Kind::Value, "the constraints hold a value that is not finite");
    // The first entry that is not finite in reading order (row by row).
    std::pair<Index, Index> bad{n, n};
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it)
            if (!std::isfinite(it.value())) bad = std::min(bad, std::pair<Index, Index>{it.row(), j});
    if (bad.first < n)
        throw ConstrainedError(ConstrainedError::Reason::NotFinite, {std::int64_t(bad.first), std::int64_t(bad.second)}, 0, 0);
    ConstrainedGaussian out;
    if (variances) out.variances.assign(std::size_t(n), std::numeric_limits<double>::quiet_NaN());
    const Eigen::VectorXd stored = Q.diagonal();
    out.diagonal.assign(stored.begin(), stored.end());

    // Components of the pattern, and the islands (no entry at all).
    Groups nodes(n);
    std::vector<char> linked(std::size_t(n), 0);
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it) {
            if (it.value() == 0.0) continue;
            linked[std::size_t(it.row())] = linked[std::size_t(j)] = 1;
            if (it.row() != j) nodes.join(it.row(), j);
        }
    std::vector<Index> kept;
    for (Index i = 0; i < n; ++i)
        if (linked[std::size_t(i)] || !skip_islands) kept.push_back(i);
    std::vector<Index> local(std::size_t(n), -1);
    std::vector<Component> comps;
    for (auto& list : members(nodes, kept)) comps.push_back(analyse(Q, std::move(list), local));

    // Rows couple the components they touch; a row that touches none is dependent.
    std::vector<Index> component_of(std::size_t(n), -1);
    for (std::size_t c = 0; c < comps.size(); ++c)
        for (Index v : comps[c].nodes) component_of[std::size_t(v)] = Index(c);
    Groups coupled(Index(comps.size()));
    std::vector<Index> row_component(std::size_t(A.rows()), -1);
    for (Index i = 0; i < A.rows(); ++i) {
        for (Rows::InnerIterator it(A, i); it; ++it) {
            const Index c = component_of[std::size_t(it.col())];
            if (c < 0) continue;
            if (row_component[std::size_t(i)] < 0) row_component[std::size_t(i)] = c;
            coupled.join(row_component[std::size_t(i)], c);
        }
        if (row_component[std::size_t(i)] < 0 && !skip_islands)
            throw ConstrainedError(ConstrainedError::Reason::DependentRows, {}, 0, 0);
    }
    std::vector<Index> all(comps.size());
    std::iota(all.begin(), all.end(), Index(0));
    std::vector<Group> groups;
    std::vector<Index> group_of(comps.size(), -1);
    for (auto& list : members(coupled, all)) {
        Group g;
        for (Index c : list) {
            group_of[std::size_t(c)] = Index(groups.size());
            g.components.push_back(std::size_t(c));
        }
        groups.push_back(std::move(g));
    }
    for (Index i = 0; i < A.rows(); ++i)
        if (row_component[std::size_t(i)] >= 0)
            groups[std::size_t(group_of[std::size_t(coupled.find(row_component[std::size_t(i)]))])].rows.push_back(i);
    for (const Group& g : groups) solve_group(Q, A, comps, g, local, variances, out);
    for (const Component& c : comps)
        for (std::size_t i = 0; i < c.nodes.size(); ++i) out.diagonal[std::size_t(c.nodes[i])] = c.diagonal[Index(i)];
    return out;
}

}  // namespace

ConstrainedError::ConstrainedError(Reason r, std::vector<std::int64_t> nodes_, std::size_t nulls, std::size_t left_,
                                   std::size_t components_)
    : Error(Kind::Value, reason_text(r)), reason(r), nodes(std::move(nodes_)), components(components_),
      null_directions(nulls), left(left_) {}

std::string explain(const ConstrainedError& e, const std::string& argument,
                    const std::vector<std::int64_t>& caller_node, const std::string& rows,
                    const std::string& consequence) {
    if (e.reason == ConstrainedError::Reason::NotFinite) {
        auto number = [&](std::int64_t i) {
            return std::to_string(caller_node.empty() ? i : caller_node[static_cast<std::size_t>(i)]);
        };
        return "`" + argument + "` holds a value that is not finite at (" + number(e.nodes.at(0)) + ", " +
               number(e.nodes.at(1)) + ").";
    }
    std::string where, whose = " whose precision has ";
    if (!e.nodes.empty()) {
        const std::int64_t first = e.nodes.front();
        const std::string node = std::to_string(caller_node.empty() ? first : caller_node[static_cast<std::size_t>(first)]);
        if (e.components > 1) {
            where = std::to_string(e.components) + " components with a singular precision (the first node is " + node + ")";
            whose = " that have together ";
        } else {
            where = e.nodes.size() == 1 ? "a component of one node (node " + node + ")"
                                        : "a component of " + std::to_string(e.nodes.size()) + " nodes (the first is node " +
                                              node + ")";
        }
    }
    const std::string name = "`" + argument + "`";
    auto count = [](std::size_t k, const char* one, const char* many) { return std::to_string(k) + " " + (k == 1 ? one : many); };
    switch (e.reason) {
        case ConstrainedError::Reason::NotSemiDefinite:
            return name + " is not positive semi-definite: " + where + " has a negative eigenvalue beyond rounding, so " +
                   consequence;
        case ConstrainedError::Reason::NegativeLeft:
            return name + " has " + where + whose + "a negative direction beyond rounding, and " + rows +
                   " it free (it is not positive definite on the subspace that the constraints leave), so " + consequence;
        case ConstrainedError::Reason::NullDirectionLeft: {
            const std::string nulls = count(e.null_directions, "null direction", "null directions");
            const std::string left = e.left == e.null_directions ? (e.left == 1 ? "it" : "all of them")
                                                                 : std::to_string(e.left) + " of them";
            return name + " has " + where + whose + nulls + ", and " + rows + " " + left +
                   " free, so " + consequence;
        }
        case ConstrainedError::Reason::NumericallySingular:
            return name + " is numerically singular beyond its null directions: " + where + " has " +
                   count(e.null_directions, "eigenvalue", "eigenvalues") +
                   " within the rounding of its factorisation, and the constraints remove " +
                   std::to_string(e.null_directions - e.left) + " of them; " +
                   (e.left == 1 ? "the one left is not zero at the precision of its entries, but too small beside the "
                                  "largest for double precision to resolve"
                                : "the " + std::to_string(e.left) + " left are not zero at the precision of its "
                                  "entries, but too small beside the largest for double precision to resolve") +
                   ", so the constrained quantities cannot be computed at this size.";
        case ConstrainedError::Reason::DependentRows:
            return "the constraint rows are linearly dependent on the directions that " + name + " determines" +
                   (where.empty() ? "" : " (at " + where + ")") + ", so " + consequence;
        case ConstrainedError::Reason::NotFinite: break;  // above
    }
    return e.what();
}

ConstrainedGaussian constrained_gaussian(const SparseMatrix& Q, const Rows& A, bool variances, bool skip_islands) {
    return solve_all(Q, A, variances, skip_islands);
}

ConstrainedGaussian constrained_gaussian(const SparseMatrix& Q, const Eigen::MatrixXd& A, bool variances,
                                         bool skip_islands) {
    if (A.rows() > 0 && A.cols() != Q.rows())
        throw Error(Error::Kind::Value, "the constraints do not have one column per node");
    return solve_all(Q, sparse_rows(A), variances, skip_islands);
}

namespace {

// The point of {A x = e} where x'Qx is least, from the saddle-point system [Q A'; A 0] [mu; l] =
// [0; e], which is regular when the rows remove every null direction of Q and are independent.
// The rows are scaled to Q's size first so that pivoting compares like with like; the scaling
// moves l, not mu.
Eigen::VectorXd conditional_mean(const SparseMatrix& Q, const Rows& A, const Eigen::VectorXd& e) {
    const Index n = Q.rows(), k = A.rows();
    double q_size = 0.0, a_size = 0.0;
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it) q_size = std::max(q_size, std::fabs(it.value()));
    for (Index i = 0; i < A.nonZeros(); ++i) a_size = std::max(a_size, std::fabs(A.valuePtr()[i]));
    const double s = q_size > 0.0 && a_size > 0.0 ? q_size / a_size : 1.0;
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(std::size_t(Q.nonZeros()) + 2 * std::size_t(A.nonZeros()));
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it) t.emplace_back(it.row(), j, it.value());
    for (Index i = 0; i < k; ++i)
        for (Rows::InnerIterator it(A, i); it; ++it) {
            t.emplace_back(n + i, it.col(), s * it.value());
            t.emplace_back(it.col(), n + i, s * it.value());
        }
    SparseMatrix K(n + k, n + k);
    K.setFromTriplets(t.begin(), t.end());
    K.makeCompressed();
    Eigen::SparseLU<SparseMatrix> lu(K);
    if (lu.info() != Eigen::Success)
        throw Error(Error::Kind::Value, "the conditional mean under the constraints could not be solved for");
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n + k);
    rhs.tail(k) = s * e;
    const Eigen::VectorXd solution = lu.solve(rhs);
    return solution.head(n);
}

}  // namespace

Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Rows& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples) {
    const Index n = Q.rows(), k = A.rows();
    if (samples.rows() != n)
        throw Error(Error::Kind::Value, "the sample has " + std::to_string(samples.rows()) + " rows, the precision matrix " +
                                            std::to_string(n));
    if (e.size() != k)
        throw Error(Error::Kind::Value, "the constraint has " + std::to_string(k) + " rows and " + std::to_string(e.size()) +
                                            " right-hand sides");
    const ConstrainedGaussian g = solve_all(Q, A, false, false);
    const double base = -0.5 * double(n - k) * kLog2Pi + 0.5 * g.log_det;
    const std::vector<double>& diagonal = g.diagonal;
    // The matrix the determinant is for: a Laplacian's diagonal from its weights.
    SparseMatrix used = Q;
    const Eigen::VectorXd stored = Q.diagonal();
    for (Index i = 0; i < n; ++i)
        if (diagonal[std::size_t(i)] != stored[i]) used.coeffRef(i, i) = diagonal[std::size_t(i)];
    const Eigen::VectorXd mu = k > 0 && (e.array() != 0.0).any() ? conditional_mean(used, A, e) : Eigen::VectorXd::Zero(n);
    const Rows absolute = A.cwiseAbs();
    Eigen::VectorXd out(samples.cols());
    for (Index j = 0; j < samples.cols(); ++j) {
        const Eigen::VectorXd x = samples.col(j);
        if (k > 0) {
            // The check the engine's sampler makes, with its tolerance.
            const double scale = 1.0 + (absolute * x.cwiseAbs()).maxCoeff() + e.cwiseAbs().maxCoeff();
            if (!((A * x - e).cwiseAbs().maxCoeff() <= 1e-8 * scale))
                throw Error(Error::Kind::Value, "sample " + std::to_string(j) + " does not satisfy the constraints");
        }
        const Eigen::VectorXd d = x - mu;
        out[j] = base - 0.5 * d.dot(used * d);
    }
    return out;
}

Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Eigen::MatrixXd& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples) {
    if (A.rows() > 0 && A.cols() != Q.rows())
        throw Error(Error::Kind::Value, "the constraints do not have one column per node");
    return constrained_log_density(Q, sparse_rows(A), e, samples);
}

Rows component_rows(const SparseMatrix& Q) {
    const Index n = Q.rows();
    Groups nodes(n);
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it)
            if (it.row() != j && std::fabs(it.value()) > 0.0) nodes.join(it.row(), j);
    std::vector<Index> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), Index(0));
    std::vector<Eigen::Triplet<double>> t;
    Index rows = 0;
    for (auto& list : members(nodes, all)) {
        if (list.size() < 2) continue;
        for (Index v : list) t.emplace_back(rows, v, 1.0);
        ++rows;
    }
    Rows A(rows, n);
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    return A;
}

Rows sparse_rows(const Eigen::MatrixXd& A) {
    Rows out = A.sparseView(0.0, 0.0);
    out.makeCompressed();
    return out;
}

SparseMatrix sparse_from_dense(const double* data, std::size_t n) {
    return velmor::inference::sparse_from_dense(data, Index(n), Index(n), true);
}

}  // namespace velmor::priors
