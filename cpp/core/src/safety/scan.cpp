#include "velmor/core/safety/scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace velmor::safety {

namespace {

constexpr std::size_t block = 512;
constexpr double inf = std::numeric_limits<double>::infinity();

// Finite without a library call, so that the block test vectorises: NaN fails every
// comparison and the infinities fail the magnitude test.
inline bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// Whole number, without a call to floor (which stays scalar on baseline x86-64): from 2^52 up
// every double is whole; below it, adding and removing 2^52 rounds to the nearest integer.
// NaN is not whole; infinities are, so callers test finiteness first.
inline bool whole(double v) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(v);
    return a >= two52 || (a + two52) - two52 == a;
}

// Walks `x` block by block. `any(i, e)` tells whether [i, e) may hold an offender; only such
// blocks are walked element by element with `visit(j)`, which returns false to stop.
template <typename Any, typename Visit>
[[gnu::always_inline]] inline void walk(std::size_t n, Any any, Visit visit) {
    for (std::size_t i = 0; i < n; i += block) {
        const std::size_t e = std::min(n, i + block);
        if (!any(i, e)) continue;
        for (std::size_t j = i; j < e; ++j) {
            if (!visit(j)) return;
        }
    }
}

// Rules on the bits of a double, written with integer adds, masks and ors only, so that the
// block test vectorises on any x86-64 (the compiler leaves floating-point comparisons in a
// reduction scalar). Each rule sets the top bit of its result for an offender; a block is
// tested by or-ing the results and reading the top bit once.
constexpr std::uint64_t exponent_mask = 0x7FF0000000000000ull;
constexpr std::uint64_t exponent_lsb = 0x0010000000000000ull;

constexpr std::uint64_t magnitude_mask = 0x7FFFFFFFFFFFFFFFull;

// NaN or an infinity: the exponent is all ones, so adding one to it carries into the top bit.
inline std::uint64_t bits_nonfinite(std::uint64_t b) { return (b & exponent_mask) + exponent_lsb; }
// +inf or -inf: the magnitude bits are exactly those of infinity, so their difference is zero
// and zero minus one sets the top bit (any other difference stays below 2^63).
inline std::uint64_t bits_infinite(std::uint64_t b) { return ((b & magnitude_mask) ^ exponent_mask) - 1; }
// Not a finite number above 0: the sign bit set (negatives, -0.0), +0.0 (whose bits minus one
// wrap round), or an exponent of all ones.
inline std::uint64_t bits_not_finite_positive(std::uint64_t b) { return b | (b - 1) | bits_nonfinite(b); }

inline bool top_bit(std::uint64_t v) { return (v >> 63) != 0; }

template <typename BadBits>
[[gnu::always_inline]] inline std::vector<double> first_offenders_bits(std::span<const double> x, std::size_t limit, BadBits bad) {
    std::vector<double> out;
    if (limit == 0) return out;
    const double* p = x.data();
    walk(
        x.size(),
        [&](std::size_t i, std::size_t e) {
            std::uint64_t hit = 0;
            for (std::size_t j = i; j < e; ++j) hit |= bad(std::bit_cast<std::uint64_t>(p[j]));
            return top_bit(hit);
        },
        [&](std::size_t j) {
            if (top_bit(bad(std::bit_cast<std::uint64_t>(p[j])))) out.push_back(p[j]);
            return out.size() < limit;
        });
    return out;
}

template <typename Bad>
std::vector<double> first_offenders(std::span<const double> x, std::size_t limit, Bad bad) {
    std::vector<double> out;
    if (limit == 0) return out;
    const double* p = x.data();
    walk(
        x.size(),
        [&](std::size_t i, std::size_t e) {
            bool hit = false;
            for (std::size_t j = i; j < e; ++j) hit |= bad(p[j]);
            return hit;
        },
        [&](std::size_t j) {
            if (bad(p[j])) out.push_back(p[j]);
            return out.size() < limit;
        });
    return out;
}

}  // namespace

// The bit rules are cheap enough that SSE2's two lanes, not memory, set the pace of a clean
// scan; where the compiler can, the whole-vector scans get an AVX2 variant chosen at load time.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones) && !defined(__SANITIZE_ADDRESS__)
#define VELMOR_WIDE_SCAN __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VELMOR_WIDE_SCAN
#define VELMOR_WIDE_SCAN
#endif

VELMOR_WIDE_SCAN std::vector<double> nonfinite(std::span<const double> x, std::size_t limit) {
    return first_offenders_bits(x, limit, [](std::uint64_t b) { return bits_nonfinite(b); });
}

