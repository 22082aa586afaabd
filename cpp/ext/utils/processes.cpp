// Worker processes, engine-run messages and the pause prompt.
#include "common.hpp"

#ifndef VELMOR_SUPPORT_ADDRESS
// A build can define this macro itself. The value has to be a string literal, because the crash
// message below converts it to std::string.
#define VELMOR_SUPPORT_ADDRESS "help@velmor.invalid"
#endif

namespace velmor::ext::utils {

namespace {

py::object mclapply(Args& a) {
    py::object func = a["func"], items = a["iterable"];
    py::object os = a.g("os");
    // This branch starts no workers and pickles nothing, so func may be a lambda here. Items run
    // in order, and the first exception ends the loop and reaches the caller.
    if (!a.flag("parallel") || py::str(os.attr("name")).equal(py::str("nt"))) {
        py::list out;
        for (py::handle item : items) out.append(func(item));
        return out;
    }
    py::module_ mp = py::module_::import("multiprocessing");
    py::object cores = a["mc_cores"];
    if (cores.is_none()) {
        py::object count = os.attr("cpu_count")();
        // os.cpu_count may return None when the count cannot be determined; one worker is used
        // then. Pool refuses fewer than one process, which also applies to an explicit mc_cores of
        // 0.
        cores = py::int_(count.is_none() ? 1 : std::max<long long>(1, saturating(count)));
    }
    py::object pool = mp.attr("Pool")(py::arg("processes") = cores);
    // __enter__ and __exit__ are called by hand in place of a Python with block. The pool's
    // __exit__ terminates the workers, so both the error path and the normal path have to reach
    // it.
    pool.attr("__enter__")();
    py::object result;
    try {
        // map blocks until every result is in and keeps the order of the input, so terminating the
        // pool afterwards loses nothing. An exception raised by func in a worker is raised again
        // here.
        result = pool.attr("map")(func, items);
    } catch (py::error_already_set& e) {
        pool.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    pool.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

}  // namespace

void register_processes(pykit::Module& mod) {
    mod.def("keld_pause", {arg("msg").str().none_ok() = py::none()}, [](Args& a) -> py::object {
        if (!a["msg"].is_none() && pykit::truth(a["msg"])) a.g("print")(a["msg"]);
        try {
            a.g("input")();
        } catch (py::error_already_set& e) {
            // End of input counts as the awaited line, so a script with no standard input goes on.
            // Other exceptions, KeyboardInterrupt among them, still propagate.
            if (!e.matches(PyExc_EOFError)) throw;
        }
        return py::none();
    }, "keld_pause(msg=None)\n\nPrint `msg` (when not empty) and wait for a line on standard input.");

    mod.def("keld_keldprogram_has_crashed", {}, [](Args&) -> py::object {
        pykit::raise(PyExc_RuntimeError,
                     "The keld-program exited with an error. Rerun with verbose output; if it persists, contact <" +
                         std::string(VELMOR_SUPPORT_ADDRESS) + ">.");
    }, "Raise the RuntimeError that reports a failed run of the engine.");

    mod.def("keld_keldprogram_timeout", {arg("timeused").real(), arg("timeout").real()}, [](Args& a) -> py::object {
        const double used = a["timeused"].cast<double>(), limit = a["timeout"].cast<double>();
        // The comparison is strict: a run that used exactly the limit passes, and a limit of zero
        // or less turns the check off. With 12.34 used and a limit of 10 the message shows 12.3
        // and 10.0.
        if (limit > 0 && used > limit) {
            pykit::raise(PyExc_TimeoutError, "*** Interrupted after " + pykit::format_double(used, ".1f") +
                                                 " seconds due to timeout = " + pykit::format_double(limit, ".1f") +
                                                 " seconds");
        }
        return py::none();
    }, "keld_keldprogram_timeout(timeused, timeout)\n\nTimeoutError once `timeused` exceeds a positive `timeout`.");

    mod.def("keld_mclapply",
          {arg("func"), arg("iterable"), arg("mc_cores").integer().none_ok() = py::none(), arg("parallel").flag() = true},
          mclapply,
          "keld_mclapply(func, iterable, mc_cores=None, parallel=True)\n\n"
          "[func(item) for item in iterable], computed by a pool of `mc_cores` worker processes\n"
          "(default: the processor count), or in this process when `parallel` is false or on\n"
          "Windows. func and the items must pickle.");
}

}  // namespace velmor::ext::utils
