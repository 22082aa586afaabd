// Preparation of a model's data for the engine: the observation matrix A of eta* = A eta as
// coordinate triplets, the fixed-effect design matrix X, the offsets of the full predictor, the
// step indices of a piecewise-constant baseline hazard and the rows of a factor's levels.
//
// Everything here works on whole contiguous arrays and allocates once; nothing touches the
// interpreter, so callers run it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor::design {

// An m x n matrix in coordinate form: entry k is values[k] at (rows[k], cols[k]). Repeated
// positions are separate entries that count as their sum.
struct Triplets {
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> cols;
    std::vector<double> values;
    std::int64_t nrows = 0;
    std::int64_t ncols = 0;
};

// What went wrong while reading triplets; the caller words the message.
struct TripletProblem {
    enum class Kind { NonFiniteIndex, NegativeIndex } kind;
    std::size_t item;      // 0-based position of the offending triplet in the input
    bool column;           // the column index (else the row index)
    double index;          // the index as given (before the 1-based shift)
};

struct TripletOptions {
    bool clean = true;       // non-finite values become 0
    bool drop_zeros = true;  // entries equal to 0 (after cleaning) are left out
};

// Reads k triplets (i[t], j[t], x[t]); indices are cut toward zero. When the smallest row or
// the smallest column index left is 1, both index sets are taken as 1-based and shifted down;
// the shape is the largest indices plus one. An index that is not finite, or below 0 after the
// shift, is a problem: `out` is then left unspecified.
std::optional<TripletProblem> read_triplets(std::span<const double> i, std::span<const double> j,
                                            std::span<const double> x, const TripletOptions& options,
                                            Triplets& out);

// The dense row-major nrows x ncols matrix of `t`, repeated positions summed.
std::vector<double> dense_from_triplets(const Triplets& t);

// Number of values that are NaN or infinite.
std::size_t count_nonfinite(std::span<const double> values);

// out[k] = values[k], or 0 where values[k] is not finite. `out` may alias `values`.
void copy_finite(std::span<const double> values, std::span<double> out);

// out[k] = product over the factors of factor[k] (each factor already cleaned); all factors and
// `out` have the same length.
void multiply_columns(std::span<const std::span<const double>> factors, std::span<double> out);

// Indicator columns of a factor from its integer codes (-1 for a missing entry): for each row
// whose code c has column[c] >= 0, out[column[c] * rows + row] = 1; the rest of `out` is left as
// it is. `out` is column-major with rows = codes.size().
void fill_indicators(std::span<const std::int64_t> codes, std::span<const std::int64_t> column,
                     std::span<double> out);

// y = A x for A in coordinate form (rows[k], cols[k], values[k]) with A.nrows = y.size(); every
// index must lie inside the shape (checked, velmor::Error of kind Index otherwise).
void sparse_times(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                  std::span<const double> values, std::span<const double> x, std::span<double> y);

// y = A x for a dense row-major A of y.size() rows and x.size() columns.
void dense_times(std::span<const double> a, std::span<const double> x, std::span<double> y);

// The offset table of the full predictor as a column-major (m + n) x 2 matrix (the layout of
// the engine's matrix files): rows (i, obs[i]) for the m observation-level entries, then
// (m + j, formula[j]) for the n entries of eta. `out` holds 2 (m + n) values.
void offset_table(std::span<const double> obs, std::span<const double> formula, std::span<double> out);

// The 1-based rank of each value among the distinct values, sorted increasingly (equal values
// share a rank). Values must be finite.
std::vector<std::int64_t> step_indices(std::span<const double> times);

// The rows of each level of a factor, from each row's level (0 .. levels - 1, or -1 for none):
// the rows of level k, increasing, are rows[offsets[k] .. offsets[k + 1]). Rows without a level
// are in none. A factor's indicator column is then the list of its rows, n entries over all the
// levels where the dense columns hold n values per level.
struct LevelRows {
    std::vector<std::int64_t> offsets;  // levels + 1 entries
    std::vector<std::int64_t> rows;
};
LevelRows rows_by_level(std::span<const std::int64_t> level, std::size_t levels);

// The ids of a factor's levels but its first, one per row, as a random component indexes its
// values: `numbers[level]` for a row of level 1 or above, NaN for a row of level 0 or of none
// (-1). The component then has one value per level 2.., and the first level is no value of it,
// as a factor coded against its first level leaves it out.
std::vector<double> ids_beside_first_level(std::span<const std::int64_t> level, std::span<const std::int64_t> numbers);

// Whether `column` takes one value in all the rows of each level (rows of no level are not
// looked at): the column then lies in the span of the factor's indicator columns. Values compare
// exactly; NaN is one value.
bool constant_within_levels(std::span<const double> column, const LevelRows& groups);

// Whether two factors, each given by its level per row (-1 for none), split the rows alike:
// the same rows have no level, and two rows share a level of one exactly when they share a level
// of the other. Their indicator columns then span the same space.
bool same_partition(std::span<const std::int64_t> a, std::span<const std::int64_t> b);

}  // namespace velmor::design
