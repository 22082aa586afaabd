/*
 * Turns a table of density values into a distribution that can be evaluated, inverted and
 * summarised. A cubic spline through the logs of the table is sampled on a finer grid, and between
 * grid nodes the log density is taken as linear, which gives closed forms for masses, cdf and
 * quantiles. The constructor builds the grid and its tables, and the const methods read them.
 * Densities come from the spline itself, the cdf and moments from the grid cells. The free
 * functions evaluate a marginal over arrays or make grids from it.
 */
#include "velmor/core/marginals/marginal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmor::marginals {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Below this |s h| a cell's density is taken as flat: the exp-linear forms lose their digits
// to cancellation while the flat ones are exact to O((s h)^2).
constexpr double kFlatCell = 1e-9;

// The values have to be positive for the logs to be finite.
std::vector<double> log_values(const std::vector<double>& y) {
    std::vector<double> out(y.size());
    std::transform(y.begin(), y.end(), out.begin(), [](double v) { return std::log(v); });
    return out;
}

// The mean offset inside a cell of width h under the density exp(s u), as a fraction of h:
// 1 / (1 - exp(-g)) - 1 / g with g = s h, 1/2 + g/12 near zero.
double centre_fraction(double g) {
    // Near zero both terms of the closed form grow like 1/g and cancel, and at g = 0 it divides by
    // zero. For g = 1 it gives 1.582 - 1 = 0.582, right of the middle as the density rises.
    if (std::abs(g) < 1e-4) return 0.5 + g / 12;
    return 1 / (-std::expm1(-g)) - 1 / g;
}

}  // namespace

// spline_ is built from table_, so table_ has to be declared before it in the class: members are
// initialised in the order of declaration.
Marginal::Marginal(Table table, std::size_t grid_points)
    : table_(std::move(table)), spline_(table_.x, log_values(table_.y)) {
    const std::vector<double>& x = table_.x;
    const double range = upper() - lower();
    const std::size_t target = std::max<std::size_t>(grid_points, 2) - 1;  // cells wanted in all

    grid_.push_back(x.front());
    for (std::size_t j = 0; j + 1 < x.size(); ++j) {
        // The index of the first grid cell of knot interval j. One more entry after the loop holds
        // the number of cells, so interval j ends where j + 1 begins.
        first_cell_.push_back(grid_.size() - 1);
        const double len = x[j + 1] - x[j];
        // Cells are shared out by length and rounded up, so the grid can be larger than asked for.
        // Knots 0, 1, 4 with 10 cells wanted get 3 and 8, 11 in all.
        const auto cells = static_cast<std::size_t>(std::max(1.0, std::ceil(static_cast<double>(target) * len / range)));
        grid_log_.push_back(spline_.on_interval(j, x[j]));
        for (std::size_t k = 1; k < cells; ++k) {
            const double t = x[j] + len * static_cast<double>(k) / static_cast<double>(cells);
            grid_.push_back(t);
            grid_log_.push_back(spline_.on_interval(j, t));
        }
        grid_.push_back(x[j + 1]);
    }
    grid_log_.push_back(spline_.on_interval(x.size() - 2, x.back()));
    first_cell_.push_back(grid_.size() - 1);

    // With the highest node at 0 no exponential below can overflow, whatever the scale of the
    // table. log_normaliser_ takes the shift back in.
    const double shift = *std::max_element(grid_log_.begin(), grid_log_.end());
    for (double& v : grid_log_) v -= shift;

    const std::size_t cells = grid_.size() - 1;
    cumulative_.assign(grid_.size(), 0.0);
    weights_.assign(grid_.size(), 0.0);
    mass_.resize(cells);
    rise_.resize(cells);
    rise_em1_.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        const double h = grid_[i + 1] - grid_[i];
        const double la = grid_log_[i], lb = grid_log_[i + 1];
        const double g = lb - la;
        const double d = std::abs(g);
        // The integral of an exponential over the cell, written from its higher end so that d >= 0
        // for a rise and a fall alike. With h = 1 and logs 0 and -1 it is 1 - exp(-1) = 0.632.
        const double mass = d < kFlatCell ? h * std::exp(0.5 * (la + lb)) : h * std::exp(std::max(la, lb)) * (-std::expm1(-d)) / d;
        mass_[i] = mass;
        rise_[i] = g;
        // exp(-|g|) - 1, between -1 and 0, kept because cell_fraction() and cell_inverse() both
        // need it for either sign of g.
        rise_em1_[i] = std::expm1(-d);
        cumulative_[i + 1] = cumulative_[i] + mass;
        // The cell's mass is split between its two nodes so that their weighted mean is the mean
        // inside the cell. A flat cell gives half to each.
        const double right = mass * centre_fraction(grid_log_[i + 1] - grid_log_[i]);
        weights_[i] += mass - right;
        weights_[i + 1] += right;
    }
    const double total = cumulative_.back();
    for (double& w : weights_) w /= total;
    // The log of the integral of exp(spline) before the shift, which is what log_density()
    // subtracts.
    log_normaliser_ = std::log(total) + shift;

    // A table that shortens the search in cell_below(): entry b is the cell reached at the share b
    // / cells of the total. Cumulative masses 0, 1, 4 in 2 cells are probed at 0, 2, 4 and give 0,
    // 1, 1. As the probes ascend, i moves forward only.
    probability_cell_.resize(cells + 1);
    std::size_t i = 0;
    for (std::size_t b = 0; b <= cells; ++b) {
        const double mass = total * static_cast<double>(b) / static_cast<double>(cells);
        while (i + 1 < cells && cumulative_[i + 1] <= mass) ++i;
        probability_cell_[b] = i;
    }
}

