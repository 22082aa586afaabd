// velmor._api: data and design preparation; what the data*.cpp files share.
//
// Each preparation step is a plain function of the module that takes values and returns new
// ones: the caller's dictionaries, lists and tables are read, never changed. Whole-array work
// (triplets, the design matrix, products with A, the offset table) runs in the core with the
// GIL released.
#pragma once

#include "api.hpp"

#include <velmor/core/design/design.hpp>

#include <pykit/pykit.hpp>

#include <string>
#include <utility>

namespace velmor::ext::api::data {

namespace py = pybind11;

void register_tables(pykit::Module& m);       // _normalize_data_and_model and its helpers
void register_observation(pykit::Module& m);  // the observation matrix A and the predictor sizes
void register_coxph(pykit::Module& m);        // _prepare_coxph_flow
void register_intercept(pykit::Module& m);    // _apply_intercept_rule
void register_design(pykit::Module& m);       // _expand_fixed_matrix
void register_gcpo(pykit::Module& m);         // _expand_gcpo_from_df
void register_offsets(pykit::Module& m);      // _write_offset_file
void register_cross(pykit::Module& m);        // _expand_predictor_cross
void register_constraints(pykit::Module& m);  // _stack_extra_constraints

// `key in obj` by the interpreter's containment test.
bool contains(py::handle obj, py::handle key);

// The module's pandas (None without it) and whether `obj` is a data frame of it.
bool is_data_frame(const pykit::Args& a, py::handle obj);

// The column `name` of the table read numerically: entries that are not numbers become NaN.
pykit::F64Array numeric_column(const pykit::Args& a, py::handle df, py::handle name);
// pd.to_numeric(values, errors="coerce").to_numpy(dtype=float64), with the module's `pd`. A
// series of numbers (a numpy dtype of booleans, integers or floats) is what to_numeric gives back
// unchanged; while `pd` and its to_numeric are pandas' own, such a series is read directly.
py::object numeric_values(const pykit::Args& a, py::handle values);

// `values` with each missing entry NaN, in every form a user marks one: the masked entries of a
// numpy masked array; None, pandas' NA or NaT among objects (a list, a tuple, an array of
// objects); a pandas column or array of any type, its missing marker included. Numbers read as
// floats then. Values in no such form (a number, an array of numbers, a text, a survival record),
// and values that do not read as numbers once their missing entries are NaN, come back as they
// are, for the caller's own reading and messages.
py::object missing_as_nan(const pykit::Args& a, py::handle values);

// _as_list(value) of the control concern, as a new list.
py::list control_as_list(const pykit::Args& a, py::handle value);

// scipy.sparse imported now, or None when its import fails.
py::object sparse_module();
bool is_sparse(py::handle sp, py::handle x);

// The decimal text of an integer.
inline std::string dec(long long v) { return std::to_string(v); }

// templ.format(*args) as a Python text: a user's text in a message stays a Python text from
// start to end, lone surrogates included, which a C++ string could not carry.
template <typename... T>
py::str text_of(const char* templ, T&&... args) {
    return py::str(templ).format(std::forward<T>(args)...);
}

// raise VelmorError(message); with a cause, chained as `raise ... from cause` does.
[[noreturn]] void raise_velmor_text(const pykit::Args& a, py::handle message);
[[noreturn]] void raise_velmor_text_from(const pykit::Args& a, py::handle message, py::error_already_set& cause);

// How a fixed-effect term gives the intercept: not at all; as a column of ones (the text "1",
// or a pair ("intercept", True) or ("(Intercept)", True)); or as values (a pair
// ("(Intercept)", values)). Pair names are read trimmed and in any case. Every spelling is the
// one intercept of the design: the intercept rule, the factor rule and the design's labels
// all ask here.
enum class InterceptForm { None, Ones, Values };
InterceptForm intercept_form(py::handle term);

}  // namespace velmor::ext::api::data
