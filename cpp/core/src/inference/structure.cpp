#include "structure.hpp"

#include "cholesky.hpp"
#include "numeric.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

namespace velmor::inference {

namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

SparseMatrix from_triplets(Eigen::Index rows, Eigen::Index cols, const Triplets& t) {
    SparseMatrix m(rows, cols);
    m.setFromTriplets(t.begin(), t.end());
    m.makeCompressed();
    return m;
}

// D' D for a difference operator given by its rows (each a list of (column, coefficient)).
SparseMatrix gram(int n, const std::vector<std::vector<std::pair<int, double>>>& rows) {
    Triplets t;
    for (const auto& row : rows)
        for (const auto& [i, a] : row)
            for (const auto& [j, b] : row) t.emplace_back(i, j, a * b);
    return from_triplets(n, n, t);
}

// The rows of a random walk's difference operator.
std::vector<std::vector<std::pair<int, double>>> walk_differences(int n, int order, bool cyclic) {
    std::vector<std::vector<std::pair<int, double>>> rows;
    const int count = cyclic ? n : n - order;
    for (int s = 0; s < count; ++s) {
        if (order == 1) rows.push_back({{s, -1.0}, {(s + 1) % n, 1.0}});
        else rows.push_back({{s, 1.0}, {(s + 1) % n, -2.0}, {(s + 2) % n, 1.0}});
    }
    return rows;
}

SparseMatrix random_walk(int n, int order, bool cyclic) { return gram(n, walk_differences(n, order, cyclic)); }

SparseMatrix lower_of(const SparseMatrix& m) { return m.triangularView<Eigen::Lower>(); }

SparseMatrix with_diagonal(const SparseMatrix& m, double add) {
    SparseMatrix out = m;
    SparseMatrix eye(m.rows(), m.cols());
    eye.setIdentity();
    out += add * eye;
    out.makeCompressed();
    return out;
}

double mean_diagonal(const SparseMatrix& m) { return m.diagonal().mean(); }

// Marginal variances of N(0, R_delta^-1) conditioned on B x = 0.
Eigen::VectorXd constrained_variances(const SparseMatrix& r_delta, const Eigen::MatrixXd& B, const std::string& where) {
    const SparseMatrix lower = lower_of(r_delta);
    PatternCholesky chol(lower);
    if (!chol.factorize(lower)) throw InferenceError(where + ": the structure matrix is not positive semi-definite");
    chol.compute_selected_inverse();
    Eigen::VectorXd var(r_delta.rows());
    for (Eigen::Index i = 0; i < var.size(); ++i) var[i] = chol.inverse_diagonal(i);
    if (B.rows() > 0) {
        const Eigen::MatrixXd V = chol.solve(Eigen::MatrixXd(B.transpose()));
        const Eigen::MatrixXd G = B * V;
        const Eigen::LLT<Eigen::MatrixXd> g(G);
        const Eigen::MatrixXd M = g.matrixL().solve(V.transpose());  // k x n
        var -= M.colwise().squaredNorm().transpose();
    }
    return var;
}

// Whether no two columns of V share a row (component indicators of a graph).
bool disjoint_columns(const SparseMatrix& V) {
    std::vector<char> seen(static_cast<std::size_t>(V.rows()), 0);
    for (Eigen::Index k = 0; k < V.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(V, k); it; ++it) {
            if (seen[static_cast<std::size_t>(it.row())]) return false;
            seen[static_cast<std::size_t>(it.row())] = 1;
        }
    return true;
}

// Columns of dense null-space bases (the constant and trend of a walk) beyond which the engine
// keeps the raised diagonal rather than work with dense r x r and n x r matrices.
constexpr Eigen::Index kMaxDenseNull = 64;

// See BlockPrior::null. `R` is the structure without its raised diagonal.
SparseMatrix null_directions(const RandomBlock& block, const SparseMatrix& R, int rank) {
    const int n = block.n;
    const SparseMatrix none(n, 0);
    if (block.model != BlockModel::Rw1 && block.model != BlockModel::Rw2 && block.model != BlockModel::Besag) return none;
    if (rank == 0) return none;
    const SparseMatrix basis = null_space_basis(block);
    Triplets t;
    for (Eigen::Index j = 0; j < basis.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(basis, j); it; ++it) t.emplace_back(it.row(), j, it.value());
    Eigen::Index columns = basis.cols();
    if (block.model == BlockModel::Besag) {  // isolated nodes without scale_model: R is 0 there
        const Eigen::VectorXd diag = R.diagonal();
        const Components comps = connected_components(block.graph);
        std::vector<int> size(static_cast<std::size_t>(comps.count), 0);
        for (int c : comps.of_node) ++size[static_cast<std::size_t>(c)];
        for (int i = 0; i < n; ++i)
            if (size[static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)])] == 1 && diag[i] == 0)
                t.emplace_back(i, columns++, 1.0);
    }
    if (columns != rank) return none;
    SparseMatrix V = from_triplets(n, rank, t);
    if (disjoint_columns(V)) {  // orthogonal already
        for (Eigen::Index j = 0; j < rank; ++j) V.col(j) /= V.col(j).norm();
    } else {
        if (rank > kMaxDenseNull) return none;
        const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(Eigen::MatrixXd(V)).householderQ() *
                                  Eigen::MatrixXd::Identity(n, rank);
        V = Q.sparseView(0.0, 0.0);
    }
    const double size = std::max(mean_diagonal(R), 1e-300);
    if (!(SparseMatrix(R * V).norm() <= 1e-10 * size * std::sqrt(double(n)))) return none;
    V.makeCompressed();
    return V;
}