// The grid cell [grid_[i], grid_[i + 1]) that holds t, for t inside the range: the knot
// interval by bisection, the cell inside it by its even spacing.
std::size_t Marginal::cell_of(double t) const {
    const std::size_t j = spline_.interval_of(t);
    const std::size_t first = first_cell_[j], end = first_cell_[j + 1];
    const double x0 = table_.x[j], x1 = table_.x[j + 1];
    const double offset = std::floor((t - x0) / (x1 - x0) * static_cast<double>(end - first));
    // Rounding in the division can land one cell off near a node, so the guess is held inside the
    // interval and then moved until its nodes enclose t.
    std::size_t i = first + static_cast<std::size_t>(std::clamp(offset, 0.0, static_cast<double>(end - first - 1)));
    while (i > first && grid_[i] > t) --i;
    while (i + 1 < end && grid_[i + 1] <= t) ++i;
    return i;
}

// The last grid cell whose lower node has at most `mass` below it, for 0 <= mass < total:
// between the cells of the neighbouring probability entries, mostly one or two apart.
std::size_t Marginal::cell_below(double mass) const {
    const std::size_t cells = grid_.size() - 1;
    const double scaled = mass / cumulative_.back() * static_cast<double>(cells);
    const auto b = static_cast<std::size_t>(std::clamp(scaled, 0.0, static_cast<double>(cells - 1)));
    // The search starts at the cell found for the probe below `mass` and runs one past the cell
    // for the probe above it, limited to the existing cells.
    const std::size_t from = probability_cell_[b], to = std::min(probability_cell_[b + 1] + 1, cells);
    const auto begin = cumulative_.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = cumulative_.begin() + static_cast<std::ptrdiff_t>(to);
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(begin, end, mass) - cumulative_.begin());
    // upper_bound finds the first node with more than `mass` below it, and the cell starts one
    // node earlier. With masses 0, 1, 4 and mass 2, the search over node 1 alone ends at 2 and
    // gives cell 1.
    return i == 0 ? 0 : i - 1;
}

