// Arguments, lists and dictionaries: option matching, keyword collection, class checks,
// replication, choice, removal and lookup of named values.
#include "common.hpp"

namespace velmor::ext::utils {

namespace {

// Settles the wanted length, validates the options, then returns the list as it is or repeats it
// up to that length.
py::object match_arg_vector(Args& a) {
    py::object arg = a["arg"], choices = a["choices"], length = a["length"];
    // Without a length the list's own size is used, so nothing is repeated; without `arg` either,
    // one option is wanted.
    if (length.is_none()) length = arg.is_none() ? py::int_(1) : py::int_(PyList_GET_SIZE(arg.ptr()));
    py::list result;
    if (arg.is_none()) {
        result.append(choices[py::int_(0)]);
    } else {
        for (py::handle v : arg) {
            // Membership can run Python comparisons, so a negative result means that an exception
            // is already set and has to be passed on.
            const int in = PySequence_Contains(choices.ptr(), v.ptr());
            if (in < 0) throw py::error_already_set();
            if (in == 0) {
                pykit::raise(PyExc_ValueError,
                           join_text({text("Invalid option '"), py::str(v), text("'. Must be one of "), py::str(choices)}));
            }
        }
        // This is the caller's list, not a copy, and it is returned as such when its length
        // already fits.
        result = py::reinterpret_borrow<py::list>(arg);
    }
    const long long want = saturating(length);
    const auto n = static_cast<long long>(py::len(result));
    // Also catches a negative length, because even an empty list is longer than that.
    if (n > want) pykit::raise(PyExc_ValueError, "Option list too long.");
    // An empty list cannot be repeated, so it gives a new empty list whatever length was asked
    // for. This also keeps a zero divisor out of the `i % n` below.
    if (n == want || n == 0) return n == want ? py::object(result) : py::object(py::list());
    py::list out = pykit::new_list(static_cast<std::size_t>(want), "a list of " + std::to_string(want) + " options");
    for (long long i = 0; i < want; ++i) {
        // Options a, b with length 5 give a, b, a, b, a. PyList_SET_ITEM takes over a reference,
        // so each slot gets one of its own through `release`.
        PyList_SET_ITEM(out.ptr(), i, py::object(result[static_cast<std::size_t>(i % n)]).release().ptr());
    }
    return out;
}

// Names the expected class for an error message: a lone class or a tuple of one gives "int", two
// give "int, or float", three give "int, float, or str".
py::object class_text(py::handle what) {
    if (!PyTuple_Check(what.ptr())) return what.attr("__name__");
    py::list names;
    for (py::handle member : what) names.append(member.attr("__name__"));
    const std::size_t n = py::len(names);
    if (n == 0) pykit::raise(PyExc_IndexError, "tuple index out of range");
    if (n == 1) return names[0];
    py::list head;
    for (std::size_t i = 0; i + 1 < n; ++i) head.append(names[i]);
    return join_text({py::str(", ").attr("join")(head), text(", or "), names[n - 1]});
}

// The usable-value test: present, not None, not empty, not NaN (a float or a one-element array).
bool usable(Args& a, py::handle name, py::handle dict) {
    // The lookup returns null both for a missing key and for a failure, such as an error while
    // hashing; the pending exception tells them apart.
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // The dictionary lends the value, so a reference is taken before the tests below run Python
    // code that could change the dictionary.
    py::object v = py::reinterpret_borrow<py::object>(found);
    if (v.is_none()) return false;
    const int has_len = PyObject_HasAttrWithError(v.ptr(), py::str("__len__").ptr());
    if (has_len < 0) throw py::error_already_set();
    // Strings and bytes are exempt from the empty test, so "" counts as usable while an empty list
    // does not.
    if (has_len && !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && py::len(v) == 0) return false;
    try {
        if (PyFloat_Check(v.ptr()) && pykit::truth(a.g("math").attr("isnan")(v))) return false;
        py::object np = a.g("np");
        // Only arrays of exactly one element are tested, so an array of two NaN values is still
        // usable.
        if (is_instance(v, np.attr("ndarray")) && py::int_(v.attr("size")).equal(py::int_(1)) &&
            pykit::truth(np.attr("isnan")(v).attr("all")())) {
            return false;
        }
    } catch (py::error_already_set& e) {
        // numpy refuses `isnan` for some types, an array of strings for one. An error that
        // `is_ordinary` accepts leaves the value usable; others are passed on.
        if (!pykit::is_ordinary(e)) throw;
    }
    return true;
}

// Names that are not present are skipped in all three cases, so a repeated name does no harm
// either.
py::object remove_names(Args& a) {
    py::object names = a["name"], from = a["from_obj"];
    const py::object pd = pykit::optional_import("pandas");
    if (PyDict_Check(from.ptr())) {
        for (py::handle n : names) {
            // Deleting a missing key raises KeyError, hence the membership test before it.
            const int in = PySequence_Contains(from.ptr(), n.ptr());
            if (in < 0) throw py::error_already_set();
            if (in && PyObject_DelItem(from.ptr(), n.ptr()) < 0) throw py::error_already_set();
        }
        return from;
    }
    if (!pd.is_none() && is_instance(from, pd.attr("DataFrame"))) {
        py::set wanted(names);
        py::list drop;
        // Collecting from the frame's own columns means `drop` sees existing labels alone; it
        // raises KeyError for unknown ones.
        for (py::handle c : from.attr("columns")) {
            if (wanted.contains(c)) drop.append(c);
        }
        return from.attr("drop")(py::arg("columns") = drop);
    }
    py::object has = a.g("hasattr"), del = a.g("delattr");
    for (py::handle n : names) {
        if (pykit::truth(has(from, n))) del(from, n);
    }
    return from;
}

}  // namespace

void register_arguments(pykit::Module& mod) {
    mod.def("match_arg_vector", {arg("arg").list().none_ok(), arg("choices"), arg("length").integer().none_ok() = py::none()},
          match_arg_vector,
          "match_arg_vector(arg, choices, length=None)\n\nCheck every option of `arg` against `choices` and\n"
          "repeat the list cyclically up to `length` entries; without `arg`, the first choice.\n"
          "ValueError for an invalid option or a list longer than `length`.");

    mod.def("keld_eval_dots", {arg("stop_if_no_name").flag() = true, arg("allowed_names") = py::none(), pykit::varkw("kwargs")},
          [](Args& a) -> py::object {
              py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
              // `allowed_names` is turned into a set only when there are keywords to check. The
              // first name outside it raises, so later ones go unreported.
              if (!a["allowed_names"].is_none() && !kwargs.empty()) {
                  py::set allowed(a["allowed_names"]);
                  for (auto item : kwargs) {
                      if (!allowed.contains(item.first)) {
                          pykit::raise(PyExc_ValueError,
                                     join_text({text("This argument is not allowed: "),
                                                py::reinterpret_borrow<py::object>(item.first)}));
                      }
                  }
              }
              return kwargs;
          },
          "keld_eval_dots(stop_if_no_name=True, allowed_names=None, **kwargs)\n\nThe further keyword arguments\n"
          "as a dictionary; ValueError for a name outside `allowed_names` when that is given.");

    // `what` may be a class or a tuple of classes, as with `isinstance`; the readable class names
    // are built only on failure.
    mod.def("keld_require_inherits", {arg("x"), arg("what"), arg("name").str() = "Object"}, [](Args& a) -> py::object {
        if (is_instance(a["x"], a["what"])) return py::none();
        pykit::raise(PyExc_TypeError, join_text({a["name"], text(" must inherit from class "), class_text(a["what"]), text(".")}));
    }, "keld_require_inherits(x, what, name='Object')\n\nTypeError unless isinstance(x, what).");

    mod.def("keld_replicate_list", {arg("a_list"), arg("nrep").integer()}, [](Args& a) -> py::object {
        const long long n = saturating(a["nrep"]);
        if (n <= 0) pykit::raise(PyExc_ValueError, "nrep must be > 0");
        // A huge `nrep` is first saturated to long long and then capped at the largest list size,
        // so the request reaches `new_list` without overflowing.
        const auto count = static_cast<Py_ssize_t>(std::min<long long>(n, PY_SSIZE_T_MAX));
        py::list out = pykit::new_list(static_cast<std::size_t>(count),
                                       "a list of " + std::to_string(count) + " repetitions");
        // Each slot takes over one reference, so the count is raised once per entry. All entries
        // are the same object: a change made through one shows in the rest.
        for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(out.ptr(), i, a["a_list"].inc_ref().ptr());
        return out;
    }, "keld_replicate_list(a_list, nrep)\n\nA list holding the very object `a_list` `nrep` times.");

    // The caller has already evaluated both `yes` and `no`, so this does not guard an expression
    // that would fail.
    mod.def("keld_ifelse", {arg("test"), arg("yes"), arg("no")}, [](Args& a) -> py::object {
        return pykit::truth(a["test"]) ? a["yes"] : a["no"];
    }, "keld_ifelse(test, yes, no)\n\n`yes` when `test` is true, else `no`.");

    mod.def("keld_remove", {arg("name"), arg("from_obj")}, remove_names,
          "keld_remove(name, from_obj)\n\nRemove the names from a dictionary (in place), from the columns of a\n"
          "data frame (a new frame) or from an object's attributes (in place).");

    mod.def("keld_is_element", {arg("name").str(), arg("alist").dict()},
          [](Args& a) -> py::object { return py::bool_(usable(a, a["name"], a["alist"])); },
          "keld_is_element(name, alist)\n\nWhether `alist` holds a usable value under `name`: present, not\n"
          "None, not empty, not NaN.");

    // The test goes through the registered `keld_is_element`, so both functions agree on what is
    // usable. None is returned for a missing key as well as for an empty or NaN value.
    mod.def("keld_get_element", {arg("name").str(), arg("alist").dict()}, [](Args& a) -> py::object {
        if (!pykit::truth(a.g("keld_is_element")(a["name"], a["alist"]))) return py::none();
        return a["alist"][a["name"]];
    }, "keld_get_element(name, alist)\n\nThe value under `name` when keld_is_element says it is usable, else None.");

    mod.def("keld_get_var", {arg("var").str(), arg("data").dict().none_ok() = py::none()}, [](Args& a) -> py::object {
        py::handle where = a["data"].is_none() ? a.globals() : py::handle(a["data"]);
        // Null without a pending exception means absent. A stored None gives the same result as a
        // missing name, so callers cannot tell the two apart.
        PyObject* v = PyDict_GetItemWithError(where.ptr(), a["var"].ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        // The dictionary lends the value, so the result needs a reference of its own.
        return py::reinterpret_borrow<py::object>(v);
    }, "keld_get_var(var, data=None)\n\nThe value of `var` in `data`, or among this module's names when\n"
       "`data` is None; None when absent.");
}

}  // namespace velmor::ext::utils
