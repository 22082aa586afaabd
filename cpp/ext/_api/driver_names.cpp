// velmor._api: the names of the run's data files.
//
// A reference run (the one the caller names, or the newest earlier run found beside this one)
// offers the names that its files had, so that the files of the two runs line up. Each of its
// lists is read against what it names: its data-section names against the likelihood files, its
// fixed list in two parts (the files of design columns, and the files of components of model
// "linear", which carry the form "linear-<k>.dat" of their default name), and its random list
// against this run's components that are not "linear", in order.
//
// An offered name is taken only when it is a plain file name that the file system can create in
// the data directory, that no file of this run holds yet and that no other file of this run will
// take: the default name of another file, the link table's "link-fitted-values.dat", or a name
// of the form that the section writers give the matrices and graphs they write ("<section
// name>-<key>", such as "Predictor-A.dat" or "random.effect0000000001-graph.dat"). Otherwise the
// file keeps its default name. So the reference can change the names of this run's files, never
// make two of them one file, and never change what is fitted.
#include "driver.hpp"

#include <algorithm>
#include <string>
#include <string_view>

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

// Whether `text` has the form of a file that a section writer makes for its section: the
// section's name ("Predictor", "fixed.effect" or "random.effect" and ten digits), "-" and a key;
// or any name beginning "KELD.", the names of the other sections.
bool section_writer_name(std::string_view text) {
    if (text.starts_with("Predictor-") || text.starts_with("KELD.")) return true;
    for (std::string_view kind : {std::string_view("fixed.effect"), std::string_view("random.effect")}) {
        if (!text.starts_with(kind) || text.size() < kind.size() + 11) continue;
        std::string_view digits = text.substr(kind.size(), 10);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            text[kind.size() + 10] == '-') {
            return true;
        }
    }
    return false;
}

// A limit of the file system under `dir` (os.pathconf), or `fallback` when it cannot tell; -1
// for none.
long long path_limit(const DriverState& s, const py::object& dir, const char* which, long long fallback) {
    try {
        return py::int_(s.g("os").attr("pathconf")(dir, which)).cast<long long>();
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return fallback;
    }
}

// Whether `name` can name a file of the data directory in Model.ini: a non-empty text without a
// directory part that the section writers can put after "$kelddatadir/", and that the file
// system can create there (no longer than its longest name, nor the whole path than its longest
// path).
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
    const std::string encoded = pykit::fs_path(name);
    if (section_writer_name(encoded)) return false;
    const long long longest_name = path_limit(s, s.data_dir, "PC_NAME_MAX", 255);
    if (longest_name >= 0 && static_cast<long long>(encoded.size()) > longest_name) return false;
    const long long longest_path = path_limit(s, s.data_dir, "PC_PATH_MAX", 4096);
    const std::string path = pykit::fs_path(s.g("os").attr("path").attr("join")(s.data_dir, name));
    return longest_path < 0 || static_cast<long long>(path.size()) < longest_path;
}

void reserve(py::set& names, const std::string& name) { names.add(py::str(name)); }

}  // namespace

void plan_file_names(DriverState& s) {
    py::set reserved;
    reserve(reserved, "link-fitted-values.dat");
    const long long design_columns = design_column_count(s);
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
