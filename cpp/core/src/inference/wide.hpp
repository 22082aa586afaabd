// Double-double arithmetic (a value as the unevaluated sum of two doubles, some 106 bits) and
// the LDL' factorisation of a sparse symmetric matrix in it, for the posterior precisions whose
// conditioning exceeds what double precision resolves: a walk whose stretch without responses
// makes the Schur complements of its constraint rows what cancellation leaves of terms some
// 1e18 times larger, or a walk's precision so far above the noise's that the noise is rounded
// out of the diagonal it shares.
#pragma once

#include "velmor/core/inference/model.hpp"

#include <cmath>
#include <vector>

namespace velmor::inference {

// hi + lo with |lo| at most half an ulp of hi. The operations are the classical error-free
// transformations (two-sum, and two-product by a fused multiply-add); each result is rounded to
// some 2^-104 of its size.
struct Wide {
    double hi = 0.0, lo = 0.0;

    Wide() = default;
    Wide(double value) : hi(value) {}  // NOLINT(google-explicit-constructor): exact
    Wide(double h, double l) : hi(h), lo(l) {}

    static Wide sum(double a, double b) {  // a + b exactly
        const double s = a + b;
        const double v = s - a;
        return {s, (a - (s - v)) + (b - v)};
    }
    static Wide product(double a, double b) {  // a b exactly
        const double p = a * b;
        return {p, std::fma(a, b, -p)};
    }
    static Wide normalised(double h, double l) {
        const double s = h + l;
        return {s, l - (s - h)};
    }

    friend Wide operator+(Wide a, Wide b) {
        const Wide s = sum(a.hi, b.hi);
        const Wide t = sum(a.lo, b.lo);
        const Wide u = normalised(s.hi, s.lo + t.hi);
        return normalised(u.hi, u.lo + t.lo);
    }
    friend Wide operator-(Wide a) { return {-a.hi, -a.lo}; }
    friend Wide operator-(Wide a, Wide b) { return a + (-b); }
    friend Wide operator*(Wide a, Wide b) {
        const Wide p = product(a.hi, b.hi);
        return normalised(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
    }
    friend Wide operator/(Wide a, Wide b) {
        // Two steps of long division: q1 = a / b rounded, then the remainder's quotient.
        const double q1 = a.hi / b.hi;
        const Wide r = a - b * Wide(q1);
        const double q2 = r.hi / b.hi;
        const Wide r2 = r - b * Wide(q2);
        return Wide(q1) + Wide::normalised(q2, r2.hi / b.hi);
    }
    Wide& operator+=(Wide b) { return *this = *this + b; }
    Wide& operator-=(Wide b) { return *this = *this - b; }

    double value() const { return hi + lo; }
};

// log |a| to double precision.
inline double log_abs(Wide a) { return std::log(std::fabs(a.hi)) + std::log1p(a.lo / a.hi); }

// LDL' factorisation in double-double of symmetric matrices that share one pattern, in the
// order in which they are given (no reordering), with the selected inverse: PatternLdlt's
// contract with the values given in double-double and some 2^-104 in place of 2^-53 as the
// unit of rounding. The up-looking algorithm: row k of L from a sparse triangular solve along the
// elimination tree, so that each column's rows come in increasing order.
class WideLdlt {
public:
    // `lower` holds the lower triangle (diagonal included) of the pattern; the symbolic
    // factorisation is done once here. The values of factorize() are given on its positions.
    explicit WideLdlt(const SparseMatrix& lower);

    // False when a pivot is 0 or not finite.
    bool factorize(const std::vector<Wide>& values);

    double log_abs_determinant() const;  // sum of log |d_i|
    // As PatternLdlt::log_determinant_rounding, with double-double's unit of rounding.
    double log_determinant_rounding() const;
    double pivot(Eigen::Index k) const { return d_[static_cast<std::size_t>(k)].hi; }
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;
    Eigen::VectorXd solve(std::vector<Wide> b) const;

    // The inverse on the pattern of the factor and the diagonal; needs a successful factorize().
    void compute_selected_inverse();
    // Where the inverse entry (i, j) is kept, or -1 when it is outside the pattern of the factor;
    // every entry of the analysed pattern is inside.
    Eigen::Index inverse_position(Eigen::Index i, Eigen::Index j) const;
    Wide inverse_at(Eigen::Index position) const { return inverse_[static_cast<std::size_t>(position)]; }

    Eigen::Index size() const { return n_; }
    // The unit of rounding of the arithmetic, 2^-104.
    static constexpr double kEpsilon = 0x1p-104;

private:
    Eigen::Index n_;
    // The upper triangle by columns (row k of the lower one), with the position of each entry
    // among the values of the lower pattern.
    std::vector<int> upper_start_, upper_row_, upper_value_;
    std::vector<int> parent_;                      // the elimination tree
    std::vector<int> l_start_, l_count_, l_row_;  // L by columns, below the diagonal
    std::vector<Wide> l_value_, d_;
    std::vector<Wide> inverse_;  // the diagonal (n values), then the entries below it in L's order
};

}  // namespace velmor::inference
