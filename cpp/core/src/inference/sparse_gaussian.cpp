// Thin public layer over PatternCholesky: the selected inverse with its pattern, constrained
// variances, model scaling and constrained Gaussian log densities.
#include "velmor/core/inference/sparse_gaussian.hpp"

#include "cholesky.hpp"
#include "numeric.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace velmor::inference {

namespace {

// The lower triangle of Q + jitter I, with every diagonal entry stored (the factor needs them).
SparseMatrix lower_with_diagonal(const SparseMatrix& Q, double jitter) {
    std::vector<Eigen::Triplet<double>> t;
    // Room for every stored entry of Q plus one appended diagonal per node, an upper bound because
    // entries above the diagonal are dropped.
    t.reserve(static_cast<std::size_t>(Q.nonZeros() + Q.rows()));
    for (Eigen::Index k = 0; k < Q.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(Q, k); it; ++it)
            if (it.row() >= it.col()) t.emplace_back(it.row(), it.col(), it.value());
    // setFromTriplets adds duplicates, so jitter is summed onto a stored diagonal (2 with jitter
    // 0.5 gives 2.5), and a diagonal that Q lacks becomes a stored entry even when jitter is 0.
    for (Eigen::Index i = 0; i < Q.rows(); ++i) t.emplace_back(i, i, jitter);
    SparseMatrix lower(Q.rows(), Q.cols());
    lower.setFromTriplets(t.begin(), t.end());
    lower.makeCompressed();
    return lower;
}

// An A without rows means no constraints and passes whatever its column count. Symmetry is not
// checked: the factorisation reads the lower triangle alone.
void check_shapes(const SparseMatrix& Q, const Eigen::MatrixXd& A) {
    if (Q.rows() != Q.cols()) throw InferenceError("the precision matrix is not square");
    if (A.rows() > 0 && A.cols() != Q.rows())
        throw InferenceError("the constraint matrix has " + std::to_string(A.cols()) + " columns, the precision matrix " +
                             std::to_string(Q.rows()) + " rows");
}

// Construction either leaves `chol` factorised or throws, so a holder can solve with it at once.
struct Factored {
    PatternCholesky chol;
    explicit Factored(const SparseMatrix& lower) : chol(lower) {
        if (!chol.factorize(lower)) throw InferenceError("the precision matrix is not positive definite");
    }
};

// The pieces of the constraint correction: M = L_G^-1 (S A')' (k x n) and log|G|, where
// S = Q^-1, G = A S A' = L_G L_G'; also G^-1 e through `solve`.
struct ConstraintTerms {
    Eigen::MatrixXd M;
    Eigen::LLT<Eigen::MatrixXd> G;
    double log_det_G = 0.0;
    ConstraintTerms(const PatternCholesky& chol, const Eigen::MatrixXd& A) {
        const Eigen::MatrixXd V = chol.solve(Eigen::MatrixXd(A.transpose()));
        G.compute(A * V);
        // The diagonal test backs up the status flag: a zero or NaN pivot fails it, and the
        // logarithm below needs positive values.
        if (G.info() != Eigen::Success || !(G.matrixLLT().diagonal().array() > 0).all())
            throw InferenceError("the constraints are linearly dependent");
        M = G.matrixL().solve(V.transpose());
        log_det_G = 2.0 * G.matrixLLT().diagonal().array().log().sum();
    }
};

}  // namespace

