// Random draws by inversion of the distribution function.
#include "marginal_utils.hpp"

namespace velmor::ext::marginal_utils {

namespace {

// Draws by inversion: uniform numbers from a numpy generator are put through the marginal's
// quantile function. The generator is a Python object, so all n uniforms are drawn in one call
// while the GIL is held, and the inversion then runs without it.
py::object rmarginal(Args& a) {
    const long long n = a.integer("n");
    if (n < 0) pykit::raise(PyExc_ValueError, "n must not be negative, got " + std::to_string(n));
    const vm::Marginal m = marginal_argument(a);
    // default_rng returns an existing Generator as it is, so repeated calls with one continue its
    // stream, while an integer seed starts the same stream afresh.
    py::object generator = a.g("np").attr("random").attr("default_rng")(a["rng"]);
    F64Array u(generator.attr("random")(py::int_(n)));
    std::vector<double> out(static_cast<std::size_t>(n));
    compute([&] {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = m.quantile(u.data()[i]);
    });
    return pykit::to_array(out);
}

}  // namespace

void register_sampling(pykit::Module& mod) {
    mod.def("keld_rmarginal", {arg("n"), arg("marginal"), arg("rng") = py::none()}, rmarginal,
            "n independent draws from the marginal, as a float64 array, by the quantile function\n"
            "of keld_qmarginal applied to uniform draws. `rng` is anything\n"
            "numpy.random.default_rng takes: None (fresh entropy), an integer seed, a\n"
            "SeedSequence, a BitGenerator or a Generator (whose state advances). The same seed\n"
            "gives the same draws.");
}

}  // namespace velmor::ext::marginal_utils
