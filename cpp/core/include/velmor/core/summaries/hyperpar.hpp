// The number files of a hyperparameter directory, as float64 vectors already read.
//
//   summary.dat    (0, mean, sd): three or more values give values 1 and 2; exactly two give
//                  values 0 and 1 (a file without the leading 0)
//   quantiles.dat, cdf.dat
//                  header form (0, count, p1, v1, p2, v2, ...): value 0 is zero (|v| < 1e-12)
//                  and an even number of values follows the first two; else plain pairs
//                  (p1, v1, p2, v2, ...), an odd last value dropped
//   mode.dat       header form (0, 1, p, mode): at least four values, value 0 zero and value 1
//                  rounding (halves to even) to 1; else the second value of the first pair
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace velmor::summaries {

// (mean, sd), or nothing for fewer than two values.
std::optional<std::pair<double, double>> hyperpar_mean_sd(std::span<const double> v);

// Whether a quantile or cdf file is in the header form; its pairs then start at value 2.
bool hyperpar_pairs_have_header(std::span<const double> v);

struct HyperparMode {
    enum class Kind {
        None,             // no mode: an empty file or a single value
        Value,            // the mode is `value`
        UnroundableCount  // the header test must round value 1, which is NaN or infinite
    } kind = Kind::None;
    double value = 0.0;   // Value: the mode; UnroundableCount: value 1
};
HyperparMode hyperpar_mode(std::span<const double> v);

}  // namespace velmor::summaries