// The share of cell i's mass below grid_[i] + d.
double Marginal::cell_fraction(std::size_t i, double d) const {
    const double h = grid_[i + 1] - grid_[i];
    const double g = rise_[i];
    if (std::abs(g) < kFlatCell) return d / h;
    const double s = g / h;
    // For a fall, rise_em1_ is exp(g) - 1, so this is the integral up to d over that of the whole
    // cell; the ratio runs from 0 at d = 0 to 1 at d = h.
    if (g < 0) return std::expm1(s * d) / rise_em1_[i];
    // exp(s (d - h)) (1 - exp(-s d)) / (1 - exp(-g)): no overflow for a steep rise.
    return std::exp(s * (d - h)) * std::expm1(-s * d) / rise_em1_[i];
}

// The offset d in cell i below which lies `fraction` of its mass.
double Marginal::cell_inverse(std::size_t i, double fraction) const {
    const double h = grid_[i + 1] - grid_[i];
    const double g = rise_[i];
    double d;
    if (std::abs(g) < kFlatCell) {
        d = fraction * h;
    } else if (g < 0) {
        // Solves the falling case of cell_fraction() for d.
        d = std::log1p(fraction * rise_em1_[i]) / (g / h);
    } else {
        // Here 1 + rise_em1_ is exp(-g). A fraction of 0 gives log(exp(-g)) / (g / h) = -h and
        // hence d = 0, and a fraction of 1 gives d = h.
        d = h + std::log(fraction + (1 - fraction) * (1 + rise_em1_[i])) / (g / h);
    }
    // Rounding may push d slightly outside the cell, which would break the order of quantiles
    // across cells.
    return std::clamp(d, 0.0, h);
}

// The density ends at the table: outside it the log is -inf, although the spline itself goes on as
// a straight line. NaN is passed through.
double Marginal::log_density(double t) const {
    if (std::isnan(t)) return t;
    if (t < lower() || t > upper()) return -kInf;
    return spline_(t) - log_normaliser_;
}

double Marginal::density(double t) const { return std::exp(log_density(t)); }

// Unlike log_density() this does not stop at the ends but follows the spline's tangent lines. The
// normaliser is a constant, so it drops out of the derivatives.
double Marginal::log_spline(double t, int deriv) const {
    const double v = spline_(t, deriv);
    return deriv == 0 ? v - log_normaliser_ : v;
}

// The ends are settled first because cell_of() expects a point inside the range. The result is the
// mass of the cells before t plus a share of its own cell, over the total.
double Marginal::cdf(double t) const {
    if (std::isnan(t)) return t;
    if (t <= lower()) return 0.0;
    if (t >= upper()) return 1.0;
    const std::size_t i = cell_of(t);
    const double below = cumulative_[i] + mass_[i] * cell_fraction(i, t - grid_[i]);
    return std::min(1.0, below / cumulative_.back());
}

// The inverse of cdf() on the same cells: find the cell that holds the target mass, then the
// offset inside it. NaN is passed through, and p outside [0, 1] throws.
double Marginal::quantile(double p) const {
    if (std::isnan(p)) return p;
    if (p < 0 || p > 1) throw Error(Error::Kind::Value, "probability outside [0, 1]: " + number_text(p));
    if (p == 0) return lower();
    if (p == 1) return upper();
    const double target = p * cumulative_.back();
    const std::size_t i = std::min(cell_below(target), grid_.size() - 2);
    const double mass = mass_[i];
    // A cell far in a tail can underflow to zero mass; its lower node is then the answer, without
    // a division by zero.
    const double fraction = mass > 0 ? std::clamp((target - cumulative_[i]) / mass, 0.0, 1.0) : 0.0;
    return grid_[i] + cell_inverse(i, fraction);
}

