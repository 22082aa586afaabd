// Index vectors of a random component: which position of the component's value set each row of
// the linear predictor carries, and where that position lies in the latent vector once the
// component is replicated and grouped. Every function works on whole arrays in O(n log K), with
// n rows and K distinct values (the distinct values gathered by hashing, in O(n + K log K) for
// the covariate and id rules), and touches no interpreter state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor::random {

// A value set in increasing order, without duplicates, and each row's position in it (-1: the
// row carries no effect).
template <typename T>
struct ValueIndex {
    std::vector<T> locations;
    std::vector<std::int64_t> positions;
};

// Covariate values (all finite): the distinct values and the position of every row's value.
ValueIndex<double> index_covariate(std::span<const double> covariate);

// A user's value set: its distinct finite entries. With `ids` (one per row), a row takes the
// position of the value nearest to its id (at a tie the upper one) when that value lies within
// 1e-10 of the id; an id above the largest value, or a missing id, gives -1. Without ids, row i
// takes position i for i below the size of the value set, the other rows -1 (`rows` rows).
ValueIndex<double> index_values(std::span<const double> values, std::optional<std::span<const double>> ids,
                                std::size_t rows);

// An entry that cannot be used, by its row.
struct NumberProblem {
    std::size_t row;
    double value;
};

// The largest magnitude of an id or a replicate or group number: beyond 2^53 a double no longer
// holds every integer, so neighbouring numbers would fall together.
inline constexpr double kLargestIndexNumber = 9007199254740992.0;

// Ids: rounded to the nearest integer (ties to even), their distinct values in order, and each
// row's position; rows with a missing id give -1. No finite id gives empty locations. The first
// finite id beyond kLargestIndexNumber in magnitude is reported; nothing is indexed then.
std::optional<NumberProblem> index_ids(std::span<const double> ids, ValueIndex<std::int64_t>& out);

// Two distinct ids that rounding puts on one whole number, by the rows that first carry them.
struct MergedIds {
    std::size_t first_row, second_row;
    double first, second;
    std::int64_t whole;
};

// How far an id may lie from a whole number and still be that number: the rounding error of ids
// computed in floating point (0.1 * 3 * 10 is 3.0000000000000004), a few ulps of the whole number
// (4 * 2^-52 * max(1, |whole|)). A fixed fraction of the number would grow with it beyond any
// rounding error, until distinct ids such as timestamps with fractions of a second (about 1.7e9)
// passed as one.
inline constexpr double kWholeIdUlps = 4.0;
double whole_id_tolerance(std::int64_t whole);

// The first row (in row order) whose id differs from the id that the first row of its position
// carries, given `index` as index_ids made it from `ids`, where one of the two ids lies farther
// from the whole number than whole_id_tolerance: ids 1.5 and 2.5 both round to 2, and their rows
// would share one value. Ids that are one whole number up to rounding error (3 and
// 3.0000000000000004) are that number. None when rounding keeps distinct ids apart.
std::optional<MergedIds> merged_ids(std::span<const double> ids, const ValueIndex<std::int64_t>& index);

// How far an id computed in floating point may lie from the whole number it stands for. A
// running total over the rows (times built by repeated addition, np.cumsum(np.full(60, 0.1)) * 10)
// adds at most one rounding error of the total's size per term, and a final product one more:
// with one term per id, `terms` ids carry at most terms * 2^-52 * |whole| (never less than the
// few ulps of whole_id_tolerance). For every id of a column to lie that close to whole numbers
// by chance, distinct fractional ids (1.5, or timestamps with milliseconds) would all have to
// be far closer to whole numbers than they are written.
double rounding_bound(std::int64_t whole, std::size_t terms);

// Whether every finite id lies within rounding_bound (terms: the number of finite ids) of its
// nearest whole number: the ids are whole numbers computed in floating point, and two that
// merged_ids finds are one id up to rounding, not two ids that differ.
bool whole_up_to_rounding(std::span<const double> ids);

// Replicate or group numbers rounded to integers (ties to even). The first entry that is missing,
// below 1, above `largest` (when given) or above kLargestIndexNumber is reported by its position;
// nothing is rounded then.
std::optional<NumberProblem> round_numbers(std::span<const double> numbers, std::optional<std::int64_t> largest,
                                           std::vector<std::int64_t>& out);

// Moves each row's position (>= 0) into the block of its replicate and group: the latent vector
// is laid out replicate by replicate, each replicate group by group, each block `block` long.
// Empty `replicate` or `group` spans count as all 1.
void shift_into_blocks(std::span<std::int64_t> positions, std::span<const std::int64_t> replicate,
                       std::span<const std::int64_t> group, std::int64_t block, std::int64_t ngroup);

}  // namespace velmor::random