// Nodes where the columns of a basis B are far from singular, one per column: the largest entry
// of each column where no two columns share a row, else by pivoted QR of B's rows, each node
// weighted by `weight`; with log |E' B|, E the unit columns of those nodes.
std::vector<int> choose_nodes(const SparseMatrix& B, const Eigen::VectorXd& weight, double* log_det) {
    std::vector<int> nodes;
    if (disjoint_columns(B)) {
        *log_det = 0.0;
        for (Eigen::Index j = 0; j < B.cols(); ++j) {
            int node = -1;
            double largest = 0.0;
            for (SparseMatrix::InnerIterator it(B, j); it; ++it)
                if (std::fabs(it.value()) * weight[it.row()] > largest) {
                    largest = std::fabs(it.value()) * weight[it.row()];
                    node = static_cast<int>(it.row());
                }
            nodes.push_back(node);
            *log_det += std::log(std::fabs(B.coeff(node, j)));
        }
    } else {
        const Eigen::MatrixXd dense(B);
        const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(dense.transpose() * weight.asDiagonal());
        Eigen::MatrixXd at(B.cols(), B.cols());
        for (Eigen::Index a = 0; a < B.cols(); ++a) {
            nodes.push_back(static_cast<int>(qr.colsPermutation().indices()[a]));
            at.row(a) = dense.row(nodes.back());
        }
        *log_det = std::log(std::fabs(at.determinant()));
    }
    return nodes;
}

// diag(T M^-1 T'), T = I - V V' the projection off the orthonormal columns V, from diag(M^-1)
// and W = M^-1 V: the diagonal of the pseudo-inverse of R when M is R with precision added along
// directions that V spans at the nodes (M^-1 then differs from R^+ only along V).
Eigen::VectorXd projected_diagonal(const Eigen::VectorXd& inverse_diagonal, const Eigen::MatrixXd& Vd,
                                   const Eigen::MatrixXd& W) {
    const Eigen::MatrixXd VW = Vd.transpose() * W;
    Eigen::VectorXd out = inverse_diagonal;
    for (Eigen::Index i = 0; i < out.size(); ++i)
        out[i] += -2.0 * Vd.row(i).dot(W.row(i)) + Vd.row(i) * VW * Vd.row(i).transpose();
    return out;
}

// The factor L of M = R + E E' for an open random walk of order 1 or 2, E the unit columns of its
// last `order` nodes: column s of L is row s of the difference operator (its first entry made
// positive), the last columns are those of E, so that M = L L' exactly, with unit diagonal; with
// the zero entries that complete the pattern of a Cholesky factor, for the selected inverse.
SparseMatrix open_walk_factor(int n, int order) {
    Triplets t;
    for (int s = 0; s < n; ++s) {
        if (s >= n - order) {
            t.emplace_back(s, s, 1.0);
            if (s + 1 < n) t.emplace_back(s + 1, s, 0.0);  // the pattern a Cholesky factor fills in
        } else if (order == 1) {
            t.emplace_back(s, s, 1.0);
            t.emplace_back(s + 1, s, -1.0);
        } else {
            t.emplace_back(s, s, 1.0);
            t.emplace_back(s + 1, s, -2.0);
            t.emplace_back(s + 2, s, 1.0);
        }
    }
    return from_triplets(n, n, t);
}

struct PseudoInverse {
    Eigen::VectorXd diagonal;
    double log_det = 0;
};

