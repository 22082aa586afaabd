// velmor._api: the package's main module; this file is its table of contents.
#include "api.hpp"

namespace api = velmor::ext::api;

PYBIND11_MODULE(_api, m) {
    m.doc() = "The entry object velmor(...) and the model driver behind it.";
    pykit::Module mod(m);
    api::register_control(mod);
    api::register_data(mod);
    api::register_driver(mod);
    api::register_entry(mod);
}
