// velmor.scale_model: scaling of intrinsic Gaussian models to unit generalised variance.
#include "scale_model.hpp"

// The name must match the extension's file name, since Python looks for PyInit_scale_model on
// import.
PYBIND11_MODULE(scale_model, m) {
    m.doc() =
        "Scaling of intrinsic precision matrices.\n\n"
        "scale_model(Q, constr=None, eps=...): Q scaled so that the geometric mean of its marginal\n"
        "variances under the constraints is 1.\n"
        "scale_model_internal(Q, constr=None, eps=...): the same, as {'Q': scaled Q, 'var': the\n"
        "marginal variances of the scaled model}.";
    pykit::Module mod(m);
    // Both functions are added by this one call, so they share one argument convention.
    velmor::ext::scale_model::register_scale_model(mod);
}
