// velmor.ravelin: graph helpers and penalised-complexity priors for the mixing parameter of
// BYM2 models on a graph and of RW2-plus-iid models on a regular grid.
//
// Loading binds, in this order: math and numpy, scale_model_internal of velmor.scale_model
// (required), the optional spline library (UnivariateSpline, la and the flag HAVE_SCIPY),
// then the functions. velmor.sampling is imported by sparse_det_bym when it runs.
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

    m.attr("math") = py::module_::import("math");
    m.attr("np") = py::module_::import("numpy");

    pykit::import_from(mod, "velmor.scale_model", {"scale_model_internal"});

    try {
        py::object spline = py::module_::import("scipy.interpolate").attr("UnivariateSpline");
        py::object la = py::module_::import("scipy.linalg");
        m.attr("UnivariateSpline") = spline;
        m.attr("la") = la;
        m.attr("HAVE_SCIPY") = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        m.attr("HAVE_SCIPY") = py::bool_(false);
        m.attr("UnivariateSpline") = py::none();
        m.attr("la") = py::none();
    }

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
