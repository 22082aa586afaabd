// A Gaussian with a symmetric positive semi-definite precision Q (n x n) conditioned on the
// linear constraints A x = 0 (A of k rows): its marginal variances and the log-determinant of Q
// on the free subspace, without a jitter.
//
// With V an orthonormal basis of {x : A x = 0}, the constrained covariance is V (V'QV)^-1 V' and
// the log-determinant log|V'QV|. Both exist when no null direction of Q is left free by the rows
// (null(Q) and null(A) meet only at 0), V'QV is definite and the rows are independent on Q's free
// subspace.
//
// How: Q splits into the components of the graph of its non-zero off-diagonal entries.
// - A component whose off-diagonal entries are all non-positive is a graph of weights w_ij =
//   -q_ij. Where its rows sum to zero within rounding it is the Laplacian of its weights: its one
//   null direction is the constant, known exactly, and its diagonal is taken from the weights.
//   Rounding means a few ulps of the row in double precision. Where every row's sum is otherwise
//   non-negative, the component is the weights' Laplacian grounded by those sums (a ridge), which
//   is definite. Where some are negative, but all within what single precision leaves in a row
//   (terms x 2^-24 x the sum of its absolute values), it is a Laplacian kept in float32 (or
//   D - W summed in float32): the Laplacian of the weights it stores.
//   Both are factorised from the weights (detail::WeightsLdlt): every pivot is a sum of positive
//   numbers, so the results keep their relative accuracy whatever the range of the weights.
// - Any other component is decided at machine precision: eigenvalues within 4 eps (k + 1) |Q_c|
//   of zero (|.| the largest absolute row sum, k the most terms that a pivot of its LDL' factor
//   sums, at most n_c) are null directions, counted by the inertia of a shifted LDL'
//   factorisation. It is factorised in double-double (detail::WideFactor), since its free
//   subspace may be conditioned beyond what double precision resolves (a walk of n nodes: n^4).
// Every null direction gets a pin: M = Q + g E E' is definite, and with N the null directions,
// A1 = (A N)^-1 A on their span and P = I - N A1,
//
//     Cov(x | A1 x = 0) = P M^-1 P',
//     log|V1'QV1| = log|M| - sum log g - 2 log|det E'N| - log|A1 A1'|,
//
// exact identities (M differs from Q only along directions that P removes). Rows beyond the null
// directions (A2, A2 N = 0) condition that Gaussian further, by the usual formulas. A component
// that has no null direction gets a pin too where rows act on it (it may be nearly singular along
// what they remove), taken off exactly at the end by a rank-one downdate, whose definiteness is
// that of V'QV; so is a pin that meets a negative direction of Q instead of a null one: Q is then
// judged on the subspace that the rows leave, and refused only where it is not definite there.
// Nothing is added to Q, so no result depends on a tolerance but the decision of what is null.
//
// Components that no row couples are computed apart from each other: a graph with many
// components costs what its components cost. The rows are read as a sparse matrix: dense rows
// that each touch one component cost one pass over them.
#pragma once

#include "velmor/core/error.hpp"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::priors {

using SparseMatrix = Eigen::SparseMatrix<double>;  // column-major, both triangles
using Rows = Eigen::SparseMatrix<double, Eigen::RowMajor>;  // constraint rows, k x n

// Why the constrained Gaussian does not exist, with the facts a caller's message names: the
// component concerned (its nodes, in Q's numbering) and, for a null direction that the rows
// leave free, how many null directions it has and how many the rows leave.
class ConstrainedError : public Error {
public:
    enum class Reason {
        NotSemiDefinite,      // Q has a negative eigenvalue beyond rounding
        NullDirectionLeft,    // a null direction of Q satisfies every row
        DependentRows,        // the rows are dependent on the subspace that Q determines
        NotFinite,            // Q holds NaN or an infinity, at the entry (nodes[0], nodes[1])
        NegativeLeft,         // V'QV is not definite: a negative direction of Q satisfies every row
        NumericallySingular,  // the rows remove Q's null directions, but Q has eigenvalues within
                              // rounding of zero beyond them (null_directions counts those
                              // eigenvalues, `left` the ones the rows leave, which are not null)
    };
    ConstrainedError(Reason reason, std::vector<std::int64_t> nodes, std::size_t null_directions, std::size_t left,
                     std::size_t components = 1);
    Reason reason;
    std::vector<std::int64_t> nodes;  // of the (first) component concerned
    std::size_t components = 1;       // singular components that rows couple, when more than one
    std::size_t null_directions = 0;
    std::size_t left = 0;
};

// The error as one sentence: `argument` is the matrix argument as the caller named it, `caller_node`
// maps node numbers to the caller's (empty: the same), `rows` says what the constraint rows are
// ("its sum-to-zero row leaves", "the rows of constr leave") and `consequence` ends the sentence
// (where the quantities cannot be resolved, rather than not exist, the sentence says so itself).
std::string explain(const ConstrainedError& e, const std::string& argument,
                    const std::vector<std::int64_t>& caller_node, const std::string& rows,
                    const std::string& consequence);

struct ConstrainedGaussian {
    std::vector<double> variances;  // n values when asked for; NaN at left-out islands
    double log_det = 0.0;
    // The diagonal of the matrix that the results are for: Q's own, except on a Laplacian
    // component, where it is the sum of the component's weights in each row.
    std::vector<double> diagonal;
};

// Islands are nodes without any entry in their row and column. With `skip_islands` they stay out
// of everything (their columns of A are ignored, a row left without entries is dropped, their
// variances are NaN); otherwise each is a null direction that the rows must remove.
ConstrainedGaussian constrained_gaussian(const SparseMatrix& Q, const Rows& A, bool variances, bool skip_islands);
ConstrainedGaussian constrained_gaussian(const SparseMatrix& Q, const Eigen::MatrixXd& A, bool variances,
                                         bool skip_islands);

// log p(x_j | A x = e) of each column x_j of `samples` (n x m) for x ~ N(0, Q^-1), Q positive
// semi-definite, as a density on the affine subspace {A x = e} with its own Lebesgue measure:
//
//     -(n - k)/2 log(2 pi) + 1/2 log|V'QV| - 1/2 (x - mu)'Q(x - mu),
//
// V an orthonormal basis of {A x = 0} and mu the conditional mean, the point of {A x = e} where
// x'Qx is least (0 when e = 0). For a definite Q it is the familiar formula with G = A Q^-1 A'.
// It exists when the rows remove every null direction of Q, a node without entries (an island)
// being one; ConstrainedError otherwise. A sample off the subspace is an Error of kind Value. Q is
// the matrix that constrained_gaussian computes for: a Laplacian component's diagonal is taken
// from its weights, in the quadratic form too.
Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Rows& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples);
Eigen::VectorXd constrained_log_density(const SparseMatrix& Q, const Eigen::MatrixXd& A, const Eigen::VectorXd& e,
                                        const Eigen::MatrixXd& samples);

// One sum-to-zero row per component of two or more nodes of the graph of Q's non-zero
// off-diagonal entries, components ordered by their smallest node (k x n).
Rows component_rows(const SparseMatrix& Q);

// The rows of a dense matrix, exact zeros dropped.
Rows sparse_rows(const Eigen::MatrixXd& A);

// A sparse matrix from a dense row-major n x n buffer (exact zeros dropped).
SparseMatrix sparse_from_dense(const double* data, std::size_t n);

}  // namespace velmor::priors
