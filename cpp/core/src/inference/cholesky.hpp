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
//
// Where the factor's pattern ends in a block that is nearly full (as in a model whose
// observations couple every node of several small components), that block is factorised as a
// dense matrix: the leading columns are eliminated sparsely, their update of the trailing block
// is one dense product and the trailing block's LDL' is blocked, without pivoting, in the same
// order. The pivots, solves, determinant and selected inverse are those of the sparse
// factorisation to rounding.
class PatternLdlt {
public:
    // `lower` holds the lower triangle (diagonal included) of the pattern in the order of
    // elimination; the symbolic factorisation, and the choice of the dense trailing block from
    // the factor's pattern (see dense_block_start), are done once here.
    explicit PatternLdlt(const SparseMatrix& lower);
    // The same with the dense trailing block starting at column `dense_from` (size(): none).
    PatternLdlt(const SparseMatrix& lower, Eigen::Index dense_from);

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
    const Eigen::VectorXd& pivots() const { return d_; }  // d
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;

    // The inverse on the pattern of the factor and the diagonal; needs a successful factorize().
    void compute_selected_inverse();
    // Where the inverse entry (i, j) is kept, or -1 when it is outside the pattern of the factor;
    // every entry of the analysed pattern is inside. Needs compute_selected_inverse().
    Eigen::Index inverse_position(Eigen::Index i, Eigen::Index j) const;
    double inverse_at(Eigen::Index position) const { return inverse_[static_cast<std::size_t>(position)]; }

    Eigen::Index size() const { return n_; }
    // The first column of the dense trailing block (size() where there is none).
    Eigen::Index dense_from() const { return split_; }

    // The first column of the trailing block that is worth factorising as a dense matrix, from
    // the pattern of the factor's strictly lower part (the rows of each column, increasing), or
    // the number of columns where none is; see cholesky.cpp.
    static Eigen::Index dense_block_start(const std::vector<std::vector<Eigen::Index>>& columns);

private:
    using Factor = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>>;
    // One entry of `lower`'s values and where it goes: the leading block's matrix, the border
    // (trailing row times leading column, column-major in border_) or the trailing block
    // (column-major in tail_).
    struct Destination {
        Eigen::Index source, target;
    };
    const SparseMatrix& factor_pattern() const { return split_ == n_ ? head_.matrixL().nestedExpression() : factor_; }
    void fill_factor();  // factor_ from the blocks

    Eigen::Index n_, split_;
    Factor head_;  // of the leading split_ columns (of the whole matrix where there is no dense block)
    SparseMatrix head_matrix_;  // the upper triangle of the leading block (the whole matrix without a dense block)
    std::vector<Destination> to_head_, to_border_, to_tail_;
    Eigen::MatrixXd border_;  // the multipliers of the trailing rows in the leading columns: L21
    // The leading columns update the trailing block kUpdateColumns at a time (wide enough for
    // the product to run at its speed), with a slice of L21 D1 in scaled_: no second copy of
    // the trailing rows' multipliers.
    static constexpr Eigen::Index kUpdateColumns = 256;
    Eigen::MatrixXd scaled_;
    Eigen::MatrixXd tail_;    // the trailing block, then its unit lower factor below the diagonal
    Eigen::VectorXd d_;
    // The factor with its dense part, compressed by columns (unit diagonal not stored), filled
    // for the selected inverse.
    SparseMatrix factor_;
    std::vector<double> inverse_;  // the diagonal (n values), then the entries below it in L's order
};

}  // namespace velmor::inference
