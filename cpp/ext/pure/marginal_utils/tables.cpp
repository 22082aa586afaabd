// Smoothed and cleaned tables, returned in the form the marginal came in.
#include "marginal_utils.hpp"

#include <cmath>

namespace velmor::ext::marginal_utils {

namespace {

// The normalised log density on `grid`, the spline continued beyond the table's range; when
// the grid reaches beyond that range, renormalised to integrate to one over the grid.
std::vector<double> log_density_on(const vm::Marginal& m, const std::vector<double>& grid) {
    std::vector<double> out(grid.size());
    // The last argument 0 asks for the spline itself, not a derivative, so out holds log
    // densities.
    vm::evaluate_log_spline(m, grid, out, 0);
    // Reads the two ends of the grid, which therefore has to be non-empty and ascending. A grid
    // within the range skips the step, since the spline is already normalised over the table's
    // range.
    if (grid.front() < m.lower() || grid.back() > m.upper()) {
        // Subtracting a log integral divides the density by the integral: if the wider grid holds
        // a mass of 1.05, shift is about 0.049 and each density is divided by 1.05.
        const double shift = vm::log_integral(grid, out);
        for (double& v : out) v -= shift;
    }
    return out;
}

// Shared last step of smarginal and sfmarginal, which differ in how they choose the grid.
// Exponentiation comes after log_density_on, because the renormalisation there works on logs. The
// grid itself becomes the x column of the result.
py::object smooth_result(const Args& a, Form form, const vm::Marginal& m, std::vector<double> grid, bool log) {
    std::vector<double> values = compute([&] {
        std::vector<double> v = log_density_on(m, grid);
        if (!log) {
            for (double& e : v) e = std::exp(e);
        }
        return v;
    });
    return table_result(a, form, grid, values);
}

// The default extrapolate of 0 keeps the grid within the table's range. For a table from 0 to 4, a
// value of 0.5 widens it by 2 on each side, to run from -2 to 6.
py::object smarginal(Args& a) {
    const long long factor = a.integer("factor");
    if (factor < 1) pykit::raise(PyExc_ValueError, "factor must be at least 1, got " + std::to_string(factor));
    const double extrapolate = a["extrapolate"].cast<double>();
    // Written as a negated range test so that NaN, for which each comparison is false, is refused
    // as well.
    if (!(extrapolate >= 0 && extrapolate <= 10)) {
        pykit::raise(PyExc_ValueError, "extrapolate must lie in [0, 10], got " + pykit::float_repr(extrapolate));
    }
    // Left unset here; marginal_argument writes it through the pointer before it is used.
    Form form;
    const vm::Marginal m = marginal_argument(a, &form);
    // A factor of 15 puts 14 points into each gap, so 10 distinct table points become 10 + 9 * 14
    // = 136. A factor of 1 adds none.
    std::vector<double> grid = compute([&] { return vm::refined_grid(m, static_cast<std::size_t>(factor), extrapolate); });
    return smooth_result(a, form, m, std::move(grid), a.flag("log"));
}

py::object sfmarginal(Args& a) {
    const long long n = a.integer("n");
    // The grid includes both ends of the table's range, which takes at least two points.
    if (n < 2) pykit::raise(PyExc_ValueError, "n must be at least 2, got " + std::to_string(n));
    Form form;
    const vm::Marginal m = marginal_argument(a, &form);
    std::vector<double> grid = compute([&] { return vm::even_grid(m, static_cast<std::size_t>(n)); });
    return smooth_result(a, form, m, std::move(grid), a.flag("log"));
}

py::object marginal_fix(Args& a) {
    // Reads the raw table instead of calling marginal_argument, whose strict cleaning would refuse
    // the very rows this function is meant to drop.
    TableArgument t = table_argument(a);
    vm::Table clean = compute([&] {
        vm::Table c = vm::clean_table(t.x, t.y, vm::Cleaning::Lenient);
        // A marginal is built from the cleaned table just to learn its normaliser; c itself is
        // kept, as its densities are scaled next. If the unscaled density integrates to 4, the
        // scale is exp(-log 4) = 0.25 and a density of 2 becomes 0.5.
        const double scale = std::exp(-vm::Marginal(c).log_normaliser());
        for (double& v : c.y) v *= scale;
        return c;
    });
    // The result can have fewer rows than the input, since cleaning drops and merges some, but it
    // keeps the caller's form.
    return table_result(a, t.form, clean.x, clean.y);
}

}  // namespace

void register_tables(pykit::Module& mod) {
    mod.def("keld_smarginal",
            {arg("marginal"), arg("log").flag() = false, arg("factor").integer() = 15, arg("extrapolate").real() = 0.0},
            smarginal,
            "Spline-smoothed table of the marginal: the normalised density (log density with\n"
            "`log` true) of keld_dmarginal at the table's points with factor - 1 more points\n"
            "evenly inside each gap between them. With `extrapolate` > 0 the grid reaches that\n"
            "many times the table's range further on each side, the log-density spline\n"
            "continued as its end tangents, and the table is renormalised to integrate to one\n"
            "over the wider range. Returned in the form the marginal came in (an (n, 2) array,\n"
            "a dict of arrays 'x' and 'y', or a data frame).");
    mod.def("keld_sfmarginal", {arg("marginal"), arg("n").integer() = 2048, arg("log").flag() = false}, sfmarginal,
            "Smoothed table of the marginal on a fine even grid: the normalised density (log\n"
            "density with `log` true) of keld_dmarginal at n evenly spaced points from the\n"
            "lowest to the highest point of the table. Returned in the form the marginal came\n"
            "in.");
    mod.def("keld_marginal_fix", {arg("marginal")}, marginal_fix,
            "Cleaned and normalised table: rows with a non-finite value or a negative density\n"
            "dropped, the rest sorted by x, rows with equal x merged into one (their mean\n"
            "density), rows of zero density dropped, and the densities scaled so that the\n"
            "density of keld_dmarginal integrates to one over the table's range. Returned in the\n"
            "form the marginal came in. ValueError when fewer than two points of positive\n"
            "density remain.");
}

}  // namespace velmor::ext::marginal_utils