// Gives the entries of the constrained inverse on the pattern of the Cholesky factor, fill
// included, as triplets: each off-diagonal pair in both orders and each diagonal once. The pattern
// is rebuilt here column by column, because `chol` is asked only for the position of a given pair.
SelectedInverse selected_inverse(const SparseMatrix& Q, const Eigen::MatrixXd& A) {
    check_shapes(Q, A);
    const Eigen::Index n = Q.rows();
    SelectedInverse out;
    out.n = n;
    if (n == 0) return out;
    const SparseMatrix lower = lower_with_diagonal(Q, 0.0);
    Factored f(lower);
    PatternCholesky& chol = f.chol;
    chol.compute_selected_inverse();

    // The factor column of each node follows from where its diagonal is stored.
    std::vector<Eigen::Index> diag_pos(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) diag_pos[static_cast<std::size_t>(i)] = chol.inverse_position(i, i);
    std::vector<int> node_of_col(static_cast<std::size_t>(n));
    std::iota(node_of_col.begin(), node_of_col.end(), 0);
    // Sorting nodes by diagonal position recovers the elimination order. Positions 5, 0, 3 for
    // nodes 0, 1, 2 give node_of_col = 1, 2, 0 and, inverted, col_of_node = 2, 0, 1.
    std::sort(node_of_col.begin(), node_of_col.end(),
              [&](int a, int b) { return diag_pos[static_cast<std::size_t>(a)] < diag_pos[static_cast<std::size_t>(b)]; });
    std::vector<int> col_of_node(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) col_of_node[static_cast<std::size_t>(node_of_col[static_cast<std::size_t>(c)])] = c;

    // Row structure of the factor by the elimination tree: column c holds the rows of the
    // permuted lower pattern and of its children below c.
    std::vector<std::vector<int>> rows_of(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < lower.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(lower, k); it; ++it) {
            if (it.row() == it.col()) continue;
            const int a = col_of_node[static_cast<std::size_t>(it.row())];
            const int b = col_of_node[static_cast<std::size_t>(it.col())];
            // The permutation can swap which node of a pair comes first, so the smaller column
            // index owns the entry and the larger is its row.
            rows_of[static_cast<std::size_t>(std::min(a, b))].push_back(std::max(a, b));
        }
    Eigen::MatrixXd M;
    if (A.rows() > 0) M = ConstraintTerms(chol, A).M;
    auto push = [&](int i, int j, double v) {
        out.rows.push_back(i);
        out.cols.push_back(j);
        out.values.push_back(v);
    };
    // Columns must go in ascending order: a column passes rows only to a later one, so its own
    // list is complete when it is reached.
    for (int c = 0; c < n; ++c) {
        std::vector<int>& rows = rows_of[static_cast<std::size_t>(c)];
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        if (!rows.empty()) {
            // The first row below the diagonal is the parent in the elimination tree, and the
            // remaining rows become fill there. If column 0 has rows {1, 3}, column 1 receives 3,
            // even where Q has no entry for that pair. The parent's own index is left out, since
            // it would be its diagonal.
            auto& parent = rows_of[static_cast<std::size_t>(rows.front())];
            parent.insert(parent.end(), rows.begin() + 1, rows.end());
        }
        const int j = node_of_col[static_cast<std::size_t>(c)];
        for (int r : rows) {
            const int i = node_of_col[static_cast<std::size_t>(r)];
            const Eigen::Index pos = chol.inverse_position(i, j);
            // A negative position means that the pattern rebuilt here and the one in `chol`
            // disagree, an internal error rather than bad input.
            if (pos < 0) throw std::logic_error("selected_inverse: factor pattern mismatch");
            double v = chol.inverse_at(pos);
            if (A.rows() > 0) v -= M.col(i).dot(M.col(j));
            push(i, j, v);
            push(j, i, v);
        }
        double v = chol.inverse_diagonal(j);
        if (A.rows() > 0) v -= M.col(j).squaredNorm();
        push(j, j, v);
        // The parent already has its copy of these rows, so the list can be released to limit the
        // memory held during the loop.
        rows.clear();
        rows.shrink_to_fit();
    }
    return out;
}

// The diagonal of (Q + jitter I)^-1, less what the constraints remove. The jitter lets a singular
// Q be factorised, and it stays in the variances returned.
Eigen::VectorXd constrained_variances(const SparseMatrix& Q, const Eigen::MatrixXd& A, double jitter) {
    check_shapes(Q, A);
    const Eigen::Index n = Q.rows();
    Eigen::VectorXd var(n);
    if (n == 0) return var;
    Factored f(lower_with_diagonal(Q, jitter));
    f.chol.compute_selected_inverse();
    for (Eigen::Index i = 0; i < n; ++i) var[i] = f.chol.inverse_diagonal(i);
    if (A.rows() > 0) var -= ConstraintTerms(f.chol, A).M.colwise().squaredNorm().transpose();
    return var;
}

// Multiplies Q by the geometric mean of its constrained variances, so that the scaled model's
// variances have geometric mean 1. Variances 1 and 4 give factor 2, and become 0.5 and 2.
ScaledModel scale_model(const SparseMatrix& Q, const Eigen::MatrixXd& A, double eps) {
    ScaledModel out;
    // The copy is taken without jitter, which enters only through the variances.
    out.Q = Q;
    if (Q.rows() == 0) {
        check_shapes(Q, A);
        return out;
    }
    // Relative to the mean diagonal, so that rescaling Q does not change the relative size of the
    // jitter. The mean needs at least one node, hence the early return above.
    const double jitter = eps * Q.diagonal().mean();
    out.var = constrained_variances(Q, A, jitter);
    // Written as a negation so that NaN is rejected too; the logarithm below needs positive
    // values.
    if (!(out.var.array() > 0).all())
        throw InferenceError("a constrained marginal variance is not positive (the constraints fix a node)");
    out.factor = std::exp(out.var.array().log().mean());
    out.var /= out.factor;
    out.Q *= out.factor;
    return out;
}

