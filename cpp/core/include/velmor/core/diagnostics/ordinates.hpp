// Per-observation fit diagnostics: the scattered (position, value) records of the cpo, po and
// gcpo files, deviance residuals, per-family DIC totals and the WAIC.
//
// Positions and counts arrive as float64 values and are truncated toward zero. Content that
// cannot be used (a count or position that is not finite, a negative count, a position outside
// its vector, a partial record) raises ContentError, whose kind says which interpreter error
// it stands for.
#pragma once

#include "velmor/core/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmor::diagnostics {

// Kind::Value, Kind::Index or Kind::Overflow.
class ContentError : public Error {
public:
    using Error::Error;
};

// x truncated toward zero. NaN is a Value error and an infinity an Overflow error, with the
// interpreter's texts; a finite value outside [lo, hi] is clamped to it.
std::int64_t truncate_clamped(double x, std::int64_t lo = INT64_MIN, std::int64_t hi = INT64_MAX);

// x truncated toward zero, as a signed 64-bit integer: NaN is a Value error, an infinity or a
// value outside the 64-bit range an Overflow error.
std::int64_t truncate_to_int64(double x);

// The leading count of a record file: truncated, and a Value error when negative.
std::uint64_t record_count(double x);

// Scatters records of `width` values, (position, value 1, ..., value width-1), into the
// outputs: value f of each record goes to outputs[f - 1] at its position. Positions must lie
// in [0, size) of the outputs (all of one size); a later record overwrites an earlier one.
// `records` must hold whole records. Outputs are not reset here.
void scatter_records(std::span<const double> records, std::size_t width, std::span<const std::span<double>> outputs);

// WAIC from predictive ordinates `po` and effective-parameter terms `po2` (equal lengths):
// fills `local_waic` with -2 (log po - po2), NaN where po is not positive or either is NaN,
// and returns (waic, p_eff) from the NaN-skipping totals of log po and po2.
std::pair<double, double> waic(std::span<const double> po, std::span<const double> po2, std::span<double> local_waic);

// Deviance residuals sig * sqrt(max(0, e_dev_sat)), a NaN sign counting as 0, and NaN where
// e_dev_sat is NaN. Equal lengths.
void deviance_residuals(std::span<const double> e_dev_sat, std::span<const double> sign, std::span<double> out);

// The number of families: the largest non-NaN family number truncated, or nothing when all
// are NaN (or there are none). A largest number of -1 or less is a Value error.
std::optional<std::uint64_t> family_count(std::span<const double> family);

// out[j - 1] = NaN-skipping sum of `local` over the positions whose family number is exactly
// j, for j = 1 .. out.size(). A member position beyond the end of `local` is an Index error.
void family_totals(std::span<const double> family, std::span<const double> local, std::span<double> out);

// The group-wise CPO file after its leading count n: four blocks of n values, then group
// records (nn, positions[nn], correlations[nn]) to the end; every range is cut at the end.
struct Range {
    std::size_t begin = 0, end = 0;
};
struct GroupRecord {
    bool present = false;  // nn > 0
    Range idx, corr;
};
struct GcpoLayout {
    Range values, kld, mean, sd;
    std::vector<GroupRecord> groups;
};
GcpoLayout split_gcpo(double n, std::span<const double> rest);

}  // namespace velmor::diagnostics
