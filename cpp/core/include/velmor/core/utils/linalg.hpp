// Dense linear algebra for singular and nearly singular matrices: the generalised inverse,
// the generalised (log-)determinant and the repair of a symmetric matrix into a positive
// definite one.
#pragma once

#include "velmor/core/error.hpp"

#include <Eigen/Dense>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velmor::utils {

// A decomposition that cannot be computed (non-finite input, no convergence, wrong shape).
class LinAlgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request outside what the input allows ("rankdef out of range").
class RankError : public Error {
public:
    explicit RankError(const std::string& what) : Error(Kind::Value, what) {}
};

// A reduction over no values (the largest eigenvalue of an empty matrix).
class EmptyMatrixError : public Error {
public:
    explicit EmptyMatrixError(const std::string& what) : Error(Kind::Value, what) {}
};

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixRef = Eigen::Ref<const RowMajorMatrix>;

// Generalised inverse of an m x n matrix (n x m result) from its thin singular value
// decomposition. With `rankdef` > 0 the `rankdef` smallest singular values are dropped
// (RankError unless 1 <= rankdef <= min(m, n)); otherwise the values above tol times the
// largest are kept. No value kept gives the zero matrix.
RowMajorMatrix generalised_inverse(ConstMatrixRef x, double tol, std::optional<long long> rankdef);

// The real parts of the eigenvalues of the square matrix x that a generalised determinant
// keeps: with `rankdef` unset or 0, those above max(tol * largest, 0); otherwise the real parts
// sorted ascending from position `rankdef` on, with the slicing rules of a sequence (a negative
// rankdef keeps the |rankdef| largest).
std::vector<double> retained_eigenvalues(ConstMatrixRef x, double tol, std::optional<long long> rankdef);

// The symmetric matrix (only its lower triangle is read) with every eigenvalue lifted to at
// least tol times the largest one.
RowMajorMatrix ensure_positive_definite(ConstMatrixRef a, double tol);

// Throws LinAlgError unless every entry is finite.
void require_finite(ConstMatrixRef x);

}  // namespace velmor::utils
