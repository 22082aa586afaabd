/*
 * Checks sizes and counts that arrive as doubles and turns them into bounded integers. Each result
 * carries a status, or is an empty optional, so that callers can tell a refusal from a number;
 * nothing throws. Range checks come before the casts, because converting an out-of-range double to
 * an integer is undefined.
 */
#include "velmor/core/summaries/counts.hpp"

#include <cmath>

namespace velmor::summaries {

namespace {

// Truncation toward zero of a value already known to be finite and within [0, kMaxElements].
std::int64_t whole(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

// The limit plus one is the bound because truncation drops a fraction above the limit. The negated
// comparison makes NaN count as beyond.
bool beyond_limit(double v) { return !(v < static_cast<double>(kMaxElements) + 1.0); }

}  // namespace

SizeOutcome decode_size_record(std::span<const double> values) {
    SizeOutcome out;
    if (values.size() != 5) return out;
    double v[5] = {values[0], values[1], values[2], values[3], values[4]};
    if (std::isnan(v[0]) || v[0] < 0) {
        out.status = SizeStatus::InvalidLength;
        return out;
    }
    // The order matters, as each default may feed the next: {10, 0, NaN, -1, 3.7} becomes {10, 10,
    // 10, 1, 3}.
    if (std::isnan(v[1]) || v[1] <= 0) v[1] = v[0];
    if (std::isnan(v[2]) || v[2] <= 0) v[2] = v[1];
    if (std::isnan(v[3]) || v[3] <= 0) v[3] = 1.0;
    if (std::isnan(v[4]) || v[4] <= 0) v[4] = 1.0;
    // Every value is now a number >= 0; only the upper end is left to check.
    for (int i = 0; i < 5; ++i) {
        if (beyond_limit(v[i])) {
            out.status = SizeStatus::BeyondLimit;
            out.field = i;
            out.value = v[i];
            return out;
        }
    }
    out.status = SizeStatus::Ok;
    out.record = {whole(v[0]), whole(v[1]), whole(v[2]), whole(v[3]), whole(v[4])};
    return out;
}

CountOutcome check_count(double value) {
    CountOutcome out;
    if (!std::isfinite(value)) return out;
    const double t = std::trunc(value);
    // -0.5 truncates to negative zero, which is not below 0, so it passes as a count of 0.
    if (t < 0) {
        out.status = CountStatus::Negative;
        out.count = t < -static_cast<double>(kMaxElements) ? -kMaxElements : static_cast<std::int64_t>(t);
        return out;
    }
    if (beyond_limit(t)) {
        out.status = CountStatus::BeyondLimit;
        return out;
    }
    out.count = static_cast<std::int64_t>(t);
    out.status = CountStatus::Ok;
    return out;
}

std::optional<PredictorNames> predictor_names(std::int64_t n, std::int64_t Ntotal, std::int64_t nrep) {
    const auto in_range = [](std::int64_t c) { return c >= -kMaxElements && c <= kMaxElements; };
    // Bounding both inputs first also bounds the difference taken below. With n = 3, Ntotal = 10
    // and nrep = 2, the leading part is 7 and the trailing part 3; negative lengths become 0.
    if (!in_range(n) || !in_range(Ntotal)) return std::nullopt;
    const auto range = [](std::int64_t upper) { return upper > 0 ? upper : std::int64_t{0}; };
    PredictorNames names;
    names.two_part = nrep == 2;
    if (names.two_part) {
        names.leading = range(Ntotal - n);
        names.trailing = range(n);
    } else {
        names.trailing = range(Ntotal);
    }
    return names;
}

}  // namespace velmor::summaries
