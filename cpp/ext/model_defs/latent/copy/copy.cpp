// velmor.model_defs.latent.copy: copy, scaled copy and constrained linear models, with the
// transforms of a coefficient that may be bounded below, above, on both sides or not at all.
#include "../records.hpp"

#include <array>

namespace py = pybind11;
namespace latent = velmor::ext::latent;
using latent::Scale;

namespace {

constexpr const char* kDoc =
    "\nCopy models: copy, scopy, clinear\n\n"
    "Models for copying or scaling other model components.\n";

// The bounded transforms as source texts of functions of (x, low, high), stored one line per
// element and joined by a marker, with placeholders for the two bounds. They are data only:
// nothing here fills the placeholders or evaluates them.
constexpr std::array<const char*, 17> kCopyTransformLines = {
    "function (x, REPLACE.ME.low, REPLACE.ME.high) ",
    "{",
    "    if (all(is.infinite(c(low, high))) || low == high) {",
    "        stopifnot(low < high)",
    "        return(x)",
    "    }",
    "    else if (all(is.finite(c(low, high)))) {",
    "        stopifnot(low < high)",
    nullptr,  // the value line of two finite bounds
    "    }",
    "    else if (is.finite(low) && is.infinite(high) && high > low) {",
    nullptr,  // the value line of a finite lower bound
    "    }",
    "    else {",
    "        stop(\"Condition not yet implemented\")",
    "    }",
    "}",
};

std::string copy_transform_text(const char* both_bounds_line, const char* lower_bound_line) {
    std::string text;
    for (std::size_t i = 0; i < kCopyTransformLines.size(); ++i) {
        if (i > 0) text += "<<NEWLINE>>";
        const char* line = kCopyTransformLines[i];
        if (i == 8) line = both_bounds_line;
        if (i == 11) line = lower_bound_line;
        text += line;
    }
    return text;
}

py::dict beta_model(const std::string& doc, const std::string& pdf, long hyperid, latent::Num initial, bool fixed,
                    const py::object& to_text, const py::object& from_text) {
    py::dict hyper;
    hyper["theta"] = latent::text_hyper_spec({hyperid, "beta", "b", initial, fixed, "normal", {1, 10}, Scale::Identity},
                                             to_text, from_text);
    return latent::definition(doc, hyper, {.pdf = pdf});
}

// A mean, a slope and thirteen spline coefficients, all on the identity scale.
py::dict scopy(pykit::Module& mod) {
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {36101, "mean", "mean", 1.0, false, "normal", {1, 10}, Scale::Identity});
    hyper["theta2"] = latent::hyper_spec(mod, {36102, "slope", "slope", 0, false, "normal", {0, 10}, Scale::Identity});
    for (int i = 1; i <= 13; ++i) {
        std::string digits = std::to_string(i);
        latent::Hyper h{36102L + i, "spline.theta" + digits, i == 1 ? "spline" : "spline" + digits, 0, false, "none", {},
                        Scale::Identity};
        if (i == 1) {
            h.prior = "laplace";
            h.param = {0, 10};
        }
        hyper[py::str(latent::theta_key(i + 2))] = latent::hyper_spec(mod, h);
    }
    return latent::definition("Create a scaled copy of a model component", hyper, {.pdf = "scopy"});
}

// Which of the bounded-coefficient cases applies to (low, high). The tests and their order
// are those of the stored texts' numeric counterparts: two infinite or two equal bounds give
// the identity, two finite bounds must be ordered, and a NaN bound fits no case.
enum class Bounds { Identity, Both, LowerOnly, UpperOnly };

bool compare(const py::object& left, const py::object& right, int op) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
    if (!result) throw py::error_already_set();
    return pykit::truth(py::reinterpret_steal<py::object>(result));
}

Bounds classify_bounds(pykit::Args& a) {
    py::object np = a.g("np");
    const py::object& low = a["low"];
    const py::object& high = a["high"];
    py::object low_inf = np.attr("isinf")(low);
    py::object high_inf = np.attr("isinf")(high);
    if (pykit::truth(low_inf) && pykit::truth(high_inf)) return Bounds::Identity;
    if (compare(low, high, Py_EQ)) return Bounds::Identity;
    if (pykit::truth(np.attr("isfinite")(low)) && pykit::truth(np.attr("isfinite")(high))) {
        if (!compare(low, high, Py_LT)) pykit::raise(PyExc_ValueError, "low must be less than high");
        return Bounds::Both;
    }
    if (pykit::truth(np.attr("isfinite")(low)) && pykit::truth(high_inf)) return Bounds::LowerOnly;
    if (pykit::truth(low_inf) && pykit::truth(np.attr("isfinite")(high))) return Bounds::UpperOnly;
    pykit::raise(PyExc_NotImplementedError, "Unhandled bound configuration");
}

py::object clinear_to_theta(pykit::Args& a) {
    const py::object& x = a["x"];
    const py::object& low = a["low"];
    const py::object& high = a["high"];
    const py::float_ eps(1e-15);
    switch (classify_bounds(a)) {
        case Bounds::Identity:
            return x;
        case Bounds::Both: {
            py::object log = a.g("np").attr("log");
            py::object above = x - low + eps;
            py::object below = high - x + eps;
            return log(above / below);
        }
        case Bounds::LowerOnly:
            return a.g("np").attr("log")(x - low + eps);
        case Bounds::UpperOnly:
            return a.g("np").attr("log")(high - x + eps);
    }
    throw std::logic_error("unknown bound case");
}

py::object clinear_from_theta(pykit::Args& a) {
    const py::object& z = a["z"];
    const py::object& low = a["low"];
    const py::object& high = a["high"];
    switch (classify_bounds(a)) {
        case Bounds::Identity:
            return z;
        case Bounds::Both: {
            py::object ez = a.g("np").attr("exp")(z);
            py::object share = ez / (py::float_(1.0) + ez);
            return low + share * (high - low);
        }
        case Bounds::LowerOnly:
            return low + a.g("np").attr("exp")(z);
        case Bounds::UpperOnly:
            return high - a.g("np").attr("exp")(z);
    }
    throw std::logic_error("unknown bound case");
}

}  // namespace

PYBIND11_MODULE(copy, m) {
    m.doc() = kDoc;
    pykit::Module mod(m);
    latent::bind_numpy(mod);

    py::str to_text(copy_transform_text("        return(log(-(low - x)/(high - x)))", "        return(log(x - low))"));
    py::str from_text(copy_transform_text("        return(low + exp(x)/(1 + exp(x)) * (high - low))",
                                          "        return(low + exp(x))"));
    mod.set("_COPY_TO_THETA", to_text);
    mod.set("_COPY_FROM_THETA", from_text);

    py::dict models;
    models["copy"] = beta_model("Create a copy of a model component", "copy", 36001, 0.0, true, mod.g("_COPY_TO_THETA"),
                                mod.g("_COPY_FROM_THETA"));
    models["scopy"] = scopy(mod);
    models["clinear"] = beta_model("Constrained linear effect", "clinear", 37001, 1, false, mod.g("_COPY_TO_THETA"),
                                   mod.g("_COPY_FROM_THETA"));
    mod.set("MODELS", models);

    mod.def("copy_clinear_to_theta", {pykit::arg("x"), pykit::arg("low"), pykit::arg("high")}, clinear_to_theta,
            "Transform for 'copy'/'clinear' betas with optional bounds.");
    mod.def("copy_clinear_from_theta", {pykit::arg("z"), pykit::arg("low"), pykit::arg("high")}, clinear_from_theta,
            "Inverse transform for 'copy'/'clinear' betas with optional bounds.");
}
