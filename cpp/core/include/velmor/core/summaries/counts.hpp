// Element counts of a result block: the size record of "size.dat", the count of the "N" text
// file and the row names that the predictor derives from its size record.
//
// The engine numbers the elements of a block with int32, so no count it writes exceeds
// kMaxElements. Every count read from a file is checked against that limit before anything is
// allocated for it: a count no engine can have written is refused, never allocated. A count
// within the limit is taken as it stands, even where the block's other files hold fewer
// elements (the collectors then give their NaN rows or fallback tables).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace velmor::summaries {

inline constexpr std::int64_t kMaxElements = 2147483647;

// n, N, Ntotal, ngroup and nrep of a block, in file order.
struct SizeRecord {
    std::int64_t n = 0;
    std::int64_t N = 0;
    std::int64_t Ntotal = 0;
    std::int64_t ngroup = 0;
    std::int64_t nrep = 0;
};

enum class SizeStatus {
    Absent,         // not exactly five values: the all-zero record stands for "no record"
    Ok,             // the repaired record
    InvalidLength,  // the first value is NaN or negative
    BeyondLimit,    // a value (after repair) is infinite or above kMaxElements
};

struct SizeOutcome {
    SizeStatus status = SizeStatus::Absent;
    SizeRecord record;    // Absent: all zero; Ok: the record
    int field = -1;       // BeyondLimit: position 0..4 of the first value beyond the limit
    double value = 0.0;   // BeyondLimit: that value
};

// Decodes the values of a "size.dat". The first value must be a length (not NaN, not
// negative); a later value that is NaN or not positive is repaired: N takes n, Ntotal takes
// the repaired N, ngroup and nrep take 1. Values are truncated toward zero after the tests.
SizeOutcome decode_size_record(std::span<const double> values);

// The count of an "N" file, given its first line read as a number.
enum class CountStatus {
    NotFinite,    // NaN or infinite: no whole number
    Negative,     // truncates below zero
    BeyondLimit,  // truncates above kMaxElements
    Ok,
};
struct CountOutcome {
    CountStatus status = CountStatus::NotFinite;
    std::int64_t count = 0;  // the truncated count (Negative, Ok)
};
CountOutcome check_count(double value);

// Row names of a predictor block: "APredictor." 1..leading, then "Predictor." 1..trailing
// (plain layout: leading is 0 and trailing is Ntotal).
struct PredictorNames {
    bool two_part = false;
    std::int64_t leading = 0;
    std::int64_t trailing = 0;
    std::int64_t total() const { return leading + trailing; }
};
// From the record's n, Ntotal and nrep (two-part when nrep is 2: Ntotal - n leading names and
// n trailing ones); a range whose upper end is below 1 gives no names. Nothing when n or
// Ntotal lies outside +-kMaxElements, so that total() never overflows.
std::optional<PredictorNames> predictor_names(std::int64_t n, std::int64_t Ntotal, std::int64_t nrep);

}  // namespace velmor::summaries
