// velmor._api: the fixed-effect design. The fixed terms with the intercept settled, how factor
// columns are expanded, and the dense design matrix X with its column names; for a Cox model,
// the intercept that carries its hazard's level, and its strata's levels.
#include "data.hpp"
#include "driver.hpp"

#include "velmor/core/random/index.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace velmor::ext::api {

namespace {

namespace vd = velmor::design;
namespace vr = velmor::random;

constexpr const char* kStrataCoding = "baseline.hazard.strata.coding";
// The label of a Cox model's strata's levels: the random component's, or the prefix of the
// factor's columns, each followed by the stratum's number.
constexpr const char* kStratumFactor = "baseline.hazard.stratum";

// The control's fixed.expand_factor_strategy, trimmed and lower case; anything unreadable
// counts as the default.
py::object expand_strategy(const DriverState& s) {
    try {
        py::object fixed = s.control_resolved.attr("get")("fixed", py::dict());
        py::object value = fixed.attr("get")("expand_factor_strategy", "model.matrix");
        return py::str(value).attr("strip")().attr("lower")();
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return py::str("model.matrix");
    }
}

// Whether the terms hold the intercept, in any of its spellings: the factor rule drops a
// reference level exactly when the design has an intercept column.
bool has_intercept(const py::object& terms) {
    for (py::handle term : terms) {
        if (data::intercept_form(term) != data::InterceptForm::None) return true;
    }
    return false;
}

// The baseline hazard of a Cox model sums to zero (in each stratum), so the intercept is its
// level: without one the log hazard would be held at 0 and a covariate with a non-zero mean
// would take up the level. A Cox model has its intercept whatever the intercept rule says, and
// is then the model with an intercept, its factors coded against their first level.
py::object with_hazard_level(const DriverState& s, py::object terms) {
    if (!s.cox || has_intercept(terms)) return terms;
    py::list out;
    out.append("1");
    for (py::handle term : terms) out.append(term);
    return out;
}

// The stratum of each row as a position among the strata (0 for the smallest number), and the
// strata's numbers; nothing when a row has no stratum, a number below 1, or the coding is not
// one number per row of eta: the replicates of the hazard refuse those, naming the component.
bool stratum_positions(const DriverState& s, vr::ValueIndex<std::int64_t>& index) {
    pykit::F64Array numbers;
    if (!pykit::guarded([&] { numbers = pykit::flat<double>(data::numeric_values(s.a, s.df[kStrataCoding])); })) {
        return false;
    }
    std::optional<vr::NumberProblem> problem;
    {
        auto v = pykit::view(numbers);
        pykit::ReleasedGil nogil;
        problem = vr::index_ids(v, index);
    }
    if (problem || index.locations.empty() || index.locations.front() < 1) return false;
    if (static_cast<long long>(index.positions.size()) != s.n) return false;
    return std::none_of(index.positions.begin(), index.positions.end(), [](std::int64_t p) { return p < 0; });
}

// The model's own factor of the strata: a term naming a column that is not numeric (a factor,
// expanded into indicator columns) and splits the rows as the strata do. Its columns carry the
// strata's levels already; a second factor of them would be aliased with it.
py::object factor_of_strata(const DriverState& s, const py::object& terms, const std::vector<std::int64_t>& strata) {
    py::object pd = s.g("pd"), np = s.g("np");
    py::object columns = s.df.attr("columns");
    for (py::handle term : terms) {
        if (!PyUnicode_Check(term.ptr())) continue;
        py::str name = term.attr("strip")();
        if (data::contains(name, py::str("*")) || data::contains(name, py::str(":"))) continue;
        if (!data::contains(columns, name)) continue;
        py::object column = s.df[name];
        if (py::len(column) != strata.size()) continue;
        if (pykit::truth(pd.attr("api").attr("types").attr("is_numeric_dtype")(column))) continue;
        py::object codes;
        if (py::isinstance(column.attr("dtype"), pd.attr("CategoricalDtype"))) {
            codes = column.attr("cat").attr("codes");
        } else {
            codes = pd.attr("factorize")(column, py::arg("use_na_sentinel") = true)[py::int_(0)];
        }
        pykit::I64Array levels = pykit::flat<std::int64_t>(pykit::asarray<std::int64_t>(np, codes));
        bool same = false;
        {
            auto v = pykit::view(levels);
            pykit::ReleasedGil nogil;
            same = vd::same_partition(v, strata);
        }
        if (same) return name;
    }
    return py::none();
}

// A column of the model's that takes one value within every stratum lies in the span of the
// intercept and the strata's levels: the two take it up together, and it comes back at its
// prior. The strata's levels are what the stratified model means; the column is named.
void warn_columns_constant_within_strata(const DriverState& s) {
    if (s.fixed_cols.is_none() || py::len(s.fixed_cols) == 0) return;
    py::array_t<double, py::array::f_style | py::array::forcecast> X(s.X);
    if (X.ndim() != 2) return;
    const auto rows = static_cast<std::size_t>(X.shape(0));
    const auto cols = static_cast<std::size_t>(X.shape(1));
    if (cols != py::len(s.fixed_cols)) return;
    std::vector<bool> constant(cols, false);
    {
        const double* data = X.data();
        pykit::ReleasedGil nogil;
        for (std::size_t j = 0; j < cols; ++j) {
            constant[j] = vd::constant_within_levels(std::span<const double>(data + j * rows, rows), s.stratum_rows);
        }
    }
    py::list named;
    for (std::size_t j = 0; j < cols; ++j) {
        py::object label = s.fixed_cols[py::int_(j)];
        if (!constant[j] || (PyUnicode_Check(label.ptr()) && label.equal(py::str("(Intercept)")))) continue;
        named.append(py::str("'{}'").format(label));
    }
    if (named.empty()) return;
    const bool one = py::len(named) == 1;
    py::module_::import("warnings").attr("warn")(
        py::str("family='coxph' with strata: the fixed-effect column{} {} take{} one value within each stratum, so the "
                "strata's levels ('{}', which the fit adds) take {} up: a stratified Cox model compares "
                "subjects within their stratum only, and {} not identified beside the strata.")
            .format(one ? "" : "s", py::str(", ").attr("join")(named), one ? "s" : "", kStratumFactor,
                    one ? "it" : "them", one ? "it is" : "they are"),
        py::handle(PyExc_RuntimeWarning), 1);
}

// The precision that the fixed effects' prior gives every one of the strata's columns, when
// that prior is N(0, 1/prec) with prec > 0 for all of them: the prior of an iid of fixed
// precision prec over the levels. Nothing when it is not (a mean other than 0, a flat prior,
// priors that differ by column) or cannot be read (the linear sections then say why).
std::optional<double> shared_level_precision(const DriverState& s, const py::list& labels) {
    py::object control = s.control_resolved.attr("get")("fixed", py::dict());
    if (!PyDict_Check(control.ptr())) return std::nullopt;
    py::object prior_of = pykit::import("velmor.sections").attr("_fixed_prior");
    std::optional<double> shared;
    bool alike = true;
    const bool read = pykit::guarded([&] {
        for (py::handle label : labels) {
            py::tuple prior = prior_of(control, label);
            const double mean = prior[0].cast<double>(), prec = prior[1].cast<double>();
            if (mean != 0.0 || !(prec > 0.0) || (shared && *shared != prec)) {
                alike = false;
                return;
            }
            shared = prec;
        }
    });
    if (!read || !alike) return std::nullopt;
    return shared;
}

// The strata's levels as a random component: an iid over the strata 2..K of fixed precision
// `prec`, each row's id its stratum's number, none in the first stratum.
void plan_stratum_levels(DriverState& s, const vr::ValueIndex<std::int64_t>& index, double prec) {
    std::vector<double> ids;
    {
        pykit::ReleasedGil nogil;
        ids = vd::ids_beside_first_level(index.positions, index.locations);
    }
    py::dict precision;
    precision["initial"] = s.g("math").attr("log")(prec);
    precision["fixed"] = true;
    py::dict hyper;
    hyper["prec"] = precision;
    py::dict spec;
    spec["id"] = kStratumFactor;
    spec["model"] = "iid";
    spec["hyper"] = hyper;
    s.stratum_levels = spec;
    s.stratum_level_ids = pykit::to_array(ids);
}

// A stratified Cox model gives each stratum a baseline hazard of its own, level included. The
// hazard replicated by stratum sums to zero in every replicate around the one intercept, so the
// strata's levels join the model beside it: the levels of the strata 2..K, with the prior of
// fixed effects, the first stratum the reference whatever the strategy for the model's own
// factors, since the Cox model always has its intercept. It is the Poisson model with the
// exposures, the replicated hazard and the strata as a factor.
//
// The levels are a nuisance part of the hazard (the stratified model has no coefficients for
// them), and with one stratum per matched set there are thousands of them. Each fixed effect is
// a section, a file and a directory of results of its own, and the fit would cost many times
// the model; so the levels are one random component, "baseline.hazard.stratum", an iid over
// the strata 2..K of fixed precision, which is the factor's prior N(0, 1/prec) for each level:
// the same posterior, at the cost of one component with one id per row. Where the fixed effects'
// prior is none that such a component has (a mean other than 0, a flat prior, priors that differ
// by column), the levels stay the factor's columns among the fixed effects, each written from
// its stratum's rows: one entry per row for the whole factor, where dense columns would hold
// rows x strata.
void plan_stratum_factor(DriverState& s, const py::object& terms) {
    s.stratum_levels = py::none();
    s.stratum_level_ids = py::none();
    s.stratum_labels = py::list();
    s.stratum_rows = {};
    if (!s.stratified) return;
    vr::ValueIndex<std::int64_t> index;
    if (!stratum_positions(s, index)) return;
    if (index.locations.size() < 2) return;
    if (!factor_of_strata(s, terms, index.positions).is_none()) return;
    {
        pykit::ReleasedGil nogil;
        s.stratum_rows = vd::rows_by_level(index.positions, index.locations.size());
    }
    py::list labels;
    for (std::size_t k = 1; k < index.locations.size(); ++k) {
        labels.append(py::str("{}{}").format(kStratumFactor, index.locations[k]));
    }
    if (const std::optional<double> prec = shared_level_precision(s, labels)) {
        plan_stratum_levels(s, index, *prec);
    } else {
        py::set taken;
        if (!s.fixed_cols.is_none()) {
            for (py::handle label : s.fixed_cols) taken.add(label);
        }
        for (py::handle label : labels) {
            if (taken.contains(label)) {
                pykit::raise(s.g("VelmorError"),
                             py::str("family='coxph' with strata: the fixed-effect column '{}' has the name of a column "
                                     "of the strata's factor that the fit adds ('{}' followed by the stratum's number). "
                                     "Rename it.")
                                 .format(label, kStratumFactor));
            }
        }
        s.stratum_labels = labels;
    }
    warn_columns_constant_within_strata(s);
}

}  // namespace

void build_fixed_design(DriverState& s) {
    py::object terms = s.call("_as_list", get_or(s.model, "fixed", py::list()));
    terms = s.call("_apply_intercept_rule", terms, get_or(s.model, "intercept", py::none()), s.n);
    terms = with_hazard_level(s, terms);
    py::tuple design = s.call("_expand_fixed_matrix", s.df, terms, s.n,
                              py::arg("expand_factor_strategy") = expand_strategy(s),
                              py::arg("has_intercept") = has_intercept(terms));
    if (py::len(design) != 2) pykit::raise(PyExc_ValueError, "_expand_fixed_matrix must return (X, names)");
    s.X = design[0];
    s.fixed_cols = design[1];
    if (!s.fixed_cols.is_none()) {
        for (py::handle name : s.fixed_cols) require_model_ini_text(s, name, py::str("Fixed-effect column "));
    }
    plan_stratum_factor(s, terms);
}

}  // namespace velmor::ext::api
