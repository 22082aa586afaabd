// velmor.model_defs.latent.autoregressive: autoregressive and Ornstein-Uhlenbeck models.
#include "../records.hpp"

namespace py = pybind11;
namespace latent = velmor::ext::latent;
using latent::Hyper;
using latent::Num;
using latent::Order;
using latent::Scale;

namespace {

// Builds the definitions of four time series models as plain dictionaries and publishes them as
// MODELS when the module is imported. Each builder turns hyperparameter records into entries keyed
// theta1, theta2 and so on, then wraps them with a title and layout flags. Three builders share a
// helper that puts the prior before the starting value; the fourth fills its dictionary itself, in
// the common order.
constexpr const char* kDoc =
    "\nAutoregressive models: ar1, ar1c, ar, ou\n\n"
    "Time series models with autoregressive structure.\n";

// ar1, ar1c and ou store `prior` and `param` before `initial` and `fixed`.
py::dict first_order(pykit::Module& mod, std::initializer_list<Hyper> records) {
    py::dict hyper;
    // Keys are numbered from 1 in list order, so moving a record in a caller's list changes its
    // theta key while its hyperid stays as written.
    long index = 1;
    for (const Hyper& h : records) hyper[py::str(latent::theta_key(index++))] = latent::hyper_spec(mod, h, Order::PriorFirst);
    return hyper;
}

py::dict ar1(pykit::Module& mod) {
    py::dict hyper = first_order(
        mod, {{14001, "log precision", "prec", 4, false, "loggamma", {1, 5e-05}, Scale::Log},
              {14002, "logit lag one correlation", "rho", 2, false, "normal", {0, 0.15}, Scale::Correlation},
              {14003, "mean", "mean", 0, true, "normal", {0, 1}, Scale::Identity}});
    return latent::definition("Auto-regressive model of order 1 (AR(1))", hyper, {.pdf = "ar1"});
}

py::dict ar1c(pykit::Module& mod) {
    py::dict hyper = first_order(
        mod, {{14101, "log precision", "prec", 4, false, "pc.prec", {1, 0.01}, Scale::Log},
              {14102, "logit lag one correlation", "rho", 2, false, "pc.cor0", {0.5, 0.5}, Scale::Correlation}});
    return latent::definition("Auto-regressive model of order 1 w/covariates", hyper,
                              {.set_default_values = true, .pdf = "ar1c"});
}

// Order p up to 10: a log precision and the partial autocorrelations pacf1 to pacf10.
py::dict ar(pykit::Module& mod) {
    // The second prior parameter of each pacf, written as the decimal constants themselves.
    const double pacf_scale[10] = {0.5, 0.4, 0.3, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {15001, "log precision", "prec", 4, false, "pc.prec", {3, 0.01}, Scale::Log});
    for (int j = 1; j <= 10; ++j) {
        // Record numbers run one ahead of j because theta1 is the precision: pacf1 becomes theta2
        // with id 15002, and pacf10 becomes theta11 with id 15011.
        std::string name = "pacf" + std::to_string(j);
        Num initial = j == 1 ? 1 : 0;
        hyper[py::str(latent::theta_key(j + 1))] = latent::hyper_spec(
            mod, {15001L + j, name, name, initial, false, "pc.cor0", {0.5, pacf_scale[j - 1]}, Scale::Correlation});
    }
    return latent::definition("Auto-regressive model of order p (AR(p))", hyper, {.pdf = "ar"});
}

py::dict ou(pykit::Module& mod) {
    py::dict hyper = first_order(mod, {{16001, "log precision", "prec", 4, false, "loggamma", {1, 5e-05}, Scale::Log},
                                       {16002, "log phi", "phi", -1, false, "normal", {0, 0.2}, Scale::Log}});
    return latent::definition("The Ornstein-Uhlenbeck process", hyper, {.pdf = "ou"});
}

}  // namespace

PYBIND11_MODULE(autoregressive, m) {
    m.doc() = kDoc;
    pykit::Module mod(m);
    // The log, exp and correlation transforms look up np on this module whenever they run, so they
    // fail if it is not bound here.
    latent::bind_numpy(mod);

    py::dict models;
    models["ar1"] = ar1(mod);
    models["ar1c"] = ar1c(mod);
    models["ar"] = ar(mod);
    models["ou"] = ou(mod);
    mod.set("MODELS", models);
}
