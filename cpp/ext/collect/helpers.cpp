// The helpers of collect.hpp.
#include "collect.hpp"

#include <vector>

namespace velmor::ext::collect {

namespace {

// Takes `os` from the module's own names at each call, so a replaced `os` is the one that the path
// helpers below ask.
py::object os_path(const pykit::Args& a) { return a.g("os").attr("path"); }

}  // namespace

py::object join(const pykit::Args& a, py::handle base, py::handle part) { return os_path(a).attr("join")(base, part); }

py::object join(const pykit::Args& a, py::handle base, const char* part) { return join(a, base, py::str(part)); }

bool exists(const pykit::Args& a, py::handle path) { return pykit::truth(os_path(a).attr("exists")(path)); }

bool isdir(const pykit::Args& a, py::handle path) { return pykit::truth(os_path(a).attr("isdir")(path)); }

namespace {

// The listing caches of the collections running on this thread, innermost last. Each thread
// keeps its own: collections on other threads begin and end in any order.
thread_local std::vector<ListingCache*> running_collections;

}  // namespace

ListingCache::ListingCache() { running_collections.push_back(this); }

// Erases by value, since the cache destroyed need not be the last entry. It must run on the thread
// that constructed the cache, whose list holds the pointer.
ListingCache::~ListingCache() { std::erase(running_collections, this); }

// Within one collection a directory is listed once per path text; entries added to it afterwards
// do not show up.
py::list sorted_listing(const pykit::Args& a, py::handle dir) {
    py::object os = a.g("os");
    ListingCache* listings = running_collections.empty() ? nullptr : running_collections.back();
    // A replaced `os` or a path that is not an exact str bypasses the cache and is listed afresh.
    const bool own = listings && os.is(pykit::import("os")) && PyUnicode_CheckExact(dir.ptr());
    if (own) {
        PyObject* known = PyDict_GetItemWithError(listings->names_.ptr(), dir.ptr());
        if (known) return py::list(py::reinterpret_borrow<py::object>(known));  // a copy: callers may change theirs
        // A null result means either a missing key or a failed lookup; only the error state tells
        // them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::list names = os.attr("listdir")(dir);
    // os.listdir promises no order. Names sort as text, so "10" comes before "2".
    names.attr("sort")();
    if (own) listings->names_[dir] = py::list(names);
    return names;
}

// None stands alike for a non-dict, a missing key and a stored None.
py::object get_or_none(py::handle mapping, const char* key) {
    if (!PyDict_Check(mapping.ptr()) || PyDict_GET_SIZE(mapping.ptr()) == 0) return py::none();
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

std::string fmt_prob(double p) { return pykit::format_double(p, ".6g"); }

py::object frombuffer(const pykit::Args& a, py::handle buffer, const char* dtype, py::ssize_t offset,
                      std::uint64_t count) {
    // The largest uint64 stands for "to the end of the buffer", which numpy spells -1.
    py::object n = count == static_cast<std::uint64_t>(-1) ? py::object(py::int_(-1)) : py::object(py::int_(count));
    return a.g("np").attr("frombuffer")(buffer, py::arg("dtype") = dtype, py::arg("count") = n,
                                        py::arg("offset") = offset);
}

py::object empty_array(const pykit::Args& a, const char* dtype) {
    return a.g("np").attr("empty")(0, py::arg("dtype") = dtype);
}

std::string name_bytes(py::handle s) {
    // A lone surrogate is encoded instead of raising: U+DC80 gives the bytes ED B2 80.
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    py::bytes owned = py::reinterpret_steal<py::bytes>(b);
    return std::string(owned);
}

}  // namespace velmor::ext::collect
