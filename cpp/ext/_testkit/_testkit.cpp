// velmor._testkit: a small module that exercises the binding kit, for the package's tests.
#include <pykit/pykit.hpp>

#include "velmor/core/error.hpp"

#include <cerrno>

namespace py = pybind11;
using pykit::arg;
using pykit::kwarg;

namespace {

// Copies the named parameters into a dictionary, so a test can compare what the binding made of a
// call. The names are listed by hand at each use: a parameter added to a signature shows up only
// once its name is added there too.
py::dict bound(pykit::Args& a, std::initializer_list<const char*> names) {
    py::dict out;
    for (const char* n : names) out[n] = a[n];
    return out;
}

}  // namespace

PYBIND11_MODULE(_testkit, m) {
    m.doc() = "Functions that exercise the binding kit's calling conventions.";
    pykit::Module mod(m);

    // Built once, when the module is imported, and used below as the default of a list parameter.
    py::list quantiles;
    quantiles.append(0.025);
    quantiles.append(0.5);
    quantiles.append(0.975);

    mod.def("keywords_only",
            {kwarg("model").dict(), kwarg("family"), kwarg("quantiles").list() = quantiles,
             kwarg("control").dict().none_ok() = py::none(), kwarg("verbose").flag() = false,
             kwarg("keld_mode").str() = "compact", kwarg("silent") = 0},
            [](pykit::Args& a) -> py::object {
                return bound(a, {"model", "family", "quantiles", "control", "verbose", "keld_mode", "silent"});
            },
            "Keyword-only parameters with declared kinds, flags and shared defaults.");

    mod.def("positional", {arg("f"), arg("count").integer(), arg("scale").real() = 1.0, arg("path").str() = "x"},
            [](pykit::Args& a) -> py::object { return bound(a, {"f", "count", "scale", "path"}); });

    // Since opt comes after the varargs, it can be given by keyword only. A call variadic(1, 2, 3,
    // z=4) binds 1 to first, 2 and 3 to args and z to kwargs, and leaves opt as None.
    mod.def("variadic", {arg("first"), pykit::varargs("args"), kwarg("opt") = py::none(), pykit::varkw("kwargs")},
            [](pykit::Args& a) -> py::object { return bound(a, {"first", "args", "opt", "kwargs"}); });

    // The "helper" tag in the result lets a caller of late see whether this function or a
    // replacement answered.
    mod.def("helper", {arg("x")}, [](pykit::Args& a) -> py::object { return py::make_tuple("helper", a["x"]); });
    mod.def("late", {arg("x")}, [](pykit::Args& a) -> py::object { return a.g("helper")(a["x"]); },
            "Calls the module-level name `helper`, looked up when it runs.");

    mod.def("texts", {arg("x").real()}, [](pykit::Args& a) -> py::object {
        double x = a["x"].cast<double>();
        // Two of the texts come from the C++ double, the third from the Python object as bound.
        // Under .6g only six significant digits remain: 0.1234567 becomes 0.123457.
        return py::make_tuple(pykit::float_repr(x), pykit::format_double(x, ".6g"), pykit::repr(a["x"]));
    });

    // Sends one message down three routes; the out and err prefixes keep the two printed lines
    // apart in captured output.
    mod.def("warn_and_print", {arg("message").str()}, [](pykit::Args& a) -> py::object {
        std::string msg = a["message"].cast<std::string>();
        pykit::warn(msg);
        pykit::print_line("out: " + msg);
        pykit::print_line("err: " + msg, true);
        return py::none();
    });

    py::object base_error = pykit::make_exception(mod, "KitError", PyExc_RuntimeError, "An error of the kit.");

    mod.def("chained", {arg("text").str()}, [](pykit::Args& a) -> py::object {
        try {
            return pykit::to_int(a["text"]);
        } catch (py::error_already_set& e) {
            // Exceptions that is_ordinary rejects pass through unchanged; the others become a
            // KitError with the first exception attached.
            if (!pykit::is_ordinary(e)) throw;
            // KitError is looked up by name in the module when the error is raised, so it must
            // stay registered under exactly that name.
            pykit::raise_from(a.g("KitError"), "not a number: " + pykit::repr(a["text"]), e);
        }
    });

    mod.def("member", {arg("x"), arg("allowed").set()},
            [](pykit::Args& a) -> py::object { return py::bool_(a["allowed"].contains(a["x"])); });

    // Throws the core library's C++ error instead of a Python exception, so the translation at the
    // binding boundary is what a test observes.
    mod.def("core_error", {arg("kind").str()}, [](pykit::Args& a) -> py::object {
        using Kind = velmor::Error::Kind;
        const std::string kind = a["kind"].cast<std::string>();
        // The two os kinds differ in their arguments: this one gives an error number and a path,
        // the next adds a text of its own.
        if (kind == "os") throw velmor::Error::os(ENOENT, "no/such/file");
        if (kind == "os-text") throw velmor::Error::os(EIO, "out.bin", "short write");
        // A kind that matches none of the names falls through to Value, so "value" needs no
        // branch. The message repeats the given word, as in "index went wrong".
        const Kind k = kind == "type" ? Kind::Type : kind == "index" ? Kind::Index
                       : kind == "overflow" ? Kind::Overflow : kind == "format" ? Kind::Format : Kind::Value;
        throw velmor::Error(k, kind + " went wrong");
    });

    // Returned as bytes because a path need not be valid UTF-8, which building a str from it would
    // require.
    mod.def("fs_path", {arg("path")}, [](pykit::Args& a) -> py::object { return py::bytes(pykit::fs_path(a["path"])); });

    // For n = 3 the array holds 0.0, 1.0 and 2.0; for n = 0 it is empty.
    mod.def("frozen_range", {arg("n").integer()}, [](pykit::Args& a) -> py::object {
        std::vector<double> v(static_cast<std::size_t>(a.integer("n")));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
        return pykit::read_only(pykit::to_array(v));
    });

    mod.def("optional", {arg("name").str()},
            [](pykit::Args& a) -> py::object { return pykit::optional_import(a["name"].cast<std::string>().c_str()); });

    mod.def("own", {arg("name").str()},
            [](pykit::Args& a) -> py::object { return py::bool_(pykit::is_own_function(a, a["name"].cast<std::string>().c_str())); });

    pykit::import_from(mod, "math", {"pi"});

    // The methods share one instance attribute, _value: the constructor sets it, and twice and the
    // value property read it, so both need an initialised object.
    pykit::ClassBuilder cls(mod, "Record", py::tuple(), std::string("A record with a method and a property."));
    cls.def("__init__", {arg("self"), arg("value")}, [](pykit::Args& a) -> py::object {
        a["self"].attr("_value") = a["value"];
        return py::none();
    });
    cls.def("twice", {arg("self"), kwarg("extra") = 0}, [](pykit::Args& a) -> py::object {
        // Works through Python's operators, so the value's own type decides the arithmetic: a
        // value of 3 with extra=1 gives 7.
        return py::object(a["self"].attr("_value")) * py::int_(2) + a["extra"];
    });
    cls.property("value", [](pykit::Args& a) -> py::object { return a["self"].attr("_value"); });
    cls.finish();
}
