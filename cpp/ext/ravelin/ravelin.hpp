// velmor.ravelin: what the files of the module share.
//
// Every function of the module is a module-level kit function; calls between them go through
// the module's namespace when they are made (`a.g("_to_dense")(Q)`), so that replacing a name
// on the module changes what its callers do.
#pragma once

#include <pybind11/numpy.h>
#include <pykit/arrays.hpp>
#include <pykit/pykit.hpp>

#include "velmor/core/priors/constrained.hpp"
#include "velmor/core/priors/graph.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::ext::ravelin {

namespace py = pybind11;

// Default tolerances, fixed when the module loads.
struct Tolerances {
    double eps;      // sqrt of the float64 machine epsilon, 2^-26
    double det_eps;  // 0.01 times eps, the default eps of sparse_det_bym (accepted, not used)
};

// Registration, in the module's definition order.
void register_helpers(pykit::Module& mod);  // _to_dense, _connected_components_from_Q, _nullspace, _logit, _expit
void register_constraints(pykit::Module& mod);  // bym_constr_internal
void register_determinant(pykit::Module& mod, const Tolerances& tol);  // sparse_det_bym
void register_scaling(pykit::Module& mod, const Tolerances& tol);  // scale_model_bym_internal, scale_model_bym
void register_laplacian(pykit::Module& mod);  // ravelin_Q
void register_phi(pykit::Module& mod, const Tolerances& tol);  // ravelin_phi
void register_rw2diid(pykit::Module& mod);  // pc_rw2diid_phi

// `_to_dense(x)` of the module, as a C-contiguous float64 array (the same object when it
// already is one).
pykit::F64Array dense(const pykit::Args& a, py::handle x);
// The row count of `_to_dense(x)`; like indexing its shape, an index error for a scalar.
py::ssize_t row_count(const pykit::Args& a, py::handle x);
// A new C-contiguous float64 copy of `_to_dense(x)` that the caller may change.
pykit::F64Array dense_copy(const pykit::Args& a, py::handle x);

// The check of a result stored into a variable of a declared kind: TypeError
// "Expected dict, got list" (None passes for dict).
py::object expect_dict(py::object value);
py::object expect_int(py::object value);
// A parameter that takes None or a number, as a float; anything else is the argument-kind
// TypeError naming the parameter.
py::object optional_float(py::object value, const char* name);
// `lambda_` of the prior functions: None, or a rate that is a finite number above 0
// (ValueError otherwise), as a float.
py::object optional_rate(py::object value);
// A rank deficiency (a Python int) as a 64-bit integer; an OverflowError naming `rankdef`
// beyond that range.
std::int64_t rank_deficiency_of(py::handle rankdef);

// The sum-to-zero rows of a BYM precision (`Q`, n x n), computed without the GIL.
velmor::priors::BymConstraints bym_plan(const pykit::F64Array& Q);

// How a refusal of velmor::priors::constrained_gaussian reads: the matrix argument as the caller
// named it, the caller's node numbers (empty: the same), what the rows are with their verb, and
// what then does not exist (the end of the sentence).
struct Refusal {
    std::string argument;
    std::vector<std::int64_t> caller_node;
    std::string rows;
    std::string consequence;
};

// The constrained Gaussian of the dense n x n `Q` under the rows `A` (k x n, row-major), without
// the GIL; islands of Q left out. ValueError when Q is not symmetric (naming how.argument), and as
// `how` says when the Gaussian does not exist.
velmor::priors::ConstrainedGaussian exact(const pykit::F64Array& Q, const std::vector<double>& A, std::size_t rows,
                                          bool variances, const Refusal& how);

// Subscript keys: `obj[item("Q")]` is obj["Q"] with the interpreter's own errors (a None
// result is "not subscriptable").
inline py::object item(const char* key) { return py::str(key); }
inline py::object item(int index) { return py::int_(index); }
inline py::object item(py::object key) { return key; }

// Numpy arrays of C++ values and back.
inline py::array_t<double> to_numpy(const std::vector<double>& v) { return pykit::to_array(v); }
inline py::array_t<double> to_numpy(const std::vector<double>& v, py::ssize_t rows, py::ssize_t cols) {
    return pykit::to_matrix(std::span<const double>(v), std::size_t(rows), std::size_t(cols));
}
std::vector<double> to_vector(const pykit::F64Array& a);

// The mixing-parameter prior from the grid and its distances: a PriorTable or prior_phi.
// `given` names the argument the distances come from, for the message when too few are usable.
py::object build_prior(const pykit::Args& a, const char* given, const std::vector<double>& phi, const std::vector<double>& d,
                       double alpha, double u, py::object lambda, bool return_as_table);

}  // namespace velmor::ext::ravelin
