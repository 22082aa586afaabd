// velmor.pure.marginal_utils: what the files of the module share.
//
// Every function takes a marginal density as a table of (x, y) points in one of the forms
// the package hands out: an (n, 2) array (or anything numpy reads as one), a mapping with
// the keys "x" and "y", or a data frame with the columns x and y. The numerical work is the
// core's (velmor/core/marginals); the functions here turn arguments into core calls and
// results back into the caller's form.
#pragma once

#include <pykit/pykit.hpp>

#include "velmor/core/marginals/marginal.hpp"
#include "velmor/core/marginals/transform.hpp"

#include <span>
#include <string>
#include <vector>

namespace velmor::ext::marginal_utils {

namespace py = pybind11;
namespace vm = velmor::marginals;
using pykit::arg;
using pykit::Args;
using pykit::F64Array;

// Registration, in the order in which module.cpp calls them.
void register_density(pykit::Module& mod);     // keld_dmarginal, keld_pmarginal, keld_qmarginal, keld_spline
void register_sampling(pykit::Module& mod);    // keld_rmarginal
void register_summaries(pykit::Module& mod);   // keld_hpdmarginal, keld_emarginal, keld_mmarginal, keld_zmarginal
void register_tables(pykit::Module& mod);      // keld_smarginal, keld_sfmarginal, keld_marginal_fix
void register_transforms(pykit::Module& mod);  // keld_tmarginal, keld_marginal_transform

// The form a table came in, which is the form a table comes back in.
enum class Form { Array, Mapping, Frame };

// A table argument as given: its columns (unsorted, unchecked) and its form.
struct TableArgument {
    std::vector<double> x;
    std::vector<double> y;
    Form form;
};

// Reads the argument `name` as a table; TypeError or ValueError naming it when it is none.
TableArgument table_argument(const Args& a, const char* name = "marginal");
// The marginal of the argument `marginal`, built from its strictly cleaned table; the table's
// form into `form` when given.
vm::Marginal marginal_argument(const Args& a, Form* form = nullptr);
// A table of the given form: an (n, 2) array, a dict of two arrays or a data frame.
py::object table_result(const Args& a, Form form, std::span<const double> x, std::span<const double> y);

// The argument `name` as a float64 array of any shape (TypeError naming it otherwise).
F64Array numbers_argument(const Args& a, const char* name);
// An array of the shape of `like` holding `values`; a float when `like` is zero-dimensional.
py::object shaped_like(const F64Array& like, std::span<const double> values);

// fun(x, ...) as n float64 values, n the length of x (ValueError naming `name` otherwise).
std::vector<double> call_on_points(const Args& a, const char* name, py::handle fun, std::span<const double> x);
// TypeError unless the argument `name` is callable.
void require_callable(const Args& a, const char* name);

// Runs a core computation without the GIL (its errors are the kit's to translate).
template <typename F>
auto compute(F&& f) -> decltype(f()) {
    pykit::ReleasedGil nogil;
    return f();
}

}  // namespace velmor::ext::marginal_utils
