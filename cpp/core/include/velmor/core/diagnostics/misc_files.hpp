// Small binary and text files of the engine's misc block and results directory.
//
// misc/opt-trace.dat:        int32 nt, niter | int32 counts[niter] | float64 f[niter] |
//                            float64 theta[niter * nt], iteration by iteration
// linkfunctions.link:        int32 m | float64 link[m] (0-based link numbers, NaN for none)
// All little-endian, packed; bytes after the last field are not read.
#pragma once

#include "velmor/core/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor::diagnostics {

struct OptTrace {
    std::int32_t nt = 0;
    std::int32_t niter = 0;
    std::vector<std::int32_t> nfunc;  // niter values
    std::vector<double> f;            // niter values
    std::vector<double> theta;        // niter rows of nt values
};

// Nothing when the file ends before its fields or a count is negative.
std::optional<OptTrace> parse_opt_trace(Bytes bytes);

// The link numbers counted from 1 (NaN kept), or nothing when the file is shorter than its
// count says or the count is negative.
std::optional<std::vector<double>> parse_link_numbers(Bytes bytes);

// R[a][b] = C[a][b] / (sqrt(C[a][a]) sqrt(C[b][b])) with an exact 1 on the diagonal, for an
// n x n matrix stored row by row. A zero variance gives an infinite scale, a negative one NaN.
std::vector<double> correlation_from_covariance(std::span<const double> cov, std::size_t n);

// True when every byte of `head` that is not 0 is a tab, line feed, carriage return or
// printable ASCII (32 to 126): the test by which a file is taken for text.
bool looks_like_text(Bytes head);

}  // namespace velmor::diagnostics
