// velmor.safety._native: what the plain-Python parts of the safety package need from C++:
// the one-pass response scans, and the calling convention of a gate check.
#include <pykit/pykit.hpp>

#include "../common.hpp"
#include "velmor/core/safety/scan.hpp"

namespace py = pybind11;
namespace core = velmor::safety;
using pykit::arg;
using pykit::kwarg;

namespace velmor::ext::safety::native {

// Creates interpreter objects, so the interpreter lock must be held; both scans here call it only
// after their lock-free part has ended.
py::list to_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(v);
    return out;
}

// A negative limit becomes 0. Cast directly, -1 would wrap to the largest size_t and act as no
// limit at all.
std::size_t limit_of(pykit::Args& a) {
    long long n = a.integer("limit");
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

py::object outside_support(pykit::Args& a) {
    core::Support s;
    s.lower = a["lower"].cast<double>();
    s.upper = a["upper"].cast<double>();
    s.lower_open = a.flag("lower_open");
    s.upper_open = a.flag("upper_open");
    s.integer = a.flag("integer");
    // The values are flattened in row-major order, and that is the order of the result: [[1, 9],
    // [8, 2]] with upper 5 gives [9, 8].
    pykit::F64Array values = flat_doubles(a["values"]);
    const std::size_t limit = limit_of(a);
    // The lambda holds s and limit by reference, which is sound because scan runs it to the end
    // before returning. The lock is held again by the time to_list builds the result.
    return to_list(scan(values, [&](auto v) { return core::outside_support(v, s, limit); }));
}

py::object above_paired(pykit::Args& a) {
    pykit::F64Array values = flat_doubles(a["values"]);
    pykit::F64Array bounds = flat_doubles(a["bounds"]);
    // Sizes are compared after flattening, so shapes (2, 3) and (6,) are accepted as a pair. The
    // core scan matches by position and gets two bare spans, so equal length has to be settled
    // first.
    if (values.size() != bounds.size()) pykit::raise(PyExc_ValueError, "values and bounds differ in length");
    const std::size_t limit = limit_of(a);
    // The spans own nothing; the local arrays values and bounds keep the memory alive while the
    // lock is released.
    std::span<const double> x = pykit::view(values), b = pykit::view(bounds);
    // Declared outside the block so that the result outlives it and is converted with the lock
    // held again.
    std::vector<double> out;
    {
        pykit::ReleasedGil nogil;
        out = core::above_paired(x, b, limit);
    }
    return to_list(out);
}

// A gate check of `module` named `name`: it takes the keyword dictionary (exactly a dict) as
// its one positional argument and, with `families`, the keyword-only `families` (default None),
// and calls `body(kwargs)` or `body(kwargs, families)`.
py::object gate_check(pykit::Args& a) {
    py::object body = a["body"];
    const bool with_families = a.flag("families");
    pykit::FunctionInfo info;
    info.name = a["name"].cast<std::string>();
    info.qualname = info.name;
    // A doc of None and an empty text both leave info.doc empty; has_doc keeps them apart.
    info.has_doc = !a["doc"].is_none();
    info.doc = info.has_doc ? a["doc"].cast<std::string>() : std::string();
    // The signature and the call below depend on the same flag: families may be read from the
    // arguments only when it was declared here.
    pykit::Signature sig = with_families ? pykit::Signature{arg("kwargs").dict(), kwarg("families") = py::none()}
                                         : pykit::Signature{arg("kwargs").dict()};
    // The lambda captures body by value, so the new function holds its own reference and stays
    // callable after this call's arguments are gone.
    return pykit::make_function(a["module"], std::move(info), std::move(sig),
                                [body, with_families](pykit::Args& c) -> py::object {
                                    return with_families ? body(c["kwargs"], c["families"]) : body(c["kwargs"]);
                                });
}

}  // namespace velmor::ext::safety::native

PYBIND11_MODULE(_native, m) {
    using namespace velmor::ext::safety::native;
    m.doc() = "Native helpers of the safety package: response scans and the gate checks' calling convention.";
    pykit::Module mod(m);
    const double inf = std::numeric_limits<double>::infinity();

    mod.def("outside_support",
            {arg("values"), arg("lower").real() = -inf, arg("upper").real() = inf, kwarg("lower_open").flag() = false,
             kwarg("upper_open").flag() = false, kwarg("integer").flag() = false,
             kwarg("limit").integer() = static_cast<long long>(core::shown_values)},
            outside_support,
            "The first `limit` values, in order, outside the interval [lower, upper] (ends open when asked;\n"
            "whole numbers only with `integer`). NaN marks a missing value and passes; infinities are\n"
            "outside.");
    mod.def("above_paired",
            {arg("values"), arg("bounds"), kwarg("limit").integer() = static_cast<long long>(core::shown_values)},
            above_paired, "The first `limit` values, in order, greater than the bound at the same position.");
    mod.def("gate_check",
            {arg("module"), arg("name").str(), arg("body"), arg("doc").str().none_ok(), kwarg("families").flag()},
            gate_check,
            "A function `name` of `module` with a gate check's calling convention: (kwargs, *, families=None)\n"
            "when `families` is true, else (kwargs); it calls `body` with the same arguments.");
}