// Uses log p(x | Ax = e) = log p(x) - log p(Ax = e) - 0.5 log|A A'|. Everything that does not
// depend on x is gathered in `base` once, so each sample costs only a constraint check and a
// quadratic form.
Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Eigen::MatrixXd& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples) {
    check_shapes(Q, A);
    const Eigen::Index n = Q.rows(), k = A.rows();
    if (samples.rows() != n)
        throw InferenceError("the sample has " + std::to_string(samples.rows()) + " rows, the precision matrix " +
                             std::to_string(n));
    if (e.size() != k) throw InferenceError("the constraint has " + std::to_string(k) + " rows and " +
                                            std::to_string(e.size()) + " right-hand sides");
    // With more rows than columns A A' is singular. This also ensures that k is 0 when n is 0,
    // where the factorisation is skipped.
    if (k > n) throw InferenceError("more constraints than nodes");
    const SparseMatrix lower = lower_with_diagonal(Q, 0.0);
    double base = -0.5 * double(n - k) * numeric::kLog2Pi;
    Eigen::VectorXd out(samples.cols());
    if (n > 0) {
        Factored f(lower);
        base += 0.5 * f.chol.log_determinant();
        if (k > 0) {
            const ConstraintTerms terms(f.chol, A);
            const Eigen::LLT<Eigen::MatrixXd> AA(A * A.transpose());
            if (AA.info() != Eigen::Success) throw InferenceError("the constraints are linearly dependent");
            // The sum of logs of the Cholesky diagonal is already half of log|A A'|, hence no
            // factor 0.5: for A = [1 1], A A' = 2 and the sum is log sqrt(2).
            base += 0.5 * terms.log_det_G + 0.5 * e.dot(terms.G.solve(e)) -
                    AA.matrixLLT().diagonal().array().log().sum();
        }
    }
    for (Eigen::Index j = 0; j < samples.cols(); ++j) {
        const Eigen::VectorXd x = samples.col(j);
        if (k > 0) {
            // The tolerance grows with the magnitudes that cancel in A x - e, so large samples are
            // not refused for rounding; the 1 keeps it positive when all are zero.
            const double scale = 1.0 + (A.cwiseAbs() * x.cwiseAbs()).maxCoeff() + e.cwiseAbs().maxCoeff();
            if (!((A * x - e).cwiseAbs().maxCoeff() <= 1e-8 * scale))
                throw InferenceError("sample " + std::to_string(j) + " does not satisfy the constraints");
        }
        double quad = 0.0;
        for (Eigen::Index c = 0; c < lower.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(lower, c); it; ++it)
                quad += (it.row() == it.col() ? 1.0 : 2.0) * it.value() * x[it.row()] * x[it.col()];
        out[j] = base - 0.5 * quad;
    }
    return out;
}

// Exact zeros are dropped, while NaN compares unequal to zero and is kept. In a 2 x 3 matrix,
// entry (0, 1) is data[1] by rows and data[2] by columns.
SparseMatrix sparse_from_dense(const double* data, Eigen::Index rows, Eigen::Index cols, bool row_major) {
    std::vector<Eigen::Triplet<double>> t;
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) {
            const double v = row_major ? data[i * cols + j] : data[j * rows + i];
            if (v != 0.0) t.emplace_back(i, j, v);
        }
    SparseMatrix m(rows, cols);
    m.setFromTriplets(t.begin(), t.end());
    m.makeCompressed();
    return m;
}

}  // namespace velmor::inference

#include "structure.hpp"

namespace velmor::inference {

// Builds one sum-to-zero row per connected component of at least two nodes. Component sizes 3, 1,
// 2 give row_of = 0, -1, 1 and a matrix of two rows. A single node gets no row, since that would
// fix it at zero and leave it no variance, which scale_model rejects.
Eigen::MatrixXd component_constraints(const SparseMatrix& Q) {
    const Components comps = connected_components(Q);
    std::vector<int> size(static_cast<std::size_t>(comps.count), 0);
    for (int c : comps.of_node) ++size[static_cast<std::size_t>(c)];
    std::vector<int> row_of(static_cast<std::size_t>(comps.count), -1);
    int k = 0;
    for (int c = 0; c < comps.count; ++c)
        if (size[static_cast<std::size_t>(c)] >= 2) row_of[static_cast<std::size_t>(c)] = k++;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(k, Q.rows());
    for (Eigen::Index i = 0; i < Q.rows(); ++i) {
        const int r = row_of[static_cast<std::size_t>(comps.of_node[static_cast<std::size_t>(i)])];
        if (r >= 0) A(r, i) = 1.0;
    }
    return A;
}

}  // namespace velmor::inference