// diag(R^+) and log |R|_+ (the product of the nonzero eigenvalues) of a structure R with the
// orthonormal null basis V, exact but for rounding at every size. Random walks as their
// structure is built: a cyclic one from its eigenvalues, (2 sin(pi k / n))^(2 order), an open one
// from the factor that its difference operator gives R with its last nodes pinned (an integer
// factor, so that no factorisation rounds the smallest eigenvalues, which are O(n^-2 order)).
// Other structures from the Cholesky factor of R with a precision added at one node per
// direction of V: M = R + g E E' is regular when E' V is, and T M^-1 T' = R^+ (T = I - V V')
// for any such g, since M differs from R only by directions that T removes together with R's
// null space. No raised diagonal, which would compete with R's smallest eigenvalues.
PseudoInverse pseudo_inverse(const RandomBlock& block, const SparseMatrix& R, const SparseMatrix& V,
                             const std::string& where) {
    const int n = static_cast<int>(R.rows());
    const Eigen::Index rank = V.cols();
    const bool walk = block.model == BlockModel::Rw1 || block.model == BlockModel::Rw2;
    const int order = block.model == BlockModel::Rw1 ? 1 : 2;
    PseudoInverse out;
    if (walk && block.cyclic && rank == 1 && n >= 2) {
        double sum = 0.0;
        for (int k = 1; k < n; ++k) {
            const double lambda = std::pow(2.0 * std::sin(M_PI * double(std::min(k, n - k)) / n), 2 * order);
            sum += 1.0 / lambda;
            out.log_det += std::log(lambda);
        }
        out.diagonal = Eigen::VectorXd::Constant(n, sum / n);
        return out;
    }
    if (walk && !block.cyclic && rank == order && n >= order) {
        const Eigen::MatrixXd Vd(V);
        const SparseMatrix L = open_walk_factor(n, order);
        const std::vector<double> inverse = selected_inverse(L);  // integers, exact while below 2^53
        Eigen::VectorXd diagonal(n);
        for (int j = 0; j < n; ++j) diagonal[j] = inverse[static_cast<std::size_t>(L.outerIndexPtr()[j])];
        // W = M^-1 V sums the orthonormal V over O(n) nodes `order` times, to entries near
        // n^(2 order - 1/2), and diag(R^+) is what is left of them and diag(M^-1) by cancellation:
        // the solves and that difference in extended precision, so that the rounding they
        // accumulate over the n nodes stays below double's.
        using Wide = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
        const Eigen::SparseMatrix<long double, Eigen::ColMajor, int> Lw = L.cast<long double>();
        const Wide Vw = Vd.cast<long double>();
        const Wide half = Lw.triangularView<Eigen::Lower>().solve(Vw);
        const Wide W = Eigen::SparseMatrix<long double, Eigen::ColMajor, int>(Lw.transpose()).triangularView<Eigen::Upper>().solve(half);
        const Wide VW = Vw.transpose() * W;
        out.diagonal.resize(n);
        for (int i = 0; i < n; ++i)
            out.diagonal[i] = static_cast<double>(static_cast<long double>(diagonal[i]) - 2.0L * Vw.row(i).dot(W.row(i)) +
                                                  (Vw.row(i) * VW * Vw.row(i).transpose())(0, 0));
        out.log_det = -2.0 * std::log(std::fabs(Vd.bottomRows(order).determinant()));
        return out;
    }
    const double g = mean_diagonal(R) > 0 ? mean_diagonal(R) : 1.0;
    double log_det_at = 0.0;  // log |E' V|
    const std::vector<int> pins = rank > 0 ? choose_nodes(V, Eigen::VectorXd::Ones(n), &log_det_at) : std::vector<int>{};
    Triplets t;
    for (Eigen::Index k = 0; k < R.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(R, k); it; ++it) t.emplace_back(it.row(), it.col(), it.value());
    for (int i = 0; i < n; ++i) t.emplace_back(i, i, 0.0);
    for (int node : pins) t.emplace_back(node, node, g);
    const SparseMatrix lower = lower_of(from_triplets(n, n, t));
    PatternCholesky chol(lower);
    if (!chol.factorize(lower)) throw InferenceError(where + ": the structure matrix is not positive semi-definite");
    chol.compute_selected_inverse();
    Eigen::VectorXd diagonal(n);
    for (int i = 0; i < n; ++i) diagonal[i] = chol.inverse_diagonal(i);
    out.log_det = chol.log_determinant() - double(rank) * std::log(g) - 2.0 * log_det_at;
    if (rank == 0) {
        out.diagonal = diagonal;
    } else if (disjoint_columns(V)) {
        // M couples no two of them (a graph's components): one solve gives every column of M^-1 V
        // on its own rows.
        Eigen::VectorXd sum = Eigen::VectorXd::Zero(n);
        for (Eigen::Index j = 0; j < rank; ++j)
            for (SparseMatrix::InnerIterator it(V, j); it; ++it) sum[it.row()] += it.value();
        const Eigen::VectorXd w = chol.solve(sum);
        Eigen::VectorXd along = Eigen::VectorXd::Zero(rank);  // v' M^-1 v per column
        for (Eigen::Index j = 0; j < rank; ++j)
            for (SparseMatrix::InnerIterator it(V, j); it; ++it) along[j] += it.value() * w[it.row()];
        out.diagonal = diagonal;
        for (Eigen::Index j = 0; j < rank; ++j)
            for (SparseMatrix::InnerIterator it(V, j); it; ++it)
                out.diagonal[it.row()] += -2.0 * it.value() * w[it.row()] + it.value() * it.value() * along[j];
    } else {
        const Eigen::MatrixXd Vd(V);
        out.diagonal = projected_diagonal(diagonal, Vd, chol.solve(Vd));
    }
    return out;
}

// An orthonormal basis of the span of a generic structure's extra constraints (one replicate),
// when there are `rank` of them and R vanishes on them, so that they span its null space; no
// columns otherwise.
SparseMatrix generic_null(const SparseMatrix& R, int rank, const SparseMatrix& rows) {
    const Eigen::Index n = R.rows();
    if (rank == 0 || rows.cols() != rank) return SparseMatrix(n, 0);
    const Eigen::MatrixXd B(rows);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(B);
    const Eigen::MatrixXd Q = qr.householderQ() * Eigen::MatrixXd::Identity(n, rank);
    const Eigen::VectorXd r = qr.matrixQR().diagonal().head(rank).cwiseAbs();
    const double size = std::max(mean_diagonal(R), 1e-300);
    if (!(r.minCoeff() > 1e-10 * r.maxCoeff()) || !(Eigen::MatrixXd(R * Q).norm() <= 1e-10 * size * std::sqrt(double(n))))
        return SparseMatrix(n, 0);
    return Q.sparseView(0.0, 0.0);
}

// The terms of the normalising constant that the rows C repeated in every replicate (the
// columns of `rows`) give: log |G| and log |C C'| of one replicate, G = C M^-1 C' for M the
// structure with its raised diagonal (`lower`, factorised in `chol`), and e_r' G^-1 e_r summed
// over the replicates (e holds reps times k values). Rows that meet different connected
// components of M are independent: G and C C' are block diagonal over the groups of rows that
// the components link, and each group is solved on its own nodes, so that a graph of many
// components costs what its replicates would. Empty when the rows are linearly dependent.
struct RowTerms {
    double logdet_g = 0, logdet_cc = 0, e_quad = 0;
};

