/*
 * Checks and recodes per-record event data held as doubles, where NaN means missing, and spreads
 * each record over separate time, lower, upper and truncation arrays. code_events turns raw values
 * into integer codes, and fill_single_event uses integer codes to decide which output receives
 * which input. The functions share no state: results go into spans the caller owns or are returned
 * by value.
 */
#include "velmor/core/surv/events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::surv {

bool any_missing(std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

// NaN compares false with everything, so a missing value does not count as negative here.
bool any_negative(std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0; });
}

void set_where_missing(std::span<const double> time, std::span<double> values, double value) {
    if (time.size() != values.size()) throw LengthError("set_where_missing: lengths differ");
    for (std::size_t i = 0; i < time.size(); ++i) {
        if (std::isnan(time[i])) values[i] = value;
    }
}

void replace_missing(std::span<double> values, double value) {
    for (double& v : values) {
        if (std::isnan(v)) v = value;
    }
}

// On a value out of range this stops at once: codes before it are already written, later ones are
// untouched, and the flags cover only the records seen so far. Check valid before using codes.
EventCoding code_events(std::span<const double> raw, std::span<std::int64_t> codes) {
    if (raw.size() != codes.size()) throw LengthError("code_events: lengths differ");
    EventCoding out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        double v = raw[i];
        if (std::isnan(v)) {
            out.had_missing = true;
            v = static_cast<double>(kFailure);
        }
        // Truncation toward zero keeps (-1, 5) exactly; testing the range on the double first
        // keeps infinities and huge values away from the integer conversion.
        if (!(v > -1.0 && v < 5.0)) {
            out.valid = false;
            return out;
        }
        // The cast drops the fraction, so 2.7 becomes 2 and -0.5 becomes 0.
        const auto code = static_cast<std::int64_t>(v);
        codes[i] = code;
        if (code == kIntervalCensored || code == kInIntervalFailure) out.any_interval = true;
    }
    return out;
}

bool any_interval(std::span<const std::int64_t> codes) {
    return std::any_of(codes.begin(), codes.end(),
                       [](std::int64_t c) { return c == kIntervalCensored || c == kInIntervalFailure; });
}

// An empty time2 or truncation span stands for zeros. All four outputs are written for each
// record, so they need no clearing beforehand.
void fill_single_event(const SingleEventInput& in, const SingleEventOutput& out) {
    const std::size_t n = in.time.size();
    const bool has_time2 = !in.time2.empty();
    const bool has_truncation = !in.truncation.empty();
    if (in.event.size() != n || (has_time2 && in.time2.size() != n) ||
        (has_truncation && in.truncation.size() != n) || out.time.size() != n || out.lower.size() != n ||
        out.upper.size() != n || out.truncation.size() != n) {
        throw LengthError("fill_single_event: lengths differ");
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double t = in.time[i];
        const double t2 = has_time2 ? in.time2[i] : 0.0;
        const double tr = has_truncation ? in.truncation[i] : 0.0;
        double time = 0.0, lower = 0.0, upper = 0.0, truncation = tr;
        switch (in.event[i]) {
            case kRightCensored: lower = t; break;
            case kFailure: time = t; break;
            case kLeftCensored: upper = t; break;
            case kIntervalCensored:
                lower = t;
                upper = t2;
                break;
            // The truncation time becomes the lower bound and its own output is zeroed: t = 5, t2
            // = 9, tr = 3 gives time 5, lower 3, upper 9, truncation 0.
            case kInIntervalFailure:
                time = t;
                lower = tr;
                upper = t2;
                truncation = 0.0;
                break;
            default: break;
        }
        out.time[i] = time;
        out.lower[i] = lower;
        out.upper[i] = upper;
        out.truncation[i] = truncation;
    }
}

std::array<std::vector<std::size_t>, 5> positions_by_code(std::span<const double> event) {
    std::array<std::vector<std::size_t>, 5> out;
    for (std::size_t i = 0; i < event.size(); ++i) {
        const double c = event[i];
        // Stricter than code_events: a fraction such as 2.5, a NaN or an out-of-range value lands
        // in no list. The range is tested before the cast because the result indexes the array.
        if (c >= 0.0 && c <= 4.0 && c == std::trunc(c)) out[static_cast<std::size_t>(c)].push_back(i);
    }
    return out;
}

double max_ignoring_missing(std::initializer_list<std::span<const double>> spans) {
    double best = -std::numeric_limits<double>::infinity();
    bool seen = false;
    for (const auto& s : spans) {
        for (double v : s) {
            if (std::isnan(v)) continue;
            if (!seen || v > best) best = v;
            seen = true;
        }
    }
    // The seen flag tells input without numbers, which gives 0.0, from a real maximum of minus
    // infinity.
    return seen ? best : 0.0;
}

double min_ignoring_missing(std::span<const double> values) {
    double best = std::numeric_limits<double>::infinity();
    bool seen = false;
    for (double v : values) {
        if (std::isnan(v)) continue;
        if (!seen || v < best) best = v;
        seen = true;
    }
    return seen ? best : 0.0;
}

}  // namespace velmor::surv
