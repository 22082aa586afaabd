// Time-to-event responses: event codes and the array work of the builders.
//
// A response holds, per observation, an event code and up to three times. The builders
// validate whole arrays and lay them out in one pass each; nothing here allocates.
#pragma once

#include "velmor/core/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <vector>

namespace velmor::surv {

// Event codes.
inline constexpr std::int64_t kRightCensored = 0;     // the failure lies after the time
inline constexpr std::int64_t kFailure = 1;           // observed failure at the time
inline constexpr std::int64_t kLeftCensored = 2;      // the failure lies before the time
inline constexpr std::int64_t kIntervalCensored = 3;  // the failure lies between time and time2
inline constexpr std::int64_t kInIntervalFailure = 4; // failure at the time, inside (truncation, time2]

// Thrown when arrays that must line up do not (the caller checks lengths first; this guards
// against reading out of bounds).
class LengthError : public Error {
public:
    explicit LengthError(const std::string& what) : Error(Kind::Value, what) {}
};

bool any_missing(std::span<const double> values);
// NaN counts as missing, not as negative.
bool any_negative(std::span<const double> values);

// values[i] = value wherever time[i] is NaN (the spans have equal length).
void set_where_missing(std::span<const double> time, std::span<double> values, double value);
// values[i] = value wherever values[i] is NaN.
void replace_missing(std::span<double> values, double value);

struct EventCoding {
    bool had_missing = false;   // some raw code was NaN (coded as a failure)
    bool valid = true;          // every code is one of 0 to 4 after truncation toward zero
    bool any_interval = false;  // some code is 3 or 4
};

// Codes raw event values: NaN becomes kFailure, the rest are truncated toward zero. When a
// value falls outside 0 to 4 the coding stops with `valid` false and `codes` partly written.
EventCoding code_events(std::span<const double> raw, std::span<std::int64_t> codes);

// Whether any code is 3 or 4.
bool any_interval(std::span<const std::int64_t> codes);

struct SingleEventInput {
    std::span<const double> time;
    std::span<const double> time2;       // empty: all zero
    std::span<const double> truncation;  // empty: all zero
    std::span<const std::int64_t> event;
};

struct SingleEventOutput {
    std::span<double> time;
    std::span<double> lower;
    std::span<double> upper;
    std::span<double> truncation;
};

// Lays out a single-event response:
//   code 0: lower = time;   code 1: time = time;   code 2: upper = time;
//   code 3: lower = time, upper = time2;
//   code 4: time = time, lower = truncation, upper = time2, and its truncation becomes 0;
// every other entry is 0 and the truncation column is copied. Throws LengthError when the
// spans do not all have the length of `in.time`.
void fill_single_event(const SingleEventInput& in, const SingleEventOutput& out);

// The positions holding each code 0 to 4, in record order; values that are not one of the
// codes (fractions, NaN, anything else) belong to none.
std::array<std::vector<std::size_t>, 5> positions_by_code(std::span<const double> event);

// The largest value of the spans, ignoring NaN; 0 when there is none.
double max_ignoring_missing(std::initializer_list<std::span<const double>> spans);
// The smallest value, ignoring NaN; 0 when there is none.
double min_ignoring_missing(std::span<const double> values);

}  // namespace velmor::surv