std::optional<RowTerms> row_terms(const SparseMatrix& lower, const PatternCholesky& chol, const SparseMatrix& rows,
                                  const Eigen::VectorXd& e, int reps) {
    const Eigen::Index n = lower.rows(), k1 = rows.cols();
    RowTerms out;
    auto add = [&](const Eigen::MatrixXd& C, const Eigen::MatrixXd& V, const std::vector<Eigen::Index>& which) {
        const Eigen::LDLT<Eigen::MatrixXd> G(C * V);
        const Eigen::LDLT<Eigen::MatrixXd> CC(C * C.transpose());
        if (G.info() != Eigen::Success || !(G.vectorD().array() > 0).all() || !(CC.vectorD().array() > 0).all())
            return false;
        out.logdet_g += G.vectorD().array().log().sum();
        out.logdet_cc += CC.vectorD().array().log().sum();
        Eigen::VectorXd er(static_cast<Eigen::Index>(which.size()));
        for (int r = 0; r < reps; ++r) {
            for (std::size_t a = 0; a < which.size(); ++a) er[static_cast<Eigen::Index>(a)] = e[Eigen::Index(r) * k1 + which[a]];
            out.e_quad += er.dot(G.solve(er));
        }
        return true;
    };
    // The groups: components linked by a row (union-find over components).
    const Components comps = connected_components(lower);
    std::vector<int> parent(static_cast<std::size_t>(comps.count));
    for (int c = 0; c < comps.count; ++c) parent[static_cast<std::size_t>(c)] = c;
    auto root = [&](int c) {
        while (parent[static_cast<std::size_t>(c)] != c)
            c = parent[static_cast<std::size_t>(c)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(c)])];
        return c;
    };
    for (Eigen::Index a = 0; a < k1; ++a) {
        SparseMatrix::InnerIterator it(rows, a);
        if (!it) return std::nullopt;  // a row of zeros
        const int first = root(comps.of_node[static_cast<std::size_t>(it.row())]);
        for (++it; it; ++it) parent[static_cast<std::size_t>(root(comps.of_node[static_cast<std::size_t>(it.row())]))] = first;
    }
    std::vector<int> group_of(static_cast<std::size_t>(comps.count), -1);
    std::vector<std::vector<Eigen::Index>> group_rows, group_nodes;
    auto group = [&](Eigen::Index node) {
        int& g = group_of[static_cast<std::size_t>(root(comps.of_node[static_cast<std::size_t>(node)]))];
        if (g < 0) {
            g = static_cast<int>(group_rows.size());
            group_rows.emplace_back();
            group_nodes.emplace_back();
        }
        return static_cast<std::size_t>(g);
    };
    for (Eigen::Index a = 0; a < k1; ++a) group_rows[group(SparseMatrix::InnerIterator(rows, a).row())].push_back(a);
    if (group_rows.size() == 1) {  // one system over the whole structure: a walk, a connected graph
        const Eigen::MatrixXd C = Eigen::MatrixXd(rows).transpose();
        if (!add(C, chol.solve(Eigen::MatrixXd(C.transpose())), group_rows[0])) return std::nullopt;
        return out;
    }
    for (Eigen::Index i = 0; i < n; ++i)
        if (group_of[static_cast<std::size_t>(root(comps.of_node[static_cast<std::size_t>(i)]))] >= 0) group_nodes[group(i)].push_back(i);
    std::vector<Eigen::Index> local(static_cast<std::size_t>(n), -1);
    for (std::size_t g = 0; g < group_rows.size(); ++g) {
        const std::vector<Eigen::Index>& nodes = group_nodes[g];
        const auto size = static_cast<Eigen::Index>(nodes.size());
        for (Eigen::Index i = 0; i < size; ++i) local[static_cast<std::size_t>(nodes[static_cast<std::size_t>(i)])] = i;
        Triplets t;
        for (Eigen::Index j : nodes)
            for (SparseMatrix::InnerIterator it(lower, j); it; ++it)
                t.emplace_back(local[static_cast<std::size_t>(it.row())], local[static_cast<std::size_t>(j)], it.value());
        const SparseMatrix part = from_triplets(size, size, t);
        PatternCholesky factor(part);
        if (!factor.factorize(part)) return std::nullopt;
        Eigen::MatrixXd C = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(group_rows[g].size()), size);
        for (std::size_t a = 0; a < group_rows[g].size(); ++a)
            for (SparseMatrix::InnerIterator it(rows, group_rows[g][a]); it; ++it)
                C(static_cast<Eigen::Index>(a), local[static_cast<std::size_t>(it.row())]) = it.value();
        if (!add(C, factor.solve(Eigen::MatrixXd(C.transpose())), group_rows[g])) return std::nullopt;
    }
    return out;
}

