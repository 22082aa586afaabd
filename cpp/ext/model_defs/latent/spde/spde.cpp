// velmor.model_defs.latent.spde: SPDE and Matern models.
#include "../records.hpp"

namespace py = pybind11;
namespace latent = velmor::ext::latent;
using latent::Layout;
using latent::Scale;

namespace {

// Builds the definitions of five latent models when the module is loaded and publishes them as the
// MODELS dict. Each builder fills a dict with hyperparameter records under the keys theta1, theta2
// and so on, then hands it to latent::definition with a title, option flags and a pdf name. The
// module is passed through the builders because records are made against it and dmatern reads
// numpy from it.
constexpr const char* kDoc =
    "\nSPDE models: spde, spde2, spde3, matern2d, dmatern\n\n"
    "Stochastic Partial Differential Equation models for spatial/spatio-temporal data.\n";

py::dict spde(pykit::Module& mod) {
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {22001, "theta.T", "T", 2, false, "normal", {0, 1}, Scale::Identity});
    hyper["theta2"] = latent::hyper_spec(mod, {22002, "theta.K", "K", -2, false, "normal", {0, 1}, Scale::Identity});
    hyper["theta3"] = latent::hyper_spec(mod, {22003, "theta.KT", "KT", 0, false, "normal", {0, 1}, Scale::Identity});
    hyper["theta4"] = latent::hyper_spec(mod, {22004, "theta.OC", "OC", -20, true, "normal", {0, 0.2}, Scale::Logit});
    return latent::definition("A SPDE model", hyper, {.n_required = true, .set_default_values = true, .pdf = "spde"});
}

// spde2 and spde3: one written-out record with the block prior, then 99 generated ones whose
// hyperids continue the run from base + 1.
py::dict spde_block(pykit::Module& mod, long base, const std::string& doc, const std::string& pdf) {
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {base + 1, "theta1", "t1", 0, false, "mvnorm", {1, 1}, Scale::Identity});
    // Ids are base + i: with base 23000 the loop yields 23002 for theta2 up to 23100 for theta100.
    // Two bases therefore have to lie at least 100 apart to keep their ids distinct.
    for (long i = 2; i <= 100; ++i) {
        std::string digits = std::to_string(i);
        // The key is assembled at run time, and a pybind11 dict takes a Python object or a C
        // string as key, not a std::string, hence py::str.
        hyper[py::str("theta" + digits)] =
            latent::hyper_spec(mod, {base + i, "theta" + digits, "t" + digits, 0, false, "none", {}, Scale::Identity});
    }
    return latent::definition(doc, hyper, {.n_required = true, .set_default_values = true, .pdf = pdf});
}

// Defined on a grid, so it sets nrow_ncol where the other builders set n_required.
py::dict matern2d(pykit::Module& mod) {
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {35001, "log precision", "prec", 4, false, "loggamma", {1, 5e-05}, Scale::Log});
    hyper["theta2"] = latent::hyper_spec(mod, {35002, "log range", "range", 2, false, "loggamma", {1, 0.01}, Scale::Log});
    return latent::definition("Matern covariance function on a regular grid", hyper,
                              {.nrow_ncol = true, .set_default_values = true, .pdf = "matern2d"});
}

py::dict dmatern(pykit::Module& mod) {
    // nu = 0.5 on the internal scale, taken from the numeric library's logarithm at load.
    py::object log_half = mod.g("np").attr("log")(py::float_(0.5));
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {35101, "log precision", "prec", 3, false, "pc.prec", {1, 0.01}, Scale::Log});
    hyper["theta2"] = latent::hyper_spec(mod, {35102, "log range", "range", 0, false, "pc.range", {1, 0.5}, Scale::Log});
    // The value is the Python object from np.log, about -0.693, where the other records pass plain
    // numbers.
    hyper["theta3"] = latent::hyper_spec(mod, {35103, "log nu", "nu", log_half, true, "loggamma", {0.5, 1}, Scale::Log});
    return latent::definition("Dense Matern field", hyper, {.n_required = true, .set_default_values = true, .pdf = "dmatern"});
}

}  // namespace

PYBIND11_MODULE(spde, m) {
    m.doc() = kDoc;
    pykit::Module mod(m);
    // Has to run before the builders, since dmatern looks up np in the module.
    latent::bind_numpy(mod);

    py::dict models;
    models["spde"] = spde(mod);
    models["spde2"] = spde_block(mod, 23000, "A SPDE2 model", "spde2");
    models["spde3"] = spde_block(mod, 24000, "A SPDE3 model", "spde3");
    models["matern2d"] = matern2d(mod);
    models["dmatern"] = dmatern(mod);
    mod.set("MODELS", models);
}
