/*
 * Turns columns of numbers into positions within a sorted list of distinct values, and checks or
 * shifts such positions. The index functions share one pattern: add the values to a hash table,
 * order them once, then look up positions, with -1 for a row that has none. Ids are rounded to
 * whole numbers first; merged_ids then takes the ids with their finished index and reports
 * different ids that rounding has put together. Block shifts work in place on positions already
 * found.
 */
#include "velmor/core/random/index.hpp"

#include "velmor/core/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmor::random {

namespace {

// The distinct values of a column and each value's rank among them, found through an
// open-addressing table keyed by the value's bits: O(n) to gather, O(K log K) to order the K
// distinct values, O(n) to give each row its rank. Every value is finite; -0.0 counts as 0.0.
template <typename T>
class Distinct {
public:
    // The capacity stays a power of two because find masks the hash instead of dividing. It starts
    // at no less than twice the expected count, which is capped at 65536 here: 100 expected values
    // give 256 slots. Beyond that the table grows in add.
    explicit Distinct(std::size_t expected) {
        std::size_t capacity = 64;
        while (capacity < 2 * std::min<std::size_t>(expected, 1 << 16)) capacity *= 2;
        rehash(capacity);
    }

    void add(T v) {
        std::size_t slot = find(key(v));
        if (used_[slot]) return;
        used_[slot] = 1;
        keys_[slot] = key(v);
        values_.push_back(normal(v));
        // Keeps the table at most half full, so the probe in find always meets an empty slot and
        // ends. With 64 slots the 33rd distinct value doubles them.
        if (2 * values_.size() > keys_.size()) rehash(2 * keys_.size());
    }

    // The distinct values in increasing order; afterwards rank() answers for every added value.
    std::vector<T> ordered() {
        std::vector<T> out(values_);
        std::sort(out.begin(), out.end());
        // Ranks are stored by slot, so they hold only while the table keeps its layout: add
        // everything before calling ordered, since a later rehash moves the slots.
        rank_.assign(keys_.size(), 0);
        for (std::size_t r = 0; r < out.size(); ++r) rank_[find(key(out[r]))] = static_cast<std::int64_t>(r);
        return out;
    }

    // The value must have been added; the slot is not checked, and an empty one would answer 0.
    std::int64_t rank(T v) const { return rank_[find(key(v))]; }

private:
    static T normal(T v) { return v == T(0) ? T(0) : v; }
    static std::uint64_t key(T v) {
        const T n = normal(v);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &n, sizeof n);
        return bits;
    }
    // The mask in find keeps only low bits, and those are zero in doubles such as 1.0 and 2.0. The
    // shifts bring the high bits down so that such values spread out.
    static std::size_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
    // Linear probing: returns the slot holding k, or the empty one where it belongs. Occupancy is
    // kept apart from the keys because 0 is itself a valid key, that of the value 0.
    std::size_t find(std::uint64_t k) const {
        const std::size_t mask = keys_.size() - 1;
        std::size_t slot = mix(k) & mask;
        while (used_[slot] && keys_[slot] != k) slot = (slot + 1) & mask;
        return slot;
    }
    void rehash(std::size_t capacity) {
        keys_.assign(capacity, 0);
        used_.assign(capacity, 0);
        for (T v : values_) {
            const std::size_t slot = find(key(v));
            used_[slot] = 1;
            keys_[slot] = key(v);
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<unsigned char> used_;
    std::vector<T> values_;
    std::vector<std::int64_t> rank_;
};

}  // namespace

// Values 3, 1, 3 give locations 1, 3 and positions 1, 0, 1. Nothing is filtered here, so the
// caller must pass finite values; a NaN would break the ordering that the sort relies on.
ValueIndex<double> index_covariate(std::span<const double> covariate) {
    ValueIndex<double> out;
    Distinct<double> distinct(covariate.size());
    for (double v : covariate) distinct.add(v);
    out.locations = distinct.ordered();
    out.positions.resize(covariate.size());
    for (std::size_t i = 0; i < covariate.size(); ++i) out.positions[i] = distinct.rank(covariate[i]);
    return out;
}

ValueIndex<double> index_values(std::span<const double> values, std::optional<std::span<const double>> ids,
                                std::size_t rows) {
    ValueIndex<double> out;
    Distinct<double> distinct(values.size());
    for (double v : values)
        if (std::isfinite(v)) distinct.add(v);
    out.locations = distinct.ordered();
    const auto& loc = out.locations;
    const std::size_t K = loc.size();
    if (!ids) {
        // Without ids, row i takes the i-th smallest distinct value, and rows past the last value
        // keep -1.
        out.positions.assign(rows, -1);
        for (std::size_t i = 0; i < std::min(K, rows); ++i) out.positions[i] = static_cast<std::int64_t>(i);
        return out;
    }
    out.positions.assign(ids->size(), -1);
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const double val = (*ids)[i];
        if (!std::isfinite(val)) continue;
        std::size_t pos = std::lower_bound(loc.begin(), loc.end(), val) - loc.begin();
        if (pos >= K) continue;
        // The search gives the first location not below val, but the one before may be nearer:
        // with locations 1 and 2, an id of 1 + 1e-12 first lands on 2 and steps back to 1.
        if (pos > 0 && std::fabs(loc[pos - 1] - val) < std::fabs(loc[pos] - val)) --pos;
        if (std::fabs(loc[pos] - val) < 1e-10) out.positions[i] = static_cast<std::int64_t>(pos);
    }
    return out;
}

