/*
 * Turns arrays of doubles into per-observation and per-family results. Counts, positions and
 * family numbers arrive as doubles, so truncate_clamped converts them to integers and throws
 * ContentError for NaN or infinity before they are used as sizes or indices. scatter_records
 * places records by position, waic and deviance_residuals compute element by element, and
 * family_count can size the output that family_totals fills. split_gcpo copies no numbers: it
 * returns index ranges into the values it was given.
 */
#include "velmor/core/diagnostics/ordinates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace velmor::diagnostics {

namespace {

std::string number_text(double x) {
    char buf[32];
    // 17 significant digits identify a double exactly, and the longest such text fits in the
    // buffer.
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

bool is_whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

}  // namespace

std::int64_t truncate_clamped(double x, std::int64_t lo, std::int64_t hi) {
    if (std::isnan(x)) throw ContentError(ContentError::Kind::Value, "cannot convert float NaN to integer");
    if (std::isinf(x)) throw ContentError(ContentError::Kind::Overflow, "cannot convert float infinity to integer");
    // Truncation is toward zero, so 2.9 becomes 2 and -0.5 becomes 0. Callers that test for a
    // negative result therefore accept values between -1 and 0.
    const double t = std::trunc(x);
    // Compare in double: INT64_MAX is not representable, 2^63 is.
    if (t <= static_cast<double>(lo)) return lo;
    if (t >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(t);
}

std::int64_t truncate_to_int64(double x) {
    const double t = std::trunc(x);
    // [-2^63, 2^63) in doubles; the test is false for NaN, which truncate_clamped reports.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        if (!std::isnan(x) && !std::isinf(x)) {
            throw ContentError(ContentError::Kind::Overflow, number_text(x) + " is outside the 64-bit integer range");
        }
        // Reached only for NaN or infinity, where this call throws, so the cast below sees only
        // values in range.
        truncate_clamped(x);
    }
    return static_cast<std::int64_t>(t);
}

std::uint64_t record_count(double x) {
    const std::int64_t n = truncate_clamped(x);
    if (n < 0) throw ContentError(ContentError::Kind::Value, "negative count " + number_text(x));
    return static_cast<std::uint64_t>(n);
}

void scatter_records(std::span<const double> records, std::size_t width, std::span<const std::span<double>> outputs) {
    // A record is one position followed by width - 1 fields. Fields beyond the number of outputs
    // are ignored.
    if (width < 1 || outputs.size() + 1 > width) throw std::invalid_argument("scatter_records: width too small");
    if (records.size() % width != 0) {
        throw ContentError(ContentError::Kind::Value, "the records end with a partial record of " +
                                                          std::to_string(records.size() % width) + " of " +
                                                          std::to_string(width) + " values");
    }
    // The first output sets the valid range for positions, so the other outputs must be at least
    // as long.
    const std::size_t n = outputs.empty() ? 0 : outputs.front().size();
    for (std::size_t r = 0; r < records.size(); r += width) {
        const double pos = records[r];
        const std::int64_t k = truncate_clamped(pos);
        if (k < 0 || static_cast<std::uint64_t>(k) >= n) {
            throw ContentError(ContentError::Kind::Index, "position " + number_text(pos) +
                                                              " is out of range for " + std::to_string(n) +
                                                              " observations");
        }
        // With width 3, the record 4, 0.5, 0.1 writes 0.5 to outputs[0][4] and 0.1 to
        // outputs[1][4]. A later record with the same position overwrites the earlier one, and
        // records written before a bad position stay written.
        for (std::size_t f = 0; f < outputs.size(); ++f) outputs[f][static_cast<std::size_t>(k)] = records[r + 1 + f];
    }
}

std::pair<double, double> waic(std::span<const double> po, std::span<const double> po2, std::span<double> local_waic) {
    double sum_log = 0, sum_po2 = 0;
    for (std::size_t k = 0; k < po.size(); ++k) {
        // A po that is zero, negative or NaN makes the local value NaN and is left out of sum_log,
        // while its po2 still counts in sum_po2 unless that is NaN too. po=1 with po2=0.5 gives a
        // local value of -2 * (0 - 0.5) = 1.
        const double logpo = po[k] > 0 ? std::log(po[k]) : std::nan("");
        if (!std::isnan(logpo)) sum_log += logpo;
        if (!std::isnan(po2[k])) sum_po2 += po2[k];
        local_waic[k] = -2.0 * (logpo - po2[k]);
    }
    return {-2.0 * (sum_log - sum_po2), sum_po2};
}

