// One-pass scans behind the input safety checks.
//
// Each scan walks a contiguous vector once, in order, and returns the first `limit` offending
// values (a check shows at most five of them); it stops as soon as it has enough. Blocks that
// hold no offender are tested with a branch-free reduction, so a vector that passes, the
// common case, is read at memory speed.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace velmor::safety {

inline constexpr std::size_t shown_values = 5;

// NaN, +inf or -inf.
std::vector<double> nonfinite(std::span<const double> x, std::size_t limit = shown_values);

// +inf or -inf (NaN passes).
std::vector<double> infinite(std::span<const double> x, std::size_t limit = shown_values);

// Not a finite number greater than 0: 0, -0.0, negatives, NaN and both infinities.
std::vector<double> not_finite_positive(std::span<const double> x, std::size_t limit = shown_values);

// Values below a lower bound and values above an upper bound, collected in the same pass.
// `below` takes values under 0, NaN and, when `refuse_infinity` is set, +inf; `above` takes
// values greater than `upper`. The scan stops once `below` is full, since that rule is
// judged first.
struct BoundsScan {
    std::vector<double> below;
    std::vector<double> above;
};
BoundsScan nonnegative_with_upper(std::span<const double> x, double upper, bool refuse_infinity,
                                  std::size_t limit = shown_values);

// Trial numbers: `non_positive` takes values <= 0 (and -inf); `non_integer` takes values that
// differ from their floor, NaN and +inf. The positivity rule is judged first.
struct TrialsScan {
    std::vector<double> non_positive;
    std::vector<double> non_integer;
};
TrialsScan trials(std::span<const double> x, std::size_t limit = shown_values);

// The support of a response: an interval of the real line, optionally restricted to whole
// numbers. NaN marks a missing observation and is never an offender; an infinite value is an
// offender unless `ignore_infinite` is set.
struct Support {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    bool lower_open = false;
    bool upper_open = false;
    bool integer = false;
    bool ignore_infinite = false;
};
std::vector<double> outside_support(std::span<const double> x, const Support& support,
                                    std::size_t limit = shown_values);

// Values of `x` that exceed the bound at the same position (NaN on either side passes).
// Both spans must have the same length.
std::vector<double> above_paired(std::span<const double> x, std::span<const double> bound,
                                 std::size_t limit = shown_values);

}  // namespace velmor::safety
