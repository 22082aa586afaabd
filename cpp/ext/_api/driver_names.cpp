// velmor._api: the names of the run's data files.
//
// A reference run (the one the caller names, or the newest earlier run found beside this one)
// offers the names that its files had, so that the files of the two runs line up. Each of its
// lists is read against what it names: its data-section names against the likelihood files, its
// fixed list in two parts (the files of design columns, and the files of components of model
// "linear", which carry the form "linear-<k>.dat" of their default name), and its random list
// against this run's components that are not "linear", in order.
//
// An offered name is taken only when it is a plain file name that no file of this run holds yet
// and that is not the default name of another file of this run; otherwise the file keeps its
// default name. So the reference can change the names of this run's files, never make two of
// them one file, and never change what is fitted.
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

// Whether `name` has the form "linear-<digits>.dat" of a linear component's default name.
bool is_linear_component_name(const py::object& name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string text;
    try {
        text = pykit::utf8(name);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return false;
    }
    const std::string head = "linear-", tail = ".dat";
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    for (std::size_t i = head.size(); i < text.size() - tail.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Whether `name` can name a file of the data directory in Model.ini: a non-empty text without a
// directory part that the section writers can put after "$kelddatadir/".
bool is_plain_name(const DriverState& s, const py::object& name) {
    if (!PyUnicode_Check(name.ptr()) || py::len(name) == 0) return false;
    if (name.equal(py::str(".")) || name.equal(py::str(".."))) return false;
    if (pykit::truth(name.attr("__contains__")("/")) || pykit::truth(name.attr("__contains__")(s.g("os").attr("sep")))) {
        return false;
    }
    try {
        pykit::import("velmor.sections._native").attr("encode_path")(py::str("$kelddatadir/") + py::str(name));
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return false;
    }
    return true;
}

void reserve(py::set& names, const std::string& name) { names.add(py::str(name)); }

}  // namespace

void plan_file_names(DriverState& s) {
    py::set reserved;
    py::object shape = s.X.attr("shape");
    const long long design_columns =
        py::len(shape) > 1 ? py::int_(shape[py::int_(1)]).cast<long long>() : 0;
    for (long long j = 1; j <= design_columns; ++j) reserve(reserved, "fixed-" + std::to_string(j) + ".dat");
    long long k = 0;
    for (py::handle spec : s.random_specs) {
        const std::string number = std::to_string(++k);
        py::object model = PyDict_Check(spec.ptr()) ? spec.attr("get")("model", "iid") : py::object(py::none());
        if (PyUnicode_Check(model.ptr()) && pykit::truth(model.attr("lower")().attr("__eq__")("linear"))) {
            reserve(reserved, "linear-" + number + ".dat");
            continue;
        }
        for (const char* suffix : {"-cov.dat", "-loc.dat", "-weights.dat", "-id-names.dat", "-extraconstr.dat"}) {
            reserve(reserved, "rand-" + number + suffix);
        }
        reserve(reserved, "spde-" + number);
    }
    s.reserved_names = reserved;

    py::list design, linear;
    for (py::handle name : s.reference_names.attr("get")("fixed", py::list())) {
        py::object n = py::reinterpret_borrow<py::object>(name);
        (is_linear_component_name(n) ? linear : design).append(n);
    }
    s.design_refs = design;
    s.linear_refs = linear;
}

bool reusable_name(const DriverState& s, const py::object& offered) {
    if (offered.is_none() || !is_plain_name(s, offered)) return false;
    if (pykit::truth(s.reserved_names.attr("__contains__")(offered))) return false;
    return !pykit::truth(s.g("os").attr("path").attr("lexists")(s.g("os").attr("path").attr("join")(s.data_dir, offered)));
}

py::object file_name(const DriverState& s, const py::object& offered, const py::object& own_default) {
    if (!offered.is_none() && offered.equal(own_default)) return own_default;
    return reusable_name(s, offered) ? offered : own_default;
}

py::object reference_at(const py::object& names, long long index) {
    if (index < 0 || index >= static_cast<long long>(py::len(names))) return py::none();
    py::object name = names[py::int_(index)];
    return pykit::truth(name) ? name : py::object(py::none());
}

py::dict reusable_data_names(const DriverState& s) {
    py::dict usable;
    py::object offered = s.reference_names.attr("get")("data");
    if (!PyDict_Check(offered.ptr())) return usable;
    for (auto item : py::reinterpret_borrow<py::dict>(offered)) {
        py::object name = py::reinterpret_borrow<py::object>(item.second);
        if (reusable_name(s, name)) usable[item.first] = name;
    }
    return usable;
}

}  // namespace velmor::ext::api