VELMOR_WIDE_SCAN std::vector<double> infinite(std::span<const double> x, std::size_t limit) {
    return first_offenders_bits(x, limit, [](std::uint64_t b) { return bits_infinite(b); });
}

VELMOR_WIDE_SCAN std::vector<double> not_finite_positive(std::span<const double> x, std::size_t limit) {
    return first_offenders_bits(x, limit, [](std::uint64_t b) { return bits_not_finite_positive(b); });
}

namespace {

// Two rules judged in order over one pass: offenders of `first` fill `first_out` and end the
// scan once it holds `limit` values, since that rule is reported first; offenders of `second`
// only (not of `first`) fill `second_out` up to `limit`. `any` is the block test.
template <typename Any, typename First, typename Second>
[[gnu::always_inline]] inline void two_rules(std::span<const double> x, std::size_t limit, Any any, First first,
                                             Second second, std::vector<double>& first_out,
                                             std::vector<double>& second_out) {
    if (limit == 0) return;
    const double* p = x.data();
    walk(x.size(), any, [&](std::size_t j) {
        const double v = p[j];
        if (first(v)) {
            first_out.push_back(v);
        } else if (second(v) && second_out.size() < limit) {
            second_out.push_back(v);
        }
        return first_out.size() < limit;
    });
}

}  // namespace

BoundsScan nonnegative_with_upper(std::span<const double> x, double upper, bool refuse_infinity,
                                  std::size_t limit) {
    BoundsScan out;
    const double* p = x.data();
    auto below = [&](double v) { return !(v >= 0.0) || (refuse_infinity && v == inf); };
    auto above = [&](double v) { return v > upper; };
    auto any = [&](std::size_t i, std::size_t e) {
        bool hit = false;
        for (std::size_t j = i; j < e; ++j) hit |= below(p[j]) | above(p[j]);
        return hit;
    };
    two_rules(x, limit, any, below, above, out.below, out.above);
    return out;
}

VELMOR_WIDE_SCAN TrialsScan trials(std::span<const double> x, std::size_t limit) {
    TrialsScan out;
    const double* p = x.data();
    auto non_positive = [](double v) { return v <= 0.0; };
    // NaN and +inf are not whole numbers; -inf is already refused as non-positive.
    auto non_integer = [](double v) { return !finite(v) || !whole(v); };
    // A superset of the offenders, on bits and arithmetic only so that it vectorises: the top
    // bit of `signs` marks a sign bit, +0.0 or a non-finite value; `fractions` gets the bits of
    // v minus v rounded to a whole number, zero exactly for whole values.
    auto any = [&](std::size_t i, std::size_t e) {
        constexpr double two52 = 4503599627370496.0;
        std::uint64_t signs = 0, fractions = 0;
        for (std::size_t j = i; j < e; ++j) {
            const std::uint64_t b = std::bit_cast<std::uint64_t>(p[j]);
            signs |= b | (b - 1) | bits_nonfinite(b);
            fractions |= std::bit_cast<std::uint64_t>(((p[j] + two52) - two52) - p[j]);
        }
        return top_bit(signs) || fractions != 0;
    };
    two_rules(x, limit, any, non_positive, non_integer, out.non_positive, out.non_integer);
    return out;
}

std::vector<double> outside_support(std::span<const double> x, const Support& s, std::size_t limit) {
    auto bad = [&s](double v) {
        const bool missing = v != v;
        const bool infinite_value = std::fabs(v) == inf;
        const bool low = s.lower_open ? !(v > s.lower) : !(v >= s.lower);
        const bool high = s.upper_open ? !(v < s.upper) : !(v <= s.upper);
        const bool outside = low | high | (s.integer & !whole(v));
        return !missing & (infinite_value ? !s.ignore_infinite : outside);
    };
    return first_offenders(x, limit, bad);
}

std::vector<double> above_paired(std::span<const double> x, std::span<const double> bound, std::size_t limit) {
    if (x.size() != bound.size()) throw std::invalid_argument("above_paired: spans differ in length");
    std::vector<double> out;
    if (limit == 0) return out;
    const double* p = x.data();
    const double* b = bound.data();
    walk(
        x.size(),
        [&](std::size_t i, std::size_t e) {
            bool hit = false;
            for (std::size_t j = i; j < e; ++j) hit |= p[j] > b[j];
            return hit;
        },
        [&](std::size_t j) {
            if (p[j] > b[j]) out.push_back(p[j]);
            return out.size() < limit;
        });
    return out;
}

}  // namespace velmor::safety
