// A marginal density given as a table of points (x_i, y_i), y_i the density at x_i up to a
// constant factor, and the cleaning every computation on it starts from.
//
// Cleaning sorts the points by x, merges points with the same x into one (the mean of their
// densities) and drops points of zero density: the density is interpolated on the log scale,
// where a zero has no value. What is left must hold at least two points.
#pragma once

#include "velmor/core/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace velmor::marginals {

// A table that cannot describe a density (lengths differ, too few points, a non-finite value,
// a negative density). The message starts "marginal: " and names the column and the row as
// given.
class TableError : public Error {
public:
    explicit TableError(const std::string& what) : Error(Kind::Value, "marginal: " + what) {}
};

struct Table {
    std::vector<double> x;  // strictly increasing
    std::vector<double> y;  // positive
};

// What happens to a row with a non-finite value or a negative density: Strict refuses the
// table, Lenient drops the row.
enum class Cleaning { Strict, Lenient };

// The cleaned table of the rows (x[i], y[i]); TableError when there is none.
Table clean_table(std::span<const double> x, std::span<const double> y, Cleaning mode = Cleaning::Strict);

// The shortest text that reads back as `v` ("0.25", "nan", "-inf", "1e-05"), for messages.
std::string number_text(double v);

}  // namespace velmor::marginals
