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
#include <vector>

namespace velmor::priors {

// Q = D - W: W is `adjacency` with its diagonal set to 0, D the diagonal of W's row sums.
// Weights are used as given (negative and NaN included). n x n, row-major.
std::vector<double> laplacian(const double* adjacency, std::size_t n);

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

// A pivot of an LDL' factorisation within this fraction of the largest pivot counts as zero:
// it is the default relative jitter of the scaling (2^-26), below which a constrained variance
// would only reflect the jitter.
inline constexpr double kSingularPivot = 1.4901161193847656e-08;

// For each component (node lists into the n x n symmetric matrix, whose lower triangle is
// read), whether its principal block is singular: its sparse LDL' factorisation meets a pivot
// that is zero up to kSingularPivot. A block with a clearly negative pivot is no precision
// matrix and counts as not singular (the scaling then refuses it as not positive definite).
std::vector<bool> singular_blocks(const double* matrix, std::size_t n,
                                  const std::vector<std::vector<std::int64_t>>& components);

// The number of components of the n x n matrix (found along rows) whose principal block is
// singular. One sum-to-zero row over all of them removes only one of their null directions.
std::size_t singular_components(const double* matrix, std::size_t n);

// For each of the `rows` constraint rows (rows x n, row-major), whether the principal block of the
// n x n matrix on the nodes the row covers (its non-zero entries) is singular. A row over a
// block that is not singular (or over no node) constrains no null direction.
std::vector<bool> singular_rows(const double* matrix, std::size_t n, const double* A, std::size_t rows);

// The sum-to-zero constraints of a BYM precision (n x n), one set for its scaling and for its
// constrained log-determinants. Islands are left out. Over the other (kept) nodes, one row per
// component whose precision is singular, to remove its null direction; a node or component whose
// precision is not singular needs no row and gets none (a row would tie it to the others, or
// condition a proper model on its sum).
struct BymConstraints {
    std::vector<std::int64_t> islands;
    std::vector<std::int64_t> kept;  // the other nodes, increasing
    std::size_t rows = 0;  // the singular components among the kept nodes
    std::vector<double> A;  // rows x n, row-major; zero in the columns of islands
};
BymConstraints bym_constraints(const double* matrix, std::size_t n);

}  // namespace velmor::priors
