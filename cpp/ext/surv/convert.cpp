// Recognising and converting survival responses, and coding strata.
#include "surv.hpp"

#include "velmor/core/surv/strata.hpp"

namespace velmor::ext::surv {

namespace {

using pykit::arg;
namespace core = velmor::surv;

// Looks at the tag alone, not at the other entries. A dictionary without "_class" yields None from
// get, which is unequal to the tag, so the answer is False.
py::object is_keld_surv(pykit::Args& a) {
    py::handle obj = a["obj"];
    if (!PyDict_Check(obj.ptr())) return py::bool_(false);
    py::object tag = obj.attr("get")("_class");
    return py::bool_(tag.equal(py::str("keld.surv")));
}

// Dictionaries are checked name by name and tagged in a new dictionary; a data frame is first
// turned into a dictionary of arrays and sent through the same path.
py::object as_keld_surv(pykit::Args& a) {
    py::handle obj = a["obj"];
    const char* not_supported = "Argument must be a dict or a pandas.DataFrame";
    if (PyDict_Check(obj.ptr())) {
        py::tuple names = py::make_tuple("event", "time", "lower", "upper", "truncation", "cure", "subject");
        py::dict out;
        for (py::handle item : obj.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object key = pair[0];
            // Compares by equality. A negative result means that a comparison raised, and that
            // Python error is passed on.
            int known = PySequence_Contains(names.ptr(), key.ptr());
            if (known < 0) throw py::error_already_set();
            if (!known) pykit::raise(PyExc_ValueError, "Wrong name: " + pykit::str(key));
            // Stores the same value object, so the result shares its arrays with the input.
            out[key] = pair[1];
        }
        out["_class"] = "keld.surv";
        return out;
    }

    py::object table_type;
    // pandas is imported only once the argument is known not to be a dictionary, so dictionaries
    // work without it. A failed import is reported as an unsupported argument.
    try {
        table_type = pykit::import("pandas").attr("DataFrame");
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(PyExc_TypeError, not_supported, e);
    }
    if (!py::isinstance(obj, table_type)) pykit::raise(PyExc_TypeError, not_supported);
    try {
        py::object np = a.g("np");
        py::dict columns;
        for (py::handle item : obj.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            columns[pair[0]] = np.attr("asarray")(pair[1]);
        }
        // Calls the registered function again with a plain dictionary, which takes the first
        // branch, so the recursion is one level deep.
        return a.g("as_keld_surv")(columns);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(PyExc_TypeError, not_supported, e);
    }
}

// T must be the element type of Array, because the data pointer is read directly as T. The coding
// runs without the GIL on plain C++ data, and the Python objects are built after it.
template <typename T, typename Array>
py::object coded(const Array& values) {
    core::StrataCoding<T> c;
    {
        pykit::ReleasedGil nogil;
        c = core::code_strata(std::span<const T>(values.data(), static_cast<std::size_t>(values.size())));
    }
    pykit::I64Array strata(static_cast<py::ssize_t>(c.codes.size()));
    std::copy(c.codes.begin(), c.codes.end(), strata.mutable_data());
    py::list coding(c.levels.size());
    for (std::size_t k = 0; k < c.levels.size(); ++k) {
        // PyList_SET_ITEM takes over the reference, hence release(). The list was created with
        // empty slots, so each one has to be filled before the list is used.
        PyList_SET_ITEM(coding.ptr(), static_cast<py::ssize_t>(k), py::cast(c.levels[k]).release().ptr());
    }
    py::dict out;
    out["strata"] = strata;
    out["coding"] = coding;
    return out;
}

// Levels in order of first appearance, for values that cannot be sorted.
py::object coded_by_appearance(const py::array& values) {
    // Maps each value to its code. For [None, "a", None] the codes are 1, 2, 1 and the coding is
    // [None, "a"].
    py::dict seen;
    py::list coding;
    py::list items = values.attr("tolist")();
    pykit::I64Array strata(static_cast<py::ssize_t>(items.size()));
    auto out = strata.mutable_unchecked<1>();
    py::ssize_t i = 0;
    for (py::handle v : items) {
        // Returns a borrowed reference, or null both for an absent key and for an error, so
        // PyErr_Occurred has to tell them apart. An unhashable value ends here with its TypeError.
        PyObject* known = PyDict_GetItemWithError(seen.ptr(), v.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        if (known) {
            out(i) = PyLong_AsLongLong(known);
        } else {
            coding.append(v);
            // Read after the append, so the new size is the number of the new level, starting from
            // 1.
            out(i) = static_cast<std::int64_t>(coding.size());
            seen[v] = py::int_(out(i));
        }
        ++i;
    }
    py::dict result;
    result["strata"] = strata;
    result["coding"] = coding;
    return result;
}

py::object keld_strata(pykit::Args& a) {
    py::object np = a.g("np");
    const py::object& obj = a["obj"];
    // A typed vector already is what the array of its items would be; object arrays are
    // rebuilt from their items so that their element type is inferred as for any sequence.
    py::array values;
    // An exact type test: subclasses of ndarray are rebuilt from their items as well.
    if (Py_IS_TYPE(obj.ptr(), reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr())) &&
        py::reinterpret_borrow<py::array>(obj).dtype().kind() != 'O') {
        values = py::reinterpret_borrow<py::array>(obj);
    } else {
        values = np.attr("array")(py::list(obj));
    }
    if (values.ndim() != 1) {
        pykit::raise(PyExc_TypeError, "strata must be a flat sequence of values, got an array of shape " +
                                          pykit::repr(values.attr("shape")));
    }
    // Numeric kinds are widened to 64 bits and coded by the core. Unsigned values have their own
    // branch because large ones do not fit in int64. An empty list arrives as a float array and
    // takes the first branch.
    const char kind = values.dtype().kind();
    if (kind == 'f') return coded<double>(pykit::F64Array(values));
    if (kind == 'i') return coded<std::int64_t>(pykit::I64Array(values));
    if (kind == 'u') {
        return coded<std::uint64_t>(
            pykit::Array<std::uint64_t>(values));
    }
    try {
        // Strings, booleans and other kinds use np.unique, whose inverse counts from 0, hence the
        // added 1. For ["b", "a", "b"] the levels are ["a", "b"], the inverse is [1, 0, 1] and the
        // strata are [2, 1, 2].
        py::tuple levels_inverse = np.attr("unique")(values, py::arg("return_inverse") = true);
        py::object inverse = levels_inverse[1];
        pykit::I64Array strata(inverse.attr("__add__")(1));
        py::dict out;
        out["strata"] = strata;
        out["coding"] = levels_inverse[0].attr("tolist")();
        return out;
    } catch (py::error_already_set& e) {
        // An ordinary failure, such as mixed types that cannot be ordered, is dropped here so that
        // control reaches the coding by appearance.
        if (!pykit::is_ordinary(e)) throw;
    }
    return coded_by_appearance(values);
}

}  // namespace

void register_conversion(pykit::Module& mod) {
    mod.def("is_keld_surv", {arg("obj")}, is_keld_surv,
            "is_keld_surv(obj)\n\n"
            "True when `obj` is a dictionary tagged as a survival response (\"_class\" = \"keld.surv\").");
    // This name is also the one as_keld_surv looks up to convert the columns of a data frame, so
    // the two must stay the same.
    mod.def("as_keld_surv", {arg("obj")}, as_keld_surv,
            "as_keld_surv(obj)\n\n"
            "Tag a dictionary, or a pandas.DataFrame with one column per entry, as a survival\n"
            "response. The names must be among event, time, lower, upper, truncation, cure and\n"
            "subject (ValueError \"Wrong name: ...\" otherwise); the values are taken as they are.");
    mod.def("keld_strata", {arg("obj")}, keld_strata,
            "keld_strata(obj)\n\n"
            "Code strata: returns {\"strata\": integer array, \"coding\": list of levels}, the levels\n"
            "sorted (in order of first appearance when they cannot be sorted) and numbered from 1.\n"
            "NaN values form one level of their own, the last.");
}

}  // namespace velmor::ext::surv