// See BlockPrior::Intrinsic. `null` is BlockPrior::null, `rows` the constraint rows of every
// replicate, `R` the structure without its raised diagonal; `reps` the replicates.
std::optional<BlockPrior::Intrinsic> intrinsic_prior(const SparseMatrix& R, const SparseMatrix& null,
                                                     const SparseMatrix& rows, int reps, const PseudoInverse& pseudo) {
    const Eigen::Index n = null.rows(), rank = null.cols();
    if (rank == 0) return std::nullopt;
    const bool disjoint = disjoint_columns(null);
    if (!disjoint && rank > kMaxDenseNull) return std::nullopt;
    BlockPrior::Intrinsic out;
    // The free directions: those of the null space that no row constrains (every row must lie
    // in the null space), and the constrained ones, an orthonormal basis of the rest. With
    // disjoint columns (a graph's components) a row that meets one column constrains that one;
    // otherwise they come from the kernel of C V.
    out.free = null;
    out.separate = disjoint;
    SparseMatrix constrained(n, 0);
    if (rows.cols() > 0) {
        // Sparse throughout: a graph's components give as many rows and columns as components.
        const SparseMatrix C = rows.transpose();
        const SparseMatrix CV = C * null;
        if (!(SparseMatrix(C - CV * SparseMatrix(null.transpose())).norm() <= 1e-10 * C.norm())) return std::nullopt;  // a row outside it
        double largest = 0.0;
        for (Eigen::Index k = 0; k < CV.nonZeros(); ++k) largest = std::max(largest, std::fabs(CV.valuePtr()[k]));
        const double tolerance = 1e-10 * largest;
        std::vector<int> hits(static_cast<std::size_t>(rank), 0), per_row(static_cast<std::size_t>(CV.rows()), 0);
        for (Eigen::Index j = 0; j < rank; ++j)
            for (SparseMatrix::InnerIterator it(CV, j); it; ++it)
                if (std::fabs(it.value()) > tolerance) {
                    ++hits[static_cast<std::size_t>(j)];
                    ++per_row[static_cast<std::size_t>(it.row())];
                }
        if (disjoint && std::all_of(per_row.begin(), per_row.end(), [](int k) { return k == 1; })) {
            Triplets tf, tc;
            Eigen::Index nf = 0, nc = 0;
            for (Eigen::Index j = 0; j < rank; ++j) {
                const bool hit = hits[static_cast<std::size_t>(j)] > 0;
                for (SparseMatrix::InnerIterator it(null, j); it; ++it) (hit ? tc : tf).emplace_back(it.row(), hit ? nc : nf, it.value());
                ++(hit ? nc : nf);
            }
            out.free = from_triplets(n, nf, tf);
            constrained = from_triplets(n, nc, tc);
        } else {
            if (rank > kMaxDenseNull) return std::nullopt;
            out.separate = false;
            const Eigen::JacobiSVD<Eigen::MatrixXd> svd(Eigen::MatrixXd(C) * null, Eigen::ComputeFullV);
            const Eigen::VectorXd sv = svd.singularValues();
            Eigen::Index used = 0;
            while (used < sv.size() && sv[used] > 1e-10 * sv[0]) ++used;
            out.free = (null * svd.matrixV().rightCols(rank - used)).sparseView(0.0, 0.0);
            constrained = (null * svd.matrixV().leftCols(used)).sparseView(0.0, 0.0);
        }
    }
    const double size = mean_diagonal(R);
    if (!(size > 0)) return std::nullopt;
    // A pin's precision is that of its node under R on its range, which keeps the pinned
    // precision as well conditioned as R there.
    const Eigen::VectorXd& var = pseudo.diagonal;
    auto precision_at = [&](int node) { return var[node] > 0 && std::isfinite(var[node]) ? 1.0 / var[node] : size; };

    // The pins of the fit: one node per constrained direction of the null space, where those
    // directions are large against the free ones, so that the null-space directions the pins
    // leave (those that vanish there) are close to the free ones.
    const Eigen::Index free = out.free.cols();
    if (free < rank) {
        Eigen::VectorXd along_free = Eigen::VectorXd::Zero(n);  // of each node's row of the free directions
        for (Eigen::Index k = 0; k < out.free.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(out.free, k); it; ++it) along_free[it.row()] += it.value() * it.value();
        const Eigen::VectorXd weight = (1.0 + std::sqrt(double(n)) * along_free.array().sqrt()).inverse().matrix();
        double ignored = 0.0;
        out.pinned = choose_nodes(constrained, weight, &ignored);
        for (int node : out.pinned) out.pin.push_back(precision_at(node));
        // The null-space directions that vanish at the pins: the free ones less their
        // constrained part that takes the pins' values off (the free ones themselves where they
        // vanish there already, as a graph's isolated nodes do at the other components' pins,
        // found without dense matrices of pins by free directions).
        const Eigen::Index pins = rank - free;
        std::vector<int> pin_at(static_cast<std::size_t>(n), -1);
        for (Eigen::Index a = 0; a < pins; ++a) pin_at[static_cast<std::size_t>(out.pinned[static_cast<std::size_t>(a)])] = static_cast<int>(a);
        bool meets = false;
        for (Eigen::Index j = 0; j < free && !meets; ++j)
            for (SparseMatrix::InnerIterator it(out.free, j); it; ++it)
                if (it.value() != 0 && pin_at[static_cast<std::size_t>(it.row())] >= 0) meets = true;
        out.unpinned = out.free;
        if (meets) {  // a walk's null space: at most kMaxDenseNull directions
            out.separate = false;
            Eigen::MatrixXd at_c(pins, pins), at_f(pins, free);
            for (Eigen::Index a = 0; a < pins; ++a) {
                const int node = out.pinned[static_cast<std::size_t>(a)];
                for (Eigen::Index j = 0; j < pins; ++j) at_c(a, j) = constrained.coeff(node, j);
                for (Eigen::Index j = 0; j < free; ++j) at_f(a, j) = out.free.coeff(node, j);
            }
            out.unpinned = (Eigen::MatrixXd(out.free) - constrained * at_c.fullPivLu().solve(at_f)).sparseView(0.0, 0.0);
        }
    } else {
        out.unpinned = out.free;
    }
    // Where the free directions are pinned when the likelihood does not identify them: one node
    // each where the directions the other pins leave are far from singular.
    if (free > 0) {
        double ignored = 0.0;
        out.free_pinned = choose_nodes(out.unpinned, Eigen::VectorXd::Ones(n), &ignored);
        for (int node : out.free_pinned) out.free_pin.push_back(precision_at(node));
    }

    const double logdet = pseudo.log_det;
    if (!std::isfinite(logdet)) return std::nullopt;
    out.constant = reps * (-0.5 * double(n - rank) * numeric::kLog2Pi + 0.5 * logdet);
    out.power = 0.5 * double(reps) * double(n - rank);
    return out;
}

}  // namespace

