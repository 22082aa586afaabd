// Dense graph matrices for spatial priors: the Laplacian of an adjacency matrix, the
// components reachable along the non-zero entries of each row, and the sum-to-zero
// constraints of those components.
//
// Matrices are dense, row-major, n rows by m columns; node i is row i. An entry (i, j) with
// i != j is an edge from i to j when |a_ij| > 0 (NaN is no edge, an infinity is one).
#pragma once

#include "velmor/core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmor::priors {

// Q = D - W: W is `adjacency` with its diagonal set to 0, D the diagonal of W's row sums.
// Weights are used as given (negative and NaN included). n x n, row-major.
std::vector<double> laplacian(const double* adjacency, std::size_t n);

// The first off-diagonal entry of an n x n adjacency matrix (row-major) that is not finite, in
// reading order (row by row), as {row, column}; nullopt when there is none. The diagonal is not
// read: laplacian() sets it to 0. Where a weight is not finite, so is its row's degree on the
// Laplacian's diagonal, which comes first in reading order: the weight is the entry to name.
std::optional<std::pair<std::size_t, std::size_t>> first_weight_not_finite(const double* adjacency, std::size_t n);

// Components found by a depth-first search from each unseen node in increasing order, along
// row entries only (v is a neighbour of u when entry (u, v) is an edge). Each component is
// sorted; the list is ordered by smallest node. Costs one pass over the matrix plus O(n + edges).
// An edge into a column that is no node (more columns than rows) is an Error of kind Index.
std::vector<std::vector<std::int64_t>> row_components(const double* matrix, std::size_t rows, std::size_t cols);

// The sum-to-zero constraints of a component list over n nodes.
//  adjusted: one row per component of two or more nodes (1 on its nodes), rankdef = that count;
//  otherwise: one row of n ones, rankdef = (one-node components) + 1.
struct ComponentConstraints {
    std::size_t rows = 0;
    std::vector<double> A;  // rows x n, row-major
    std::int64_t rankdef = 0;
    std::vector<std::int64_t> sizes;
    std::int64_t singletons = 0;  // components of one node
    std::int64_t larger = 0;      // components of two or more nodes
};
ComponentConstraints component_constraints(const std::vector<std::vector<std::int64_t>>& components, std::size_t n,
                                           bool adjusted);

// Nodes with no entry at all in an n x n matrix: a zero diagonal and no edge in their row or in
// their column. An island of a graph has no structured effect: the scaling and the
// log-determinants of BYM models leave it out.
std::vector<std::int64_t> isolated_nodes(const double* matrix, std::size_t n);

// The sum-to-zero constraints of a BYM precision (n x n), one set for its scaling and for its
// constrained log-determinants: one row per component of two or more nodes (the rows of
// component_constraints). Islands (no entry in their row and column) are left out; a node with
// no neighbours and a positive diagonal gets no row. Whether the rows remove every null direction
// is decided by velmor::priors::constrained_gaussian.
struct BymConstraints {
    std::vector<std::int64_t> islands;
    std::vector<std::int64_t> kept;  // the other nodes, increasing
    std::size_t rows = 0;
    std::vector<double> A;  // rows x n, row-major; zero in the columns of islands
};
BymConstraints bym_constraints(const double* matrix, std::size_t n);

}  // namespace velmor::priors
