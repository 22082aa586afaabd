// Structure (precision) matrices of intrinsic random walks on a line of n nodes.
//
// The open walk of order p is Q = D'D, D being the p-th forward differences of the rows of
// the n x n identity; the cyclic walk is the circulant whose rows carry the full stencil of
// the open walk, (-1)^k C(2p, p + k) at offset k, wrapped around. Both are banded (the cyclic
// one with two corner blocks), so the sparse forms are built directly in O(n p^2) time and
// O(n p) memory; nothing here allocates an n x n matrix except the dense builders.
#pragma once

#include "velmor/core/error.hpp"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmor::utils {

// n is too small for the order ("n must be >= 1 + 2*order"), or the order is negative.
class RandomWalkError : public Error {
public:
    explicit RandomWalkError(const std::string& what) : Error(Kind::Value, what) {}
};

// Throws RandomWalkError unless order >= 0 and n >= 1 + 2 * order.
void check_random_walk(std::int64_t n, std::int64_t order);

// The centre and right half of the stencil: s[k] = (-1)^k C(2 order, order + k), k = 0..order.
std::vector<double> random_walk_stencil(int order);

// First row of the cyclic structure matrix: the centre and right half of the stencil, n - m
// zeros, then the right half reversed (m = 2 order + 1).
std::vector<double> cyclic_first_row(std::int64_t n, int order);

// Number of stored (non-zero) entries of the structure matrix.
std::size_t random_walk_nnz(std::int64_t n, int order, bool cyclic);

// Rank deficiency of the structure matrix: the dimension of its null space. The open walk
// annihilates the polynomials of degree below `order`; the cyclic walk only the constants.
int random_walk_rank_deficiency(int order, bool cyclic);

// Writes the entries in row-major order (by row, then column) into arrays of random_walk_nnz
// elements each. Index is any integer type wide enough for n - 1.
template <typename Index>
void fill_random_walk_triplets(std::int64_t n, int order, bool cyclic, Index* rows, Index* cols,
                               double* values);

struct Triplets {
    std::vector<std::int64_t> rows, cols;
    std::vector<double> values;
};

// The structure matrix as row-major triplets, or as a compressed sparse matrix.
Triplets random_walk_triplets(std::int64_t n, int order, bool cyclic);
Eigen::SparseMatrix<double> random_walk_matrix(std::int64_t n, int order, bool cyclic);

// The dense n x n structure matrix (O(n^2) memory).
Eigen::MatrixXd random_walk_dense(std::int64_t n, int order, bool cyclic);

// The diagonal of the generalised inverse of the structure matrix (its generalised variances),
// the rank deficiency dropped, without forming the matrix: O(n order^2) time and O(n order)
// memory for the open walk (from a banded triangular factor of the matrix made regular on its
// null space), O(n) time for the cyclic walk (from its circulant spectrum).
std::vector<double> random_walk_generalised_variances(std::int64_t n, int order, bool cyclic);

// The factor that scales the structure matrix so that the geometric mean of the diagonal of
// its generalised inverse is 1, at the cost above; finite wherever the factor itself is.
double random_walk_scale_factor(std::int64_t n, int order, bool cyclic);

extern template void fill_random_walk_triplets<std::int32_t>(std::int64_t, int, bool, std::int32_t*,
                                                             std::int32_t*, double*);
extern template void fill_random_walk_triplets<std::int64_t>(std::int64_t, int, bool, std::int64_t*,
                                                             std::int64_t*, double*);

}  // namespace velmor::utils