double Marginal::mode() const {
    const std::size_t top =
        static_cast<std::size_t>(std::max_element(grid_log_.begin(), grid_log_.end()) - grid_log_.begin());
    // The maximum of the spline lies within one grid cell of the highest node: look at the
    // stationary points of the knot intervals that meet those cells, and at their ends.
    const double from = grid_[top == 0 ? 0 : top - 1];
    const double to = grid_[std::min(top + 1, grid_.size() - 1)];
    // The highest node is the starting candidate, so the result is never worse than it, even where
    // no stationary point qualifies.
    double best = grid_[top], best_value = spline_(best);
    auto consider = [&](double t) {
        // Knot intervals can reach beyond the two neighbouring cells, so their stationary points
        // are filtered here.
        if (t < from || t > to) return;
        const double v = spline_(t);
        if (v > best_value) best = t, best_value = v;
    };
    for (std::size_t j = spline_.interval_of(from); j <= spline_.interval_of(to); ++j) {
        for (double t : spline_.stationary_points(j)) consider(t);
    }
    return best;
}

// The width of the interval with probability a below it and p inside. The minimum absorbs a sum a
// + p that rounds just above 1, which quantile() would reject.
double Marginal::interval_length(double a, double p) const {
    return quantile(std::min(1.0, a + p)) - quantile(a);
}

// An interval is fixed by the probability a left below it, so the search is over a in [0, 1 - p]
// for the smallest interval_length().
Interval Marginal::shortest_interval(double p) const {
    if (!(p > 0 && p <= 1)) throw Error(Error::Kind::Value, "probability outside (0, 1]: " + number_text(p));
    if (p == 1) return {lower(), upper()};
    // Scan the lower-tail probabilities of the grid nodes, then narrow the best bracket by
    // golden sections; the length is unimodal in the lower-tail probability when the density is.
    const double total = cumulative_.back();
    const double last = 1 - p;
    std::vector<double> starts;
    for (double c : cumulative_) {
        const double a = c / total;
        if (a >= last) break;
        starts.push_back(a);
    }
    // The largest lower tail allowed closes the list, so `starts` is never empty and covers the
    // interval that ends at upper().
    starts.push_back(last);
    std::size_t best = 0;
    double best_length = kInf;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const double len = interval_length(starts[k], p);
        if (len < best_length) best = k, best_length = len;
    }
    // The neighbours of the best start enclose the minimum; at either end of the list the start
    // itself serves as the bound.
    double lo = starts[best == 0 ? 0 : best - 1], hi = starts[std::min(best + 1, starts.size() - 1)];
    // With this ratio one inner point of the old bracket is an inner point of the new one, so a
    // step costs one new length. On [0, 1] the points are 0.382 and 0.618; keeping [0, 0.618]
    // makes 0.382 the upper one.
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    double c = hi - ratio * (hi - lo), d = lo + ratio * (hi - lo);
    double fc = interval_length(c, p), fd = interval_length(d, p);
    for (int it = 0; it < 200 && hi - lo > 1e-15; ++it) {
        if (fc <= fd) {
            hi = d, d = c, fd = fc;
            c = hi - ratio * (hi - lo);
            fc = interval_length(c, p);
        } else {
            lo = c, c = d, fc = fd;
            d = lo + ratio * (hi - lo);
            fd = interval_length(d, p);
        }
    }
    double a = fc <= fd ? c : d;
    // With several peaks the narrowing may settle on a worse spot than the scan had found, in
    // which case the scanned start is kept.
    if (std::min(fc, fd) > best_length) a = starts[best];
    return {quantile(a), quantile(std::min(1.0, a + p))};
}

// Sums over the node weights, which add up to 1 after the division in the constructor. The second
// pass needs the finished mean.
Moments Marginal::moments() const {
    double mean = 0;
    for (std::size_t i = 0; i < grid_.size(); ++i) mean += weights_[i] * grid_[i];
    double var = 0;
    for (std::size_t i = 0; i < grid_.size(); ++i) var += weights_[i] * (grid_[i] - mean) * (grid_[i] - mean);
    return {mean, std::sqrt(var)};
}

// `out` needs room for as many values as x holds; the same goes for the three functions that
// follow.
void evaluate_density(const Marginal& m, std::span<const double> x, std::span<double> out, bool log) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = log ? m.log_density(x[i]) : m.density(x[i]);
}

void evaluate_cdf(const Marginal& m, std::span<const double> x, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = m.cdf(x[i]);
}

