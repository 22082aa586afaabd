// The engine's saved latent-field configurations: misc/config/configs.dat (written after the
// optimisation) and misc/config_preopt/configs.dat (the richer form written before it).
//
// Both files are little-endian int32 and float64 values packed without padding, laid out by
// their header counts alone; a count of zero or less stands for no values. Every count, offset
// and product of counts is checked against the bytes of the file before anything is allocated
// or decoded, so a short or hostile file simply does not parse.
//
// After the optimisation (config/configs.dat):
//   int32 n, nz, ntheta | int32 i[nz] | int32 j[nz] | int32 nconfig, nc |
//   (nc > 0) float64 A[nc * n] row by row, float64 e[nc] |
//   nconfig blocks, back to back, each:
//     float64 log_post, log_post_orig | theta[ntheta] | mean[n] | improved_mean[n] |
//     skewness[n] | offsets[n] | Q[nz] | Qinv[nz] | Qprior_diag[n]
//
// Before the optimisation (config_preopt/configs.dat):
//   int32 lite, mpred, npred, mnpred, Npred, n, nz, prior_nz, ntheta |
//   int32 i[nz], j[nz], iprior[prior_nz], jprior[prior_nz] | int32 nconfig, nc |
//   (nc > 0) float64 A[nc * n], e[nc] | float64 offsets[mnpred] |
//   nconfig blocks at a fixed stride (bytes after the header / nconfig, rounded down), each:
//     float64 log_post, log_post_orig | theta[ntheta] | mean[n] | improved_mean[n] |
//     Q[nz] | Qinv[nz] | Qprior[prior_nz] | float64 flag pair |
//     (flag 1 > 0) cpo moments[3 * Npred] | (flag 2 > 0) gcpo moments[3 * Npred] |
//     optional: float64 payload flag; when exactly 1.0, predictor means[mnpred] and
//     variances[mnpred] | padding up to the stride
//   A block may read into the block after it (a block written without a payload flag takes
//   the next block's first value for it), never further: the last block may read up to the
//   end of the file, any other up to the end of its successor. A block whose fixed fields
//   reach beyond that makes the file unreadable; a payload that does is no payload.
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor::diagnostics {

// A sparsity pattern holding one triangle of a symmetric matrix, diagonal included, and the
// entries that complete the other triangle: every off-diagonal pair (a, b) is repeated as
// (b, a) after all of the stored pairs, in stored order. Nothing is summed or sorted.
class SymmetricPattern {
public:
    SymmetricPattern() = default;
    SymmetricPattern(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols);

    // Rows and columns of the stored pairs followed by their mirrored off-diagonal pairs.
    const std::vector<std::int32_t>& rows() const { return rows_; }
    const std::vector<std::int32_t>& cols() const { return cols_; }
    std::size_t size() const { return rows_.size(); }
    // `values` (one per stored pair) followed by the value of each mirrored pair.
    std::vector<double> expand(std::span<const double> values) const;

private:
    std::vector<std::int32_t> rows_;
    std::vector<std::int32_t> cols_;
    std::vector<std::size_t> off_diagonal_;  // positions k with rows[k] != cols[k]
};

struct Constraints {
    std::int32_t nc = 0;        // > 0 when present
    std::vector<double> A;      // nc rows of n values, row by row
    std::vector<double> e;      // nc values
};

struct PostoptConfig {
    double log_posterior = 0;       // normalised: the largest over the file is 0
    double log_posterior_orig = 0;  // likewise
    std::vector<double> theta;      // ntheta values (empty when ntheta <= 0)
    std::vector<double> mean;       // stored mean plus the block's offsets
    std::vector<double> improved_mean;
    std::vector<double> skewness;
    std::vector<double> Q;          // one value per stored pair
    std::vector<double> Qinv;
    std::vector<double> Qprior_diag;
};

struct PostoptFile {
    std::int32_t n = 0, nz = 0, ntheta = 0, nconfig = 0;
    std::vector<std::int32_t> i, j;
    std::optional<Constraints> constraints;
    std::optional<double> max_log_posterior;  // largest log_post_orig as stored; none without blocks
    std::vector<PostoptConfig> configs;
};

struct PreoptConfig {
    double log_posterior = 0;
    double log_posterior_orig = 0;
    std::vector<double> theta;
    std::vector<double> mean;
    std::vector<double> improved_mean;
    std::vector<double> Q, Qinv, Qprior;
    std::vector<double> cpo_moments;   // Npred rows of 3 values, row by row; empty when absent
    std::vector<double> gcpo_moments;
    std::vector<double> apredictor;    // mpred rows of (mean, variance); empty without payload
    std::vector<double> predictor;     // npred rows of (mean, variance)
};

struct PreoptFile {
    bool lite = false;
    std::int32_t mpred = 0, npred = 0, mnpred = 0, Npred = 0, n = 0, nz = 0, prior_nz = 0, ntheta = 0;
    std::int32_t nconfig = 0;
    std::vector<std::int32_t> i, j, iprior, jprior;
    std::optional<Constraints> constraints;
    std::vector<double> offsets;  // mnpred values
    std::optional<double> max_log_posterior;
    std::vector<PreoptConfig> configs;
};

// The whole file image parsed, or nothing when it does not fit its layout.
std::optional<PostoptFile> parse_postopt(Bytes bytes);
std::optional<PreoptFile> parse_preopt(Bytes bytes);

// Shifts the log posteriors so that the largest of each kind is 0 and returns the largest
// log_posterior_orig before the shift (nothing for no entries). The maxima run in list order
// and only a strictly greater value replaces the running one, so a NaN first value wins.
template <typename Config>
std::optional<double> normalise_log_posteriors(std::vector<Config>& configs) {
    if (configs.empty()) return std::nullopt;
    double max_lp = configs.front().log_posterior;
    double max_orig = configs.front().log_posterior_orig;
    for (const auto& c : configs) {
        if (c.log_posterior > max_lp) max_lp = c.log_posterior;
        if (c.log_posterior_orig > max_orig) max_orig = c.log_posterior_orig;
    }
    for (auto& c : configs) {
        c.log_posterior -= max_lp;
        c.log_posterior_orig -= max_orig;
    }
    return max_orig;
}

}  // namespace velmor::diagnostics
