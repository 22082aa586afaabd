// Public entry points to the inference library's sparse Gaussian machinery: the selected
// inverse of a precision matrix (optionally under linear constraints), constrained marginal
// variances, the scaling of intrinsic models and the constrained Gaussian log density.
//
// A Gaussian x ~ N(0, Q^-1) conditioned on A x = e (A of k rows, full row rank) has
//
//     Cov(x | A x = e) = S - S A' G^-1 A S,   S = Q^-1,   G = A S A'
//
// and, on the (n - k)-dimensional affine subspace {A x = e} with its own Lebesgue measure,
//
//     log p(x | A x = e) = -(n - k)/2 log(2 pi) + 1/2 log|Q| - 1/2 x'Q x
//                          + 1/2 log|G| + 1/2 e'G^-1 e - 1/2 log|A A'|.
//
// All matrices are symmetric; only their lower triangles are read.
#pragma once

#include "velmor/core/inference/model.hpp"

#include <Eigen/Core>

#include <vector>

namespace velmor::inference {

// Q^-1 on the pattern of the Cholesky factor of Q (fill-reducing order), both triangles, in
// the original numbering; with constraints, the entries of Cov(x | A x = e) there instead.
struct SelectedInverse {
    Eigen::Index n = 0;
    std::vector<int> rows, cols;
    std::vector<double> values;
};

// Throws InferenceError when Q is not positive definite or the constraints are dependent.
SelectedInverse selected_inverse(const SparseMatrix& Q, const Eigen::MatrixXd& A);

// The diagonal of Cov(x | A x = 0) for x ~ N(0, (Q + jitter I)^-1).
Eigen::VectorXd constrained_variances(const SparseMatrix& Q, const Eigen::MatrixXd& A, double jitter);

// An intrinsic precision scaled so that the geometric mean of its constrained marginal
// variances is 1. The variances are those of Q + eps mean(diag Q) I under A x = 0; `Q` is
// factor * Q and `var` the variances of the scaled model (var / factor).
struct ScaledModel {
    SparseMatrix Q;
    Eigen::VectorXd var;
    double factor = 1.0;
};
ScaledModel scale_model(const SparseMatrix& Q, const Eigen::MatrixXd& A, double eps);

// log p(x_j | A x = e) of each column x_j of `samples` (n x m) under N(0, Q^-1), by the
// formula above; without constraints (k = 0) the plain Gaussian log density.
Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Eigen::MatrixXd& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples);

// A sparse matrix from a dense column-major or row-major buffer (exact zeros dropped).
SparseMatrix sparse_from_dense(const double* data, Eigen::Index rows, Eigen::Index cols, bool row_major);

}  // namespace velmor::inference

namespace velmor::inference {

// One sum-to-zero row per connected component of two or more nodes of the graph whose edges
// are the non-zero off-diagonal entries of Q: the null space of a graph Laplacian or of a
// first-order random walk.
Eigen::MatrixXd component_constraints(const SparseMatrix& Q);

}  // namespace velmor::inference
