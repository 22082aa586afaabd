// velmor.ravelin: graph helpers and penalised-complexity priors for the mixing parameter of
// BYM2 models on a graph and of RW2-plus-iid models on a regular grid.
//
// Loading binds, in this order: math and numpy, scale_model_internal of velmor.scale_model
// (required), the optional spline library (UnivariateSpline, la and the flag HAVE_SCIPY),
// then the functions. sparse_det_bym computes its log-determinants itself, without an engine run.
#include "ravelin.hpp"

#include <cmath>

namespace py = pybind11;

PYBIND11_MODULE(ravelin, m) {
    m.doc() =
        "Graph helpers and penalised-complexity (PC) priors for BYM2-type models.\n\n"
        "ravelin_Q(graph): the Laplacian of an adjacency matrix.\n"
        "bym_constr_internal(Q, adjust_for_con_comp=True): sum-to-zero constraints per connected\n"
        "component and the rank deficiency.\n"
        "scale_model_bym_internal / scale_model_bym: the precision scaled to unit generalised\n"
        "variance.\n"
        "sparse_det_bym(Q, ...): the log-determinant of Q on the subspace its constraints leave free.\n"
        "ravelin_phi(*, alpha, ...): the PC prior of the BYM2 mixing parameter phi, from a graph, a\n"
        "precision matrix or eigenvalues, as a table over logit(phi) or a callable log density.\n"
        "pc_rw2diid_phi(size, alpha, ...): the same for RW2 plus iid noise on a regular grid.";
    pykit::Module mod(m);

    m.attr("math") = pykit::import("math");
    m.attr("np") = pykit::import("numpy");

    pykit::import_from(mod, "velmor.scale_model", {"scale_model_internal"});

    // The spline library counts as present only when both of its imports succeed.
    py::object spline = pykit::optional_import("scipy.interpolate", "UnivariateSpline");
    py::object la = pykit::optional_import("scipy.linalg");
    const bool have_scipy = !spline.is_none() && !la.is_none();
    m.attr("UnivariateSpline") = have_scipy ? spline : py::none();
    m.attr("la") = have_scipy ? la : py::none();
    m.attr("HAVE_SCIPY") = py::bool_(have_scipy);

    velmor::ext::ravelin::Tolerances tol{};
    py::object machine_eps = m.attr("np").attr("finfo")(py::module_::import("builtins").attr("float")).attr("eps");
    tol.eps = m.attr("math").attr("sqrt")(machine_eps).cast<double>();
    tol.det_eps = 0.01 * tol.eps;

    using namespace velmor::ext::ravelin;
    register_helpers(mod);
    register_constraints(mod);
    register_determinant(mod, tol);
    register_scaling(mod, tol);
    register_laplacian(mod);
    register_phi(mod, tol);
    register_rw2diid(mod);
}
