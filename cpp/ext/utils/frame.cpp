// The module's own plumbing: the sparse-matrix guard and converter, the package test, and the
// names kept so that code ported from the companion helper library resolves.
#include "common.hpp"

namespace velmor::ext::utils {

// Registers the sparse-matrix helpers and the compatibility entries as small lambdas. They reach
// module names through `a.g`, which is how _as_coo calls _require_scipy and finds `sp`. That guard
// has to run before `sp` is used, because `sp` is None when scipy.sparse could not be imported.
void register_frame(pykit::Module& mod) {
    mod.def("_require_scipy", {}, [](Args& a) -> py::object {
        if (a.g("sp").is_none()) pykit::raise(PyExc_ImportError, "SciPy is required for this function (scipy.sparse).");
        return py::none();
    }, "Raise ImportError unless scipy.sparse could be imported when the module loaded.");

    mod.def("_as_coo", {arg("A")}, [](Args& a) -> py::object {
        // Without this call, a missing SciPy would show up as an AttributeError on None instead of
        // the ImportError that names the cause.
        a.g("_require_scipy")();
        py::object sp = a.g("sp");
        // The explicit copy matters for a matrix already in coordinate format: tocoo could
        // otherwise share its arrays with A, and the in-place summing below would change the
        // caller's data. Both branches are wrapped in py::object to give the conditional one type.
        py::object m = pykit::truth(sp.attr("issparse")(a["A"])) ? py::object(a["A"].attr("tocoo")(py::arg("copy") = true))
                                                                 : py::object(sp.attr("coo_matrix")(a["A"]));
        // Works in place on `m`. Two entries of 2 and 3 stored at the same position become a
        // single 5.
        m.attr("sum_duplicates")();
        return m;
    }, "A new coordinate-format copy of A with repeated positions summed, in row-major order.");

    // The catch-all signature lets any call reach this message rather than fail on its arguments.
    mod.def("keld_my_update", {pykit::varargs("args"), pykit::varkw("kwargs")}, [](Args&) -> py::object {
        pykit::raise(PyExc_NotImplementedError, "keld.my.update is R-specific and not applicable in Python.");
    }, "Not available: always raises NotImplementedError.");

    mod.def("keld_runjags2dataframe", {pykit::varargs("args"), pykit::varkw("kwargs")}, [](Args&) -> py::object {
        pykit::raise(PyExc_NotImplementedError, "runjags is R-specific; no direct Python equivalent here.");
    }, "Not available: always raises NotImplementedError.");

    // The catch-all signature means existing calls keep working whatever they pass; the result is
    // None.
    mod.def("keld_check_location", {pykit::varargs("args"), pykit::varkw("kwargs")},
          [](Args&) -> py::object { return py::none(); }, "Accepts any arguments and does nothing.");

    mod.def("keld_dynload_workaround", {}, [](Args&) -> py::object {
        pykit::raise(PyExc_RuntimeError, "This function is replaced by: keld.binary.install()");
    }, "Replaced: always raises RuntimeError.");

    mod.def("keld_cmpfun", {arg("fun"), arg("options").dict().none_ok() = py::none()},
          [](Args& a) -> py::object { return a["fun"]; },
          "keld_cmpfun(fun, options=None)\n\nReturn `fun` itself; nothing is compiled.");

    mod.def("keld_require",
          {arg("pkg").str(), arg("stop_on_error").flag() = false, arg("quietly").flag() = true},
          [](Args& a) -> py::object {
              try {
                  // Importing runs the module's own top-level code, so a package that is present
                  // but fails while loading also lands in the handler below.
                  a.g("importlib").attr("import_module")(a["pkg"]);
                  return py::bool_(true);
              } catch (py::error_already_set& e) {
                  // Errors that is_ordinary turns down pass through even when `stop_on_error` is
                  // false; they are not read as "package missing".
                  if (!pykit::is_ordinary(e)) throw;
                  if (!a.flag("stop_on_error")) return py::bool_(false);
                  // Passing `e` along keeps the original import failure attached, so the reason
                  // stays visible behind the general message.
                  pykit::raise_in_context(PyExc_RuntimeError,
                                   join_text({text("Package '"), a["pkg"],
                                              text("' is required to proceed, but is not installed. Please install.")}),
                                   e);
              }
          },
          "keld_require(pkg, stop_on_error=False, quietly=True)\n\n"
          "True when the module `pkg` imports. Otherwise False, or RuntimeError (chained to the\n"
          "import error) when `stop_on_error` is true.");
}

}  // namespace velmor::ext::utils
