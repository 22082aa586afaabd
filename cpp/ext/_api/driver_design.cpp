// velmor._api: the fixed-effect design. The fixed terms with the intercept settled, how factor
// columns are expanded, and the dense design matrix X with its column names.
#include "data.hpp"
#include "driver.hpp"

namespace velmor::ext::api {

namespace {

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

}  // namespace

void build_fixed_design(DriverState& s) {
    py::object terms = s.call("_as_list", get_or(s.model, "fixed", py::list()));
    terms = s.call("_apply_intercept_rule", terms, get_or(s.model, "intercept", py::none()), s.n);
    py::tuple design = s.call("_expand_fixed_matrix", s.df, terms, s.n,
                              py::arg("expand_factor_strategy") = expand_strategy(s),
                              py::arg("has_intercept") = has_intercept(terms));
    if (py::len(design) != 2) pykit::raise(PyExc_ValueError, "_expand_fixed_matrix must return (X, names)");
    s.X = design[0];
    s.fixed_cols = design[1];
    if (!s.fixed_cols.is_none()) {
        for (py::handle name : s.fixed_cols) require_model_ini_text(s, name, py::str("Fixed-effect column "));
    }
}

}  // namespace velmor::ext::api