Components connected_components(const SparseMatrix& adjacency) {
    const Eigen::Index n = adjacency.rows();
    std::vector<std::vector<int>> nb(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < adjacency.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(adjacency, k); it; ++it)
            if (it.row() != it.col() && it.value() != 0) {
                nb[static_cast<std::size_t>(it.row())].push_back(static_cast<int>(it.col()));
                nb[static_cast<std::size_t>(it.col())].push_back(static_cast<int>(it.row()));
            }
    Components c;
    c.of_node.assign(static_cast<std::size_t>(n), -1);
    std::deque<int> queue;
    for (Eigen::Index s = 0; s < n; ++s) {
        if (c.of_node[static_cast<std::size_t>(s)] >= 0) continue;
        c.of_node[static_cast<std::size_t>(s)] = c.count;
        queue.push_back(static_cast<int>(s));
        while (!queue.empty()) {
            const int v = queue.front();
            queue.pop_front();
            for (int w : nb[static_cast<std::size_t>(v)])
                if (c.of_node[static_cast<std::size_t>(w)] < 0) {
                    c.of_node[static_cast<std::size_t>(w)] = c.count;
                    queue.push_back(w);
                }
        }
        ++c.count;
    }
    return c;
}

SparseMatrix null_space_basis(const RandomBlock& block) {
    const int n = block.n;
    if (block.model == BlockModel::Besag) {
        const Components comps = connected_components(block.graph);
        std::vector<int> size(static_cast<std::size_t>(comps.count), 0);
        for (int c : comps.of_node) ++size[static_cast<std::size_t>(c)];
        std::vector<int> column(static_cast<std::size_t>(comps.count), -1);
        int columns = 0;
        for (int c = 0; c < comps.count; ++c)
            if (size[static_cast<std::size_t>(c)] >= 2) column[static_cast<std::size_t>(c)] = columns++;
        Triplets t;
        for (int i = 0; i < n; ++i) {
            const int j = column[static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)])];
            if (j >= 0) t.emplace_back(i, j, 1.0);
        }
        return from_triplets(n, columns, t);
    }
    Eigen::MatrixXd basis(n, 0);
    if (block.model == BlockModel::Rw1 || block.model == BlockModel::Rw2) {
        basis.resize(n, block.model == BlockModel::Rw2 && !block.cyclic ? 2 : 1);
        basis.col(0).setOnes();
        if (basis.cols() == 2) basis.col(1) = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
    } else if (block.model == BlockModel::Generic && block.extra.A.cols() == n) {
        basis = block.extra.A.transpose();
    }
    return basis.sparseView(0.0, 0.0);
}

double typical_variance(const RandomBlock& block, const BlockPrior& prior) {
    auto median = [](std::vector<double> v) {
        v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !(x > 0) || !std::isfinite(x); }), v.end());
        if (v.empty()) return 1.0;
        const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), middle, v.end());
        return *middle;
    };
    if (prior.variance.size() > 0) return median({prior.variance.data(), prior.variance.data() + prior.variance.size()});
    const Eigen::MatrixXd B = Eigen::MatrixXd(null_space_basis(block)).transpose();
    // Without the raised diagonal (an intrinsic prior as the fit uses it) R is singular: the
    // default one is put back, which the constraints on the null space make all but immaterial.
    const SparseMatrix R = prior.jitter == 0 && prior.rank_deficiency > 0 ? with_diagonal(prior.R, 1e-9 * mean_diagonal(prior.R))
                                                                         : prior.R;
    Eigen::VectorXd var;
    try {
        var = constrained_variances(R, B, "");
    } catch (const InferenceError&) {
        return 1.0;
    }
    return median({var.data(), var.data() + var.size()});
}

SparseMatrix structure_matrix(const RandomBlock& block, int* rank_deficiency) {
    const int n = block.n;
    switch (block.model) {
    case BlockModel::Iid: {
        *rank_deficiency = 0;
        SparseMatrix eye(n, n);
        eye.setIdentity();
        return eye;
    }
    case BlockModel::Rw1:
        *rank_deficiency = 1;
        return random_walk(n, 1, block.cyclic);
    case BlockModel::Rw2:
        *rank_deficiency = block.cyclic ? 1 : 2;
        return random_walk(n, 2, block.cyclic);
    case BlockModel::Besag: {
        Triplets t;
        std::vector<double> degree(static_cast<std::size_t>(n), 0.0);
        for (Eigen::Index k = 0; k < block.graph.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(block.graph, k); it; ++it)
                if (it.row() != it.col() && it.value() != 0) {
                    t.emplace_back(it.row(), it.col(), -1.0);
                    degree[static_cast<std::size_t>(it.row())] += 1.0;
                }
        for (int i = 0; i < n; ++i) t.emplace_back(i, i, degree[static_cast<std::size_t>(i)]);
        *rank_deficiency = connected_components(block.graph).count;
        return from_triplets(n, n, t);
    }
    case BlockModel::Generic:
        *rank_deficiency = block.rank_deficiency;
        return block.structure;
    }
    return {};
}