// All magnitudes are checked before any conversion, since casting a double beyond the integer
// range is undefined; on a problem, out is left empty. Non-finite ids are no problem and get -1.
// Ids 2.9, 7 and NaN give locations 3, 7 and positions 0, 1, -1.
std::optional<NumberProblem> index_ids(std::span<const double> ids, ValueIndex<std::int64_t>& out) {
    out = {};
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (std::isfinite(ids[i]) && std::fabs(ids[i]) > kLargestIndexNumber) return NumberProblem{i, ids[i]};
    std::vector<std::int64_t> rounded(ids.size());
    Distinct<std::int64_t> distinct(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!std::isfinite(ids[i])) continue;
        rounded[i] = static_cast<std::int64_t>(std::nearbyint(ids[i]));
        distinct.add(rounded[i]);
    }
    out.locations = distinct.ordered();
    out.positions.assign(ids.size(), -1);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (std::isfinite(ids[i])) out.positions[i] = distinct.rank(rounded[i]);
    return std::nullopt;
}

double whole_id_tolerance(std::int64_t whole) {
    return kWholeIdUlps * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(static_cast<double>(whole)));
}

// Widens with the number of terms, and is never tighter than whole_id_tolerance for the same whole
// number.
double rounding_bound(std::int64_t whole, std::size_t terms) {
    const double count = std::max(kWholeIdUlps, static_cast<double>(terms));
    return count * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(static_cast<double>(whole)));
}

bool whole_up_to_rounding(std::span<const double> ids) {
    std::size_t terms = 0;
    for (double id : ids) terms += std::isfinite(id) ? 1 : 0;
    for (double id : ids) {
        // Ids that are not finite or are too large are passed over, not judged, which also keeps
        // the cast below in range.
        if (!std::isfinite(id) || std::fabs(id) > kLargestIndexNumber) continue;
        const double whole = std::nearbyint(id);
        if (std::fabs(id - whole) > rounding_bound(static_cast<std::int64_t>(whole), terms)) return false;
    }
    return true;
}

std::optional<MergedIds> merged_ids(std::span<const double> ids, const ValueIndex<std::int64_t>& index) {
    if (index.positions.size() != ids.size())
        throw Error(Error::Kind::Value, "ids differ in length from their positions");
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> first_row(index.locations.size(), kNone);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::int64_t p = index.positions[i];
        if (p < 0) continue;
        if (static_cast<std::size_t>(p) >= first_row.size())
            throw Error(Error::Kind::Value, "an id's position lies outside its value set");
        std::size_t& first = first_row[static_cast<std::size_t>(p)];
        if (first == kNone) {
            first = i;
        } else if (ids[i] != ids[first]) {
            const std::int64_t whole = index.locations[static_cast<std::size_t>(p)];
            const double tolerance = whole_id_tolerance(whole);
            auto near_whole = [&](double id) { return std::fabs(id - static_cast<double>(whole)) <= tolerance; };
            // Comparing with the first row alone is enough: if either id is off the whole number
            // the pair is reported, and otherwise the first stands for the rest. Ids 2.6 and 3.0
            // both round to 3 and are reported; two rows of 2.6 are equal and pass.
            if (!near_whole(ids[i]) || !near_whole(ids[first])) return MergedIds{first, i, ids[first], ids[i], whole};
        }
    }
    return std::nullopt;
}

std::optional<NumberProblem> round_numbers(std::span<const double> numbers, std::optional<std::int64_t> largest,
                                           std::vector<std::int64_t>& out) {
    out.assign(numbers.size(), 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const double x = numbers[i];
        if (!std::isfinite(x)) return NumberProblem{i, x};
        const double r = std::nearbyint(x);
        // The limits apply to the rounded number, so 0.6 is accepted as 1 while 0.4 is refused. On
        // a refusal, out holds the earlier results and zeros from this row on.
        if (r < 1.0 || (largest && r > static_cast<double>(*largest)) || r > kLargestIndexNumber) return NumberProblem{i, x};
        out[i] = static_cast<std::int64_t>(r);
    }
    return std::nullopt;
}

// Groups are nested within replicates. With block 10 and ngroup 3, position 4 in replicate 2 and
// group 3 becomes 4 + 30 + 20 = 54. Blocks stay apart only if positions lie below block and groups
// do not exceed ngroup, which is not checked. An empty span, or a number below 1, adds no shift.
void shift_into_blocks(std::span<std::int64_t> positions, std::span<const std::int64_t> replicate,
                       std::span<const std::int64_t> group, std::int64_t block, std::int64_t ngroup) {
    if (!replicate.empty() && replicate.size() != positions.size())
        throw Error(Error::Kind::Value, "replicate numbers differ in length from the positions");
    if (!group.empty() && group.size() != positions.size())
        throw Error(Error::Kind::Value, "group numbers differ in length from the positions");
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] < 0) continue;
        std::int64_t shift = 0;
        if (!replicate.empty() && replicate[i] >= 1) shift += (replicate[i] - 1) * block * ngroup;
        if (!group.empty() && group[i] >= 1) shift += (group[i] - 1) * block;
        positions[i] += shift;
    }
}

}  // namespace velmor::random