void deviance_residuals(std::span<const double> e_dev_sat, std::span<const double> sign, std::span<double> out) {
    for (std::size_t k = 0; k < e_dev_sat.size(); ++k) {
        const double e = e_dev_sat[k];
        if (std::isnan(e)) {
            out[k] = std::nan("");
            continue;
        }
        const double s = std::isnan(sign[k]) ? 0.0 : sign[k];
        // e=4 with sign -1 gives -2. A negative e is treated as zero, which keeps the square root
        // real, and a NaN sign gives 0 rather than NaN.
        out[k] = std::sqrt(e > 0 ? e : 0.0) * s;
    }
}

// Returns the largest family number, not the number of distinct ones: 1, 3, NaN gives 3. Empty or
// all-NaN input gives nullopt.
std::optional<std::uint64_t> family_count(std::span<const double> family) {
    std::optional<double> largest;
    for (double v : family) {
        if (!std::isnan(v) && (!largest || v > *largest)) largest = v;
    }
    if (!largest) return std::nullopt;
    const std::int64_t k = truncate_clamped(*largest);
    if (k < 0) throw ContentError(ContentError::Kind::Value, "negative family number " + number_text(*largest));
    return static_cast<std::uint64_t>(k);
}

void family_totals(std::span<const double> family, std::span<const double> local, std::span<double> out) {
    for (double& v : out) v = 0.0;
    for (std::size_t i = 0; i < family.size(); ++i) {
        const double j = family[i];
        // Family numbers start at 1, so family 2 adds to out[1]. This test comes before the length
        // check, so an observation without a usable family may lie beyond the end of local.
        if (!is_whole(j) || j < 1 || j > static_cast<double>(out.size())) continue;
        if (i >= local.size()) {
            throw ContentError(ContentError::Kind::Index, "observation " + std::to_string(i) +
                                                              " has a family but no local value (" +
                                                              std::to_string(local.size()) + " values)");
        }
        if (!std::isnan(local[i])) out[static_cast<std::size_t>(j) - 1] += local[i];
    }
}

GcpoLayout split_gcpo(double n_value, std::span<const double> rest) {
    const std::uint64_t m = rest.size();
    const std::int64_t n_signed = truncate_clamped(n_value);
    if (n_signed < 0) throw ContentError(ContentError::Kind::Value, "negative block length " + number_text(n_value));
    // Every range is cut at the end of the values, so a length beyond it acts as the end.
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(n_signed), m);
    auto cut = [m](std::uint64_t begin, std::uint64_t len) {
        const std::uint64_t b = std::min(begin, m);
        return Range{static_cast<std::size_t>(b), static_cast<std::size_t>(b + std::min(len, m - b))};
    };
    GcpoLayout out;
    out.values = cut(0, n);
    out.kld = cut(n, n);
    out.mean = cut(2 * n, n);
    out.sd = cut(3 * n, n);
    // Groups follow the four blocks, each as a length nn, then nn indices and nn correlations.
    // With n=2 and 12 values, the groups start at 8; a length of 1 there puts idx at 9 and corr at
    // 10, and the next length is read at 11. Each pass consumes at least the length, so the loop
    // ends.
    for (std::uint64_t off = 4 * n; off < m;) {
        const std::int64_t nn = truncate_clamped(rest[off], INT64_MIN, static_cast<std::int64_t>(m));
        ++off;
        GroupRecord g;
        if (nn > 0) {
            g.present = true;
            g.idx = cut(off, static_cast<std::uint64_t>(nn));
            off = std::min(off + static_cast<std::uint64_t>(nn), m);
            g.corr = cut(off, static_cast<std::uint64_t>(nn));
            off = std::min(off + static_cast<std::uint64_t>(nn), m);
        }
        // A length of zero or less still adds an entry with present unset, so later groups keep
        // their place in the list.
        out.groups.push_back(g);
    }
    return out;
}

}  // namespace velmor::diagnostics
