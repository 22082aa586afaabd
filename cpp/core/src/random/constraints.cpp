#include "velmor/core/random/constraints.hpp"

#include "velmor/core/error.hpp"

#include <Eigen/Dense>

namespace velmor::random {

bool in_row_span(std::span<const double> rows, std::size_t count, std::span<const double> row) {
    const std::size_t cols = row.size();
    if (count == 0 || cols == 0) return false;
    if (rows.size() / cols != count || rows.size() % cols != 0) {
        throw Error(Error::Kind::Value, "in_row_span: the rows do not hold " + std::to_string(count) + " rows of " +
                                          std::to_string(cols) + " values");
    }
    // The rows as the columns of B (cols x count): row = B c has a solution exactly when it lies in
    // the span; the pivoted QR solves it in the least-squares sense whatever the rank of B.
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>> B(
        rows.data(), static_cast<Eigen::Index>(cols), static_cast<Eigen::Index>(count));
    const Eigen::Map<const Eigen::VectorXd> r(row.data(), static_cast<Eigen::Index>(cols));
    const double norm = r.norm();
    if (norm == 0.0) return true;
    const Eigen::VectorXd c = B.colPivHouseholderQr().solve(r);
    return (B * c - r).norm() <= 1e-8 * norm;
}

}  // namespace velmor::random
