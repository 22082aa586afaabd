// Sparse Cholesky factorisation of symmetric positive definite matrices that share one
// sparsity pattern, with the selected inverse (the entries of the inverse on the pattern of
// the factor).
#pragma once

#include "velmor/core/inference/model.hpp"

#include <Eigen/SparseCholesky>

#include <vector>

namespace velmor::inference {

// The entries of (L L')^-1 on the pattern of L, in the order of L's values (Takahashi's
// recursions). L is lower triangular, compressed by columns with sorted row indices, its diagonal
// first in each column, and has the pattern of a Cholesky factor: the rows below the diagonal of
// a column lie in the pattern of each other's columns.
std::vector<double> selected_inverse(const SparseMatrix& L);

class PatternCholesky {
public:
    // `lower` holds the lower triangle (diagonal included) of the pattern; the fill-reducing
    // ordering (approximate minimum degree) and the symbolic factorisation are done once here.
    explicit PatternCholesky(const SparseMatrix& lower);

    // Numeric factorisation of a matrix with the analysed pattern (lower triangle). False when
    // the matrix is not positive definite.
    bool factorize(const SparseMatrix& lower);

    double log_determinant() const;
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;
    Eigen::MatrixXd solve(const Eigen::MatrixXd& b) const;

    // Computes the inverse on the pattern of the factor (Takahashi's recursions). Needs a
    // successful factorize().
    void compute_selected_inverse();
    // Where the inverse entry (i, j) (original numbering) is kept, or -1 when it is outside the
    // pattern of the factor; every entry of the analysed pattern is inside.
    Eigen::Index inverse_position(Eigen::Index i, Eigen::Index j) const;
    double inverse_at(Eigen::Index position) const { return inverse_[static_cast<std::size_t>(position)]; }
    double inverse_diagonal(Eigen::Index i) const;

    Eigen::Index size() const { return n_; }

private:
    using Factor = Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
    Eigen::Index n_;
    Factor llt_;
    Eigen::VectorXi perm_;  // original index -> factor index
    std::vector<double> inverse_;
};

// LDL' factorisation of symmetric matrices that share one pattern, in the order in which they
// are given (no reordering: the caller orders a saddle-point matrix so that every pivot is a
// Schur complement far from 0), with the selected inverse.
class PatternLdlt {
public:
    // `lower` holds the lower triangle (diagonal included) of the pattern in the order of
    // elimination; the symbolic factorisation is done once here.
    explicit PatternLdlt(const SparseMatrix& lower);

    // Numeric factorisation of a matrix with the analysed pattern. False when a pivot is 0 or
    // not finite.
    bool factorize(const SparseMatrix& lower);

    double log_abs_determinant() const;  // sum of log |d_i|
    // The expected size of the rounding of log_abs_determinant(), to first order: each pivot
    // d_k is what is left of terms whose magnitudes add up to |A_kk| + sum_j L_kj^2 |d_j|, which
    // rounds log |d_k| by some eps times that over |d_k|, independently from pivot to pivot.
    // Near eps times the size where the pivots are of the size of the terms they come from;
    // large where they are what cancellation leaves of much larger ones (a matrix whose
    // conditioning exceeds what double precision resolves).
    double log_determinant_rounding() const;
    Eigen::VectorXd pivots() const { return ldlt_.vectorD(); }  // d
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;

    // The inverse on the pattern of the factor and the diagonal; needs a successful factorize().
    void compute_selected_inverse();
    // Where the inverse entry (i, j) is kept, or -1 when it is outside the pattern of the factor;
    // every entry of the analysed pattern is inside.
    Eigen::Index inverse_position(Eigen::Index i, Eigen::Index j) const;
    double inverse_at(Eigen::Index position) const { return inverse_[static_cast<std::size_t>(position)]; }

    Eigen::Index size() const { return n_; }

private:
    using Factor = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::NaturalOrdering<int>>;
    Eigen::Index n_;
    Factor ldlt_;
    std::vector<double> inverse_;  // the diagonal (n values), then the entries below it in L's order
};

}  // namespace velmor::inference
