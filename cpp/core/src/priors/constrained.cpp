#include "velmor/core/priors/constrained.hpp"

#include "velmor/core/inference/sparse_gaussian.hpp"

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace velmor::priors {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kLog2Pi = 1.8378770664093454836;  // log(2 pi)

using Ldlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
using Index = Eigen::Index;

std::string reason_text(ConstrainedError::Reason reason) {
    switch (reason) {
        case ConstrainedError::Reason::NotSemiDefinite: return "the precision matrix is not positive semi-definite";
        case ConstrainedError::Reason::NullDirectionLeft: return "a null direction of the precision is left free by the constraints";
        case ConstrainedError::Reason::DependentRows: return "the constraints are linearly dependent";
        case ConstrainedError::Reason::NotFinite: return "the precision matrix holds a value that is not finite";
    }
    return {};
}

// Rounding bound of a quantity computed from n terms of size `scale`: a few ulps per term.
double rounding(double n, double scale) { return 4.0 * kEps * n * scale; }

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
// values, so m + |m| I (definite) gives it.
Index factor_column_length(const SparseMatrix& m) {
    double norm = 0.0;
    for (Index j = 0; j < m.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(m, j); it; ++it) norm = std::max(norm, std::fabs(it.value()));
    Ldlt ldlt;
    ldlt.analyzePattern(m);
    ldlt.setShift(double(m.rows()) * norm + 1.0);
    ldlt.factorize(m);
    const SparseMatrix L = ldlt.matrixL();
    Index longest = 0;
    for (Index j = 0; j < L.outerSize(); ++j) longest = std::max(longest, Index(L.outerIndexPtr()[j + 1] - L.outerIndexPtr()[j]));
    return longest;
}

// One component of Q: its nodes (in Q's numbering) and its null directions, with their pins.
struct Component {
    std::vector<Index> nodes;
    bool constant_null = false;       // its rows sum to zero: the constant is its null direction
    Index largest = 0;                // local number of its largest diagonal entry
    std::vector<Index> pins;          // local numbers, one per null direction
    double gain = 1.0;                // the precision added at each pin
    double tol = 0.0;                 // eigenvalues within tol of zero are null
};

Component analyse(const SparseMatrix& Q, std::vector<Index> nodes, std::vector<Index>& local) {
    Component c;
    c.nodes = std::move(nodes);
    const auto n = Index(c.nodes.size());
    for (Index i = 0; i < n; ++i) local[std::size_t(c.nodes[std::size_t(i)])] = i;
    const SparseMatrix Qc = principal(Q, c.nodes, local);
    for (Index i = 0; i < n; ++i) local[std::size_t(c.nodes[std::size_t(i)])] = -1;

    double norm = 0.0, largest_diagonal = 0.0;
    Index at = 0;
    bool sums_to_zero = true, graph_weights = true;
    for (Index j = 0; j < n; ++j) {
        double sum = 0.0, absolute = 0.0;
        Index terms = 0;
        for (SparseMatrix::InnerIterator it(Qc, j); it; ++it) {
            sum += it.value();
            absolute += std::fabs(it.value());
            ++terms;
            if (it.row() == j && it.value() > largest_diagonal) largest_diagonal = it.value(), at = j;
            if (it.row() != j && it.value() > 0.0) graph_weights = false;
        }
        norm = std::max(norm, absolute);
        if (!(std::fabs(sum) <= rounding(double(terms), absolute))) sums_to_zero = false;
    }
    c.gain = largest_diagonal > 0.0 ? largest_diagonal : norm > 0.0 ? norm : 1.0;
    c.largest = at;
    // A graph Laplacian (rows summing to zero, edges of positive weight) of a connected component
    // has the constant as its one null direction, exactly, whatever its weights: pinned at the
    // largest diagonal entry. Small eigenvalues of weak edges are no null directions.
    if (sums_to_zero && graph_weights) {
        c.constant_null = true;
        c.pins = {at};
        return c;
    }
    // Otherwise the pins sit at the negative pivots of Q_c - tol I, one per eigenvalue below tol. A
    // negative eigenvalue shows in solve_group: as a pivot of M = Q + g E E' that is not positive
    // when no pin meets it, as a direction of negative Rayleigh quotient when one does. (The inertia
    // of a factorisation shifted below a null space is not reliable at this scale, so no count below
    // -tol is made.)
    c.tol = rounding(double(factor_column_length(Qc) + 1), norm);
    c.pins = below(Qc, c.tol);
    // Rows that sum to zero: the constant is a null direction, exactly; when it is the only one,
    // it is the null space.
    if (sums_to_zero && c.pins.size() <= 1) {
        c.constant_null = true;
        c.pins = {at};
    }
    return c;
}

// One group of components that the rows couple, with those rows, computed on its own.
struct Group {
    std::vector<std::size_t> components;
    std::vector<Index> rows;
};

void fail_null_left(const std::vector<Component>& comps, const Group& g, std::size_t left) {
    std::size_t nulls = 0, singular = 0;
    const Component* first = nullptr;
    for (std::size_t c : g.components)
        if (!comps[c].pins.empty()) {
            nulls += comps[c].pins.size();
            ++singular;
            if (!first) first = &comps[c];
        }
    throw ConstrainedError(ConstrainedError::Reason::NullDirectionLeft, {first->nodes.begin(), first->nodes.end()}, nulls,
                           left, singular);
}

void solve_group(const SparseMatrix& Q, const Eigen::MatrixXd& A, const std::vector<Component>& comps, const Group& g,
                 std::vector<Index>& local, bool want_variances, ConstrainedGaussian& out) {
    std::vector<Index> nodes;
    for (std::size_t c : g.components) nodes.insert(nodes.end(), comps[c].nodes.begin(), comps[c].nodes.end());
    std::sort(nodes.begin(), nodes.end());
    const auto n = Index(nodes.size());
    for (Index i = 0; i < n; ++i) local[std::size_t(nodes[std::size_t(i)])] = i;

    // M = Q + g E E' on the group's nodes.
    SparseMatrix M = principal(Q, nodes, local);
    std::vector<Index> pins;
    std::vector<double> gains;
    std::vector<std::size_t> owner;  // the component of each pin
    for (std::size_t c : g.components)
        for (Index p : comps[c].pins) {
            pins.push_back(local[std::size_t(comps[c].nodes[std::size_t(p)])]);
            gains.push_back(comps[c].gain);
            owner.push_back(c);
        }
    const auto r = Index(pins.size());
    const auto k = Index(g.rows.size());
    for (Index j = 0; j < r; ++j) M.coeffRef(pins[std::size_t(j)], pins[std::size_t(j)]) += gains[std::size_t(j)];
    // A definite component under a row may still be nearly singular along the direction that the
    // row removes (a Laplacian plus a small ridge): M^-1 is then large along it, and the
    // constrained variances would be differences of large numbers. It gets a pin too, taken off
    // again exactly at the end (S, soft pins): below, M is Q + S G_s S' beside the null pins.
    std::vector<Index> soft;
    std::vector<double> soft_gains;
    if (!g.rows.empty())
        for (std::size_t c : g.components)
            if (comps[c].pins.empty()) {
                const Component& d = comps[c];
                soft.push_back(local[std::size_t(d.nodes[std::size_t(d.largest)])]);
                soft_gains.push_back(d.gain);
                M.coeffRef(soft.back(), soft.back()) += d.gain;
            }
    M.makeCompressed();
    Ldlt ldlt(M);
    if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0.0).all()) {
        // The component of the first pivot that is not positive (the last one reached when the
        // factorisation stopped at a zero pivot).
        const Eigen::VectorXd d = ldlt.vectorD();
        Index at = d.size() - 1;
        for (Index j = 0; j < d.size(); ++j)
            if (!(d[j] > 0.0)) {
                at = j;
                break;
            }
        const Index node = nodes[std::size_t(ldlt.permutationPinv().indices()[at])];
        const Component* c = &comps[g.components.front()];
        for (std::size_t k : g.components)
            if (std::binary_search(comps[k].nodes.begin(), comps[k].nodes.end(), node)) c = &comps[k];
        throw ConstrainedError(ConstrainedError::Reason::NotSemiDefinite, {c->nodes.begin(), c->nodes.end()}, 0, 0);
    }
    double log_det = ldlt.vectorD().array().log().sum();

    // The null directions N (n x r): the constant on a component whose rows sum to zero, else
    // M^-1 E G, which spans Q's null space when E'N is regular.
    const SparseMatrix Qg = principal(Q, nodes, local);
    const SparseMatrix absolute = Qg.cwiseAbs();
    auto null_direction = [&](Index j) {
        const Component& c = comps[owner[std::size_t(j)]];
        Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
        if (c.constant_null) {
            for (Index node : c.nodes) v[local[std::size_t(node)]] = 1.0;
            return v;
        }
        v[pins[std::size_t(j)]] = gains[std::size_t(j)];
        v = ldlt.solve(v);
        // A pin may have met a negative eigenvalue instead of a null one: the Rayleigh quotient of
        // its direction then lies below zero by more than the rounding of v'Qv (bounded through
        // |v|'|Q||v|), and Q has a negative eigenvalue, since no Rayleigh quotient lies below the
        // smallest one.
        const Eigen::VectorXd a = v.cwiseAbs();
        if (v.dot(Qg * v) < -rounding(double(2 * c.nodes.size()), a.dot(absolute * a)))
            throw ConstrainedError(ConstrainedError::Reason::NotSemiDefinite, {c.nodes.begin(), c.nodes.end()}, 0, 0);
        return v;
    };
    // Fewer rows than null directions leave some free, whatever the rows are (once no direction
    // has shown to be negative).
    if (k < r) {
        for (Index j = 0; j < r; ++j) null_direction(j);
        fail_null_left(comps, g, std::size_t(r - k));
    }
    Eigen::MatrixXd N(n, r);
    for (Index j = 0; j < r; ++j) N.col(j) = null_direction(j);
    {
        Eigen::MatrixXd at(r, r);
        for (Index a = 0; a < r; ++a) at.row(a) = N.row(pins[std::size_t(a)]);
        log_det -= 2.0 * std::log(std::fabs(at.determinant()));
        for (double gain : gains) log_det -= std::log(gain);
    }

    // The group's rows on its nodes.
    Eigen::MatrixXd Ag(k, n);
    for (Index i = 0; i < k; ++i)
        for (Index j = 0; j < n; ++j) Ag(i, j) = A(g.rows[std::size_t(i)], nodes[std::size_t(j)]);

    // Do the rows remove every null direction? The rank of A N, rows and columns at unit length.
    Eigen::MatrixXd A1(r, n), A2(k - r, n);
    if (r > 0) {
        Eigen::MatrixXd U = Ag * N;
        Eigen::MatrixXd unit = U;
        for (Index i = 0; i < k; ++i) unit.row(i) /= std::max(Ag.row(i).norm(), std::numeric_limits<double>::min());
        for (Index j = 0; j < r; ++j) unit.col(j) /= N.col(j).norm();
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(unit);
        const Eigen::VectorXd s = svd.singularValues();
        const Index removed = (s.array() > rounding(double(n), 1.0)).count();
        if (removed < r) fail_null_left(comps, g, std::size_t(r - removed));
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
    const Eigen::MatrixXd W = r ? Eigen::MatrixXd(ldlt.solve(Eigen::MatrixXd(A1.transpose()))) : Eigen::MatrixXd(n, 0);
    const Eigen::MatrixXd A1W = A1 * W;
    Eigen::MatrixXd Z;  // P M^-1 A2'
    Eigen::LLT<Eigen::MatrixXd> H;
    if (k > r) {
        const Eigen::MatrixXd MA2 = ldlt.solve(Eigen::MatrixXd(A2.transpose()));
        Z = MA2 - N * (A1 * MA2);
        const Eigen::MatrixXd h = A2 * Z;
        H.compute(h);
        const double scale = h.diagonal().cwiseAbs().maxCoeff();
        if (H.info() != Eigen::Success || !(H.matrixLLT().diagonal().array().square() > rounding(double(n), scale)).all())
            throw ConstrainedError(ConstrainedError::Reason::DependentRows,
                                   {comps[g.components.front()].nodes.begin(), comps[g.components.front()].nodes.end()}, 0, 0);
        // The rows' own measure on null(A1): |A2 (I - A1'(A1 A1')^-1 A1) A2'|.
        Eigen::MatrixXd measure = A2 * A2.transpose();
        if (r) measure -= (A2 * A1.transpose()) * (A1 * A1.transpose()).ldlt().solve(A1 * A2.transpose());
        const Eigen::LLT<Eigen::MatrixXd> own(measure);
        if (own.info() != Eigen::Success)
            throw ConstrainedError(ConstrainedError::Reason::DependentRows,
                                   {comps[g.components.front()].nodes.begin(), comps[g.components.front()].nodes.end()}, 0, 0);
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
        for (Index j = 0; j < s_count; ++j) E(soft[std::size_t(j)], j) = 1.0;
        CS = ldlt.solve(E);
        if (r) CS -= N * (A1 * CS);
        if (k > r) CS -= Z * H.solve(Eigen::MatrixXd(Z.transpose() * E));
        Eigen::MatrixXd D(s_count, s_count);
        for (Index a = 0; a < s_count; ++a)
            for (Index b = 0; b < s_count; ++b) D(a, b) = (a == b ? 1.0 / soft_gains[std::size_t(a)] : 0.0) - CS(soft[std::size_t(a)], b);
        downdate.compute(D);
        if (downdate.info() != Eigen::Success)
            throw ConstrainedError(ConstrainedError::Reason::NullDirectionLeft,
                                   {comps[g.components.front()].nodes.begin(), comps[g.components.front()].nodes.end()}, 1, 1);
        log_det += 2.0 * downdate.matrixLLT().diagonal().array().log().sum();
        for (double gain : soft_gains) log_det += std::log(gain);
    }
    out.log_det += log_det;

    if (want_variances) {
        const Eigen::VectorXd inverse_diagonal =
            velmor::inference::constrained_variances(M, Eigen::MatrixXd(0, n), 0.0);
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
    switch (e.reason) {
        case ConstrainedError::Reason::NotSemiDefinite:
            return name + " is not positive semi-definite: " + where + " has a negative eigenvalue beyond rounding, so " +
                   consequence;
        case ConstrainedError::Reason::NullDirectionLeft: {
            const std::string nulls = std::to_string(e.null_directions) +
                                      (e.null_directions == 1 ? " null direction" : " null directions");
            const std::string left = e.left == e.null_directions ? (e.left == 1 ? "it" : "all of them")
                                                                 : std::to_string(e.left) + " of them";
            return name + " has " + where + whose + nulls + ", and " + rows + " " + left +
                   " free, so " + consequence;
        }
        case ConstrainedError::Reason::DependentRows:
            return "the constraint rows are linearly dependent on the directions that " + name + " determines" +
                   (where.empty() ? "" : " (at " + where + ")") + ", so " + consequence;
        case ConstrainedError::Reason::NotFinite: break;  // above
    }
    return e.what();
}

ConstrainedGaussian constrained_gaussian(const SparseMatrix& Q, const Eigen::MatrixXd& A, bool variances,
                                         bool skip_islands) {
    const Index n = Q.rows();
    if (Q.cols() != n) throw Error(Error::Kind::Value, "the precision matrix is not square");
    if (A.rows() > 0 && A.cols() != n) throw Error(Error::Kind::Value, "the constraints do not have one column per node");
    if (!A.allFinite()) throw Error(Error::Kind::Value, "the constraints hold a value that is not finite");
    // The first entry that is not finite in reading order (row by row).
    std::pair<Index, Index> bad{n, n};
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it)
            if (!std::isfinite(it.value())) bad = std::min(bad, std::pair<Index, Index>{it.row(), j});
    if (bad.first < n)
        throw ConstrainedError(ConstrainedError::Reason::NotFinite, {std::int64_t(bad.first), std::int64_t(bad.second)}, 0, 0);
    ConstrainedGaussian out;
    if (variances) out.variances.assign(std::size_t(n), std::numeric_limits<double>::quiet_NaN());

    // Components of the pattern, and the islands (no entry at all).
    Groups nodes(n);
    std::vector<char> linked(std::size_t(n), 0);
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it) {
            if (it.value() == 0.0) continue;
            linked[std::size_t(it.row())] = linked[std::size_t(j)] = 1;
            if (it.row() != j && !std::isnan(it.value())) nodes.join(it.row(), j);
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
        for (Index j = 0; j < n; ++j) {
            const Index c = component_of[std::size_t(j)];
            if (A(i, j) == 0.0 || c < 0) continue;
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
    return out;
}

namespace {

// The point of {A x = e} where x'Qx is least, from the saddle-point system [Q A'; A 0] [mu; l] =
// [0; e], which is regular when the rows remove every null direction of Q and are independent.
// The rows are scaled to Q's size first so that pivoting compares like with like; the scaling
// moves l, not mu.
Eigen::VectorXd conditional_mean(const SparseMatrix& Q, const Eigen::MatrixXd& A, const Eigen::VectorXd& e) {
    const Index n = Q.rows(), k = A.rows();
    double q_size = 0.0;
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it) q_size = std::max(q_size, std::fabs(it.value()));
    const double a_size = A.cwiseAbs().maxCoeff();
    const double s = q_size > 0.0 && a_size > 0.0 ? q_size / a_size : 1.0;
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(std::size_t(Q.nonZeros()) + 2 * std::size_t(n * k));
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it) t.emplace_back(it.row(), j, it.value());
    for (Index i = 0; i < k; ++i)
        for (Index j = 0; j < n; ++j)
            if (A(i, j) != 0.0) {
                t.emplace_back(n + i, j, s * A(i, j));
                t.emplace_back(j, n + i, s * A(i, j));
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

Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Eigen::MatrixXd& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples) {
    const Index n = Q.rows(), k = A.rows();
    if (samples.rows() != n)
        throw Error(Error::Kind::Value, "the sample has " + std::to_string(samples.rows()) + " rows, the precision matrix " +
                                            std::to_string(n));
    if (e.size() != k)
        throw Error(Error::Kind::Value, "the constraint has " + std::to_string(k) + " rows and " + std::to_string(e.size()) +
                                            " right-hand sides");
    const double base = -0.5 * double(n - k) * kLog2Pi +
                        0.5 * constrained_gaussian(Q, A, false, false).log_det;
    const Eigen::VectorXd mu = k > 0 && (e.array() != 0.0).any() ? conditional_mean(Q, A, e) : Eigen::VectorXd::Zero(n);
    Eigen::VectorXd out(samples.cols());
    for (Index j = 0; j < samples.cols(); ++j) {
        const Eigen::VectorXd x = samples.col(j);
        if (k > 0) {
            // The check the engine's sampler makes, with its tolerance.
            const double scale = 1.0 + (A.cwiseAbs() * x.cwiseAbs()).maxCoeff() + e.cwiseAbs().maxCoeff();
            if (!((A * x - e).cwiseAbs().maxCoeff() <= 1e-8 * scale))
                throw Error(Error::Kind::Value, "sample " + std::to_string(j) + " does not satisfy the constraints");
        }
        const Eigen::VectorXd d = x - mu;
        out[j] = base - 0.5 * d.dot(Q * d);
    }
    return out;
}

Eigen::MatrixXd component_rows(const SparseMatrix& Q) {
    const Index n = Q.rows();
    Groups nodes(n);
    for (Index j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(Q, j); it; ++it)
            if (it.row() != j && std::fabs(it.value()) > 0.0) nodes.join(it.row(), j);
    std::vector<Index> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), Index(0));
    std::vector<std::vector<Index>> lists;
    for (auto& list : members(nodes, all))
        if (list.size() >= 2) lists.push_back(std::move(list));
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(Index(lists.size()), n);
    for (std::size_t r = 0; r < lists.size(); ++r)
        for (Index v : lists[r]) A(Index(r), v) = 1.0;
    return A;
}

SparseMatrix sparse_from_dense(const double* data, std::size_t n) {
    return velmor::inference::sparse_from_dense(data, Index(n), Index(n), true);
}

}  // namespace velmor::priors
