// Factorisations of one component of a precision matrix, for velmor::priors::constrained_gaussian:
// the positivity of its pivots, its log-determinant, solves and the diagonal of its inverse.
//
// WeightsLdlt factorises a grounded graph Laplacian G = L(w) + diag(g) from its weights: w > 0 on
// the edges, g >= 0 the weights to ground (a pin, or the excess of a diagonal over its edges).
// Eliminating node k turns its neighbours' edges into those of the Schur complement, which is
// again a grounded Laplacian:
//
//     pivot  d_k  = g_k + sum_i w_ik                 (its weights, not the diagonal less a sum)
//     edges  w_ij += w_ik w_jk / d_k                 (for neighbours i, j of k)
//     ground g_i  += w_ik g_k / d_k
//
// Every quantity is a sum of products of positive numbers, so each pivot carries a few ulps of
// relative rounding whatever the range of the weights: an edge of weight 1e-15 beside edges of
// weight 1 keeps its digits, where the diagonal 1 + 1 + 1e-15 would have rounded it away. The
// factor's multipliers are -w_ik / d_k <= 0, so solves with a non-negative right-hand side and the
// inverse itself (Takahashi's recursions; G^-1 is positive) are sums of positive terms too.
//
// WideLdlt factorises any other symmetric component in double-double (some 2^-104 of rounding):
// a walk of thousands of nodes has a free subspace whose condition (n^4) leaves double precision
// with a few digits at most.
//
// Both take the nodes in a fill-reducing order (approximate minimum degree) of their own; their
// results are in the component's numbering.
#pragma once

#include "../inference/wide.hpp"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <memory>
#include <vector>

namespace velmor::priors::detail {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Index = Eigen::Index;

// The order in which a symmetric pattern (both triangles, or either) is eliminated: order[k] is
// the node eliminated k-th.
std::vector<Index> fill_reducing_order(const SparseMatrix& pattern);

// The columns of the factor of a symmetric pattern eliminated in `order`: for each elimination
// step k, the later steps (increasing) at which it has an entry.
struct FactorPattern {
    std::vector<int> start;  // n + 1
    std::vector<int> row;    // steps
};
FactorPattern factor_pattern(const SparseMatrix& pattern, const std::vector<Index>& order);

class WeightsLdlt {
public:
    // `weights`: the edges' weights (the strictly lower triangle is read; entries > 0), n x n.
    // `ground`: n values >= 0.
    WeightsLdlt(const SparseMatrix& weights, const Eigen::VectorXd& ground);

    // The node of the first pivot that is not positive (a part without any ground), or -1.
    Index failed() const { return failed_; }
    double log_determinant() const;
    Eigen::MatrixXd solve(const Eigen::MatrixXd& b) const;
    Eigen::VectorXd inverse_diagonal() const;

private:
    std::vector<Index> order_, step_;  // step -> node, node -> step
    FactorPattern pattern_;
    std::vector<double> multiplier_;  // -L(i, k) >= 0, on the pattern
    std::vector<double> pivot_;
    Index failed_ = -1;
};

class WideFactor {
public:
    // `m`: symmetric, both triangles (the lower one is read).
    explicit WideFactor(const SparseMatrix& m);

    // The node of the first pivot that is not positive, or -1.
    Index failed() const { return failed_; }
    double log_determinant() const { return ldlt_->log_abs_determinant(); }
    Eigen::MatrixXd solve(const Eigen::MatrixXd& b) const;
    Eigen::VectorXd inverse_diagonal();

private:
    std::vector<Index> order_, step_;
    std::unique_ptr<velmor::inference::WideLdlt> ldlt_;
    Index failed_ = -1;
};

}  // namespace velmor::priors::detail