void evaluate_quantile(const Marginal& m, std::span<const double> p, std::span<double> out) {
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = m.quantile(p[i]);
}

void evaluate_log_spline(const Marginal& m, std::span<const double> x, std::span<double> out, int deriv) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = m.log_spline(x[i], deriv);
}

// `values` is stored row by row, one row for each grid node and `columns` numbers in it, so weight
// i applies to values[i * columns + k]. Each result is the weighted sum of one column.
std::vector<double> expectation(const Marginal& m, std::span<const double> values, std::size_t columns) {
    const std::span<const double> w = m.weights();
    std::vector<double> out(columns, 0.0);
    for (std::size_t i = 0; i < w.size(); ++i) {
        for (std::size_t k = 0; k < columns; ++k) out[k] += w[i] * values[i * columns + k];
    }
    return out;
}

// Splits each knot interval into `factor` equal parts, 0 counting as 1, and can add points beyond
// both ends over `extend` times the range. Knots 0, 1, 4 with factor 2 give 0, 0.5, 1, 2.5, 4.
std::vector<double> refined_grid(const Marginal& m, std::size_t factor, double extend) {
    const std::vector<double>& x = m.table().x;
    factor = std::max<std::size_t>(factor, 1);
    std::vector<double> inner;
    inner.reserve((x.size() - 1) * factor + 1);
    for (std::size_t j = 0; j + 1 < x.size(); ++j) {
        for (std::size_t k = 0; k < factor; ++k) {
            inner.push_back(x[j] + (x[j + 1] - x[j]) * static_cast<double>(k) / static_cast<double>(factor));
        }
    }
    inner.push_back(x.back());
    // Written as a negation so that a NaN also means no extension.
    if (!(extend > 0)) return inner;

    const double range = m.upper() - m.lower();
    const double step = range / static_cast<double>(inner.size() - 1);
    const double width = extend * range;
    // Enough points to keep the added spacing at or below the mean spacing inside. In the example
    // with extend 0.5 the range is 4, the step 1 and the width 2, so two points go on each side:
    // -2, -1 and 5, 6.
    const auto added = static_cast<std::size_t>(std::ceil(width / step));
    std::vector<double> out;
    out.reserve(inner.size() + 2 * added);
    // Counting down puts the farthest point first and keeps the whole grid ascending.
    for (std::size_t k = added; k > 0; --k) out.push_back(m.lower() - width * static_cast<double>(k) / static_cast<double>(added));
    out.insert(out.end(), inner.begin(), inner.end());
    for (std::size_t k = 1; k <= added; ++k) out.push_back(m.upper() + width * static_cast<double>(k) / static_cast<double>(added));
    return out;
}

std::vector<double> even_grid(const Marginal& m, std::size_t points) {
    points = std::max<std::size_t>(points, 2);
    std::vector<double> out(points);
    const double lo = m.lower(), hi = m.upper();
    for (std::size_t k = 0; k < points; ++k) {
        out[k] = lo + (hi - lo) * static_cast<double>(k) / static_cast<double>(points - 1);
    }
    // The end is set exactly, because a point that rounds past upper() would have density zero.
    out.back() = hi;
    return out;
}

// The log of the integral of exp(log_y), with the same log-linear cells as the constructor. Both
// spans need the same length and at least one value. Taking out the largest log first keeps the
// sum in range for very large or very small densities.
double log_integral(std::span<const double> x, std::span<const double> log_y) {
    const double shift = *std::max_element(log_y.begin(), log_y.end());
    double total = 0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double h = x[i + 1] - x[i];
        const double la = log_y[i] - shift, lb = log_y[i + 1] - shift;
        const double d = std::abs(lb - la);
        total += d < kFlatCell ? h * std::exp(0.5 * (la + lb)) : h * std::exp(std::max(la, lb)) * (-std::expm1(-d)) / d;
    }
    return std::log(total) + shift;
}

}  // namespace velmor::marginals