BlockPrior build_block_prior(const RandomBlock& block, const std::string& where) {
    BlockPrior prior;
    const int n = block.n;
    prior.n = n;
    prior.replicates = block.replicates;
    int rank = 0;
    SparseMatrix R = structure_matrix(block, &rank);

    // Sum-to-zero rows of the model itself, and the basis of the null space used for scaling.
    const bool own_constraints = block.sum_to_zero.value_or(true);
    const SparseMatrix null_basis = null_space_basis(block);
    SparseMatrix model_rows(n, 0);  // one column per row
    if (own_constraints) {
        if (block.model == BlockModel::Besag) model_rows = null_basis;
        else if (block.model == BlockModel::Rw1 || block.model == BlockModel::Rw2) model_rows = null_basis.leftCols(1);
    }
    Components comps;
    std::vector<int> comp_size;
    if (block.model == BlockModel::Besag) {
        comps = connected_components(block.graph);
        comp_size.assign(static_cast<std::size_t>(comps.count), 0);
        for (int c : comps.of_node) ++comp_size[static_cast<std::size_t>(c)];
    }

    if (block.model == BlockModel::Besag && !block.scale_model && comps.count == n && n > 0)
        throw InferenceError(where + ": the graph of a besag model has no edges, so that no node has a neighbour and the "
                                     "model gives their values no prior; give the graph its edges, or use model iid");

    // Isolated nodes of a scaled besag graph get unit precision; every larger component is
    // scaled on its own.
    if (block.scale_model && block.model == BlockModel::Besag) {
        Triplets t;
        for (Eigen::Index k = 0; k < R.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(R, k); it; ++it) t.emplace_back(it.row(), it.col(), it.value());
        for (int i = 0; i < n; ++i)
            if (comp_size[static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)])] == 1) {
                t.emplace_back(i, i, 1.0);
                --rank;
            }
        R = from_triplets(n, n, t);
    }
    if (block.scale_model && block.model == BlockModel::Generic && rank > 0 && null_basis.cols() < rank)
        throw InferenceError(where + ": scale_model needs extra constraints that span the null space of the structure");

    // The pseudo-inverse of R where its null space is known: that of a walk or a graph, or for a
    // generic structure the span of its extra constraints when R vanishes on them; none needed
    // for a regular R.
    const SparseMatrix V = block.model == BlockModel::Generic ? generic_null(R, rank, null_basis) : null_directions(block, R, rank);
    std::optional<PseudoInverse> pseudo;
    if (block.model != BlockModel::Iid && V.cols() == rank)
        pseudo = pseudo_inverse(block, R, V, where);

    if (block.scale_model && block.model != BlockModel::Iid) {
        Eigen::VectorXd var;
        if (pseudo) {
            var = pseudo->diagonal;
        } else {  // a generic structure whose constraints are not its null space
            const Eigen::MatrixXd B = Eigen::MatrixXd(null_basis).transpose();
            const double eps = rank > 0 ? 1e-9 * mean_diagonal(R) : 0.0;
            var = constrained_variances(with_diagonal(R, eps), B, where);
        }
        // The factor of each node (per component for besag, whose isolated nodes keep 1).
        Eigen::VectorXd factor = Eigen::VectorXd::Ones(n);
        if (block.model == BlockModel::Besag) {
            std::vector<double> logsum(static_cast<std::size_t>(comps.count), 0.0);
            for (int i = 0; i < n; ++i) logsum[static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)])] += std::log(var[i]);
            for (int i = 0; i < n; ++i) {
                const auto c = static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)]);
                if (comp_size[c] >= 2) factor[i] = std::exp(logsum[c] / comp_size[c]);
            }
            for (int i = 0; i < n; ++i)
                if (comp_size[static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)])] >= 2) {
                    prior.scale = factor[i];
                    break;
                }
        } else {
            prior.scale = std::exp(var.array().log().mean());
            factor.setConstant(prior.scale);
        }
        prior.structure = R;
        prior.root_scale = factor.cwiseSqrt();
        for (Eigen::Index k = 0; k < R.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(R, k); it; ++it) it.valueRef() *= factor[it.row()];
        if (pseudo) {
            // R scaled by a factor per component: its pseudo-inverse by the inverse factor, and
            // log |R|_+ by the log factor once per dimension of the component's range.
            pseudo->diagonal = pseudo->diagonal.cwiseQuotient(factor);
            pseudo->log_det += factor.array().log().sum();
            for (Eigen::Index j = 0; j < V.cols(); ++j) {
                const Eigen::Index node = SparseMatrix::InnerIterator(V, j).row();
                pseudo->log_det -= std::log(factor[node]);
            }
        }
    }
    prior.rank_deficiency = rank;
    if (prior.structure.size() == 0) prior.structure = R;
    if (block.model == BlockModel::Rw1 || block.model == BlockModel::Rw2) {
        const auto rows = walk_differences(n, block.model == BlockModel::Rw1 ? 1 : 2, block.cyclic);
        Triplets t;
        for (std::size_t a = 0; a < rows.size(); ++a)
            for (const auto& [column, coefficient] : rows[a]) t.emplace_back(static_cast<Eigen::Index>(a), column, coefficient);
        prior.root = from_triplets(static_cast<Eigen::Index>(rows.size()), n, t);
    }

    const bool user_diagonal = !std::isnan(block.diagonal) && block.diagonal > 0;
    prior.jitter = user_diagonal ? block.diagonal : (rank > 0 ? 1e-9 * mean_diagonal(R) : 0.0);
    prior.R = with_diagonal(R, prior.jitter);

    // Constraints: rows repeated in every replicate, then rows over the whole block.
    const int reps = block.replicates;
    const Eigen::Index N = Eigen::Index(n) * reps;
    SparseMatrix per_rep = model_rows;  // one column per row
    std::vector<double> per_rep_e(static_cast<std::size_t>(model_rows.cols()), 0.0);
    Eigen::MatrixXd whole(0, N);
    Eigen::VectorXd whole_e(0);
    const Constraints& extra = block.extra;
    if (extra.A.rows() > 0) {
        const Eigen::VectorXd ee = extra.e.size() ? extra.e : Eigen::VectorXd::Zero(extra.A.rows());
        if (extra.A.cols() == n) {
            Triplets t;
            for (Eigen::Index j = 0; j < model_rows.outerSize(); ++j)
                for (SparseMatrix::InnerIterator it(model_rows, j); it; ++it) t.emplace_back(it.row(), j, it.value());
            for (Eigen::Index a = 0; a < extra.A.rows(); ++a) {
                for (int i = 0; i < n; ++i)
                    if (extra.A(a, i) != 0) t.emplace_back(i, model_rows.cols() + a, extra.A(a, i));
                per_rep_e.push_back(ee[a]);
            }
            per_rep = from_triplets(n, model_rows.cols() + extra.A.rows(), t);
        } else {
            whole = extra.A;
            whole_e = ee;
        }
    }
    const Eigen::Index k1 = per_rep.cols();
    const Eigen::Index k2 = whole.rows();
    const Eigen::Index k = k1 * reps + k2;
    Triplets ct;
    ct.reserve(static_cast<std::size_t>(per_rep.nonZeros() * reps));
    prior.e.resize(k);
    for (int r = 0; r < reps; ++r)
        for (Eigen::Index a = 0; a < k1; ++a) {
            const Eigen::Index row = r * k1 + a;
            for (SparseMatrix::InnerIterator it(per_rep, a); it; ++it)
                if (it.value() != 0) ct.emplace_back(row, Eigen::Index(r) * n + it.row(), it.value());
            prior.e[row] = per_rep_e[static_cast<std::size_t>(a)];
        }
    for (Eigen::Index a = 0; a < k2; ++a) {
        for (Eigen::Index j = 0; j < N; ++j)
            if (whole(a, j) != 0) ct.emplace_back(k1 * reps + a, j, whole(a, j));
        prior.e[k1 * reps + a] = whole_e[a];
    }
    prior.C = from_triplets(k, N, ct);
    prior.rows_per_replicate = static_cast<int>(k1);

    // Normalising terms.
    const SparseMatrix lower = lower_of(prior.R);
    PatternCholesky chol(lower);
    if (!chol.factorize(lower))
        throw InferenceError(where + ": the structure matrix with its raised diagonal is not positive definite");
    const double logdet_r = chol.log_determinant();
    double logdet_g = 0.0, logdet_cc = 0.0;
    if (k > 0) {
        if (k2 == 0) {
            const std::optional<RowTerms> terms = row_terms(lower, chol, per_rep, prior.e, reps);
            if (!terms) throw InferenceError(where + ": the constraints are linearly dependent");
            logdet_g = reps * terms->logdet_g;
            logdet_cc = reps * terms->logdet_cc;
            prior.e_quad = terms->e_quad;
        } else {
            const Eigen::MatrixXd Cd(prior.C);
            Eigen::MatrixXd V(N, k);
            for (Eigen::Index a = 0; a < k; ++a)
                for (int r = 0; r < reps; ++r) {
                    const Eigen::VectorXd slice = Cd.row(a).segment(Eigen::Index(r) * n, n).transpose();
                    V.col(a).segment(Eigen::Index(r) * n, n) = slice.isZero(0) ? Eigen::VectorXd::Zero(n) : chol.solve(slice);
                }
            const Eigen::LDLT<Eigen::MatrixXd> G(Cd * V);
            const Eigen::LDLT<Eigen::MatrixXd> CC(Cd * Cd.transpose());
            if (G.info() != Eigen::Success || !(G.vectorD().array() > 0).all() || !(CC.vectorD().array() > 0).all())
                throw InferenceError(where + ": the constraints are linearly dependent");
            logdet_g = G.vectorD().array().log().sum();
            logdet_cc = CC.vectorD().array().log().sum();
            prior.e_quad = prior.e.dot(G.solve(prior.e));
        }
    }
    prior.logdet_cc = logdet_cc;
    if (block.model != BlockModel::Generic) prior.null = V;
    else prior.null = SparseMatrix(n, 0);
    if (pseudo) prior.variance = pseudo->diagonal;
    // For the intrinsic models a `diagonal` is the raised diagonal that factorising them needs
    // (the driver writes one whenever a constraint is in force); where their null space is
    // treated exactly they need none, and it is kept only for the fits that fall back on it.
    // A generic structure whose extra constraints span its null space (V) has the same exact
    // prior without a diagonal of its own: the default raised diagonal would leave the posterior
    // precision singular to 1e-9 of R along the directions those constraints remove, and the
    // rounding of factorising it would then set the variances.
    const bool intrinsic_model =
        block.model == BlockModel::Rw1 || block.model == BlockModel::Rw2 || block.model == BlockModel::Besag;
    if ((!user_diagonal || intrinsic_model) && k2 == 0 && pseudo)
        prior.intrinsic = intrinsic_prior(R, block.model == BlockModel::Generic ? V : prior.null, per_rep, reps, *pseudo);
    // The rows of a separate null space (each a multiple of a component's indicator) lie in one
    // component each, and so do its pins and free directions.
    if (block.model == BlockModel::Besag && prior.intrinsic && prior.intrinsic->separate && comps.count > 1) {
        prior.part = comps.of_node;
        prior.parts = comps.count;
    }
    // The density of N(0, (tau (R + d I))^-1) conditioned on C x = e: a proper Gaussian, with the
    // power (N - k) / 2 of tau whatever the null space of R that d covers.
    prior.power = 0.5 * double(N - k);
    prior.constant = -0.5 * double(N - k) * numeric::kLog2Pi + 0.5 * (reps * logdet_r + logdet_g - logdet_cc);
    return prior;
}

}  // namespace velmor::inference
