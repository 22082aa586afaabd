// The lines file (written and read) and the state file (read), in native byte order.
#include "common.hpp"

#include "velmor/core/io.hpp"
#include "velmor/core/utils/lines_file.hpp"

namespace velmor::ext::utils {

namespace {

namespace vu = velmor::utils;

[[noreturn]] void raise_struct_error(const Args& a, const std::string& message) {
    pykit::raise(a.g("struct").attr("error"), message);
}

// The path is converted while the GIL is still held, because that step works on a Python object.
// Only the disk read runs without it.
std::vector<std::byte> read_file(py::handle filename) {
    const std::string path = pykit::fs_path(filename);
    pykit::ReleasedGil nogil;
    return velmor::io::read_file(path);
}

// Works in three stages: collect a UTF-8 view of each item, encode the views into one buffer, then
// replace the file. An error in the first two leaves the disk untouched.
py::object write_lines(Args& a) {
    py::handle lines = a["lines"];
    // An object without a length, such as a generator, is refused here with a TypeError before
    // anything is consumed.
    if (PyObject_Length(lines.ptr()) < 0) throw py::error_already_set();
    // Everything is encoded and checked before the file is touched, and the file is replaced
    // as a whole, so a bad item never costs the caller an existing file.
    std::vector<py::object> keep;
    // These views own nothing: they point into the Python objects held by `keep`. An item made on
    // the fly by the iterator could otherwise be freed before encoding, leaving its view dangling.
    std::vector<std::string_view> texts;
    for (py::handle item : lines) {
        // An exact str lends the UTF-8 form cached inside the object, so no bytes object is
        // needed. A str subclass or any other type goes through its own encode method, which may
        // be overridden.
        if (PyUnicode_CheckExact(item.ptr())) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
            if (!data) throw py::error_already_set();
            texts.emplace_back(data, static_cast<std::size_t>(size));
            keep.push_back(py::reinterpret_borrow<py::object>(item));
        } else {
            py::object encoded = item.attr("encode")("utf-8");
            char* data = nullptr;
            Py_ssize_t size = 0;
            // Also rejects an encode method that returns something other than bytes.
            if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) < 0) throw py::error_already_set();
            texts.emplace_back(data, static_cast<std::size_t>(size));
            // Moving the handle does not move the bytes object, so the view stored just above
            // stays valid.
            keep.push_back(std::move(encoded));
        }
    }
    std::vector<std::byte> content;
    try {
        content = vu::encode_lines(texts);
    } catch (const vu::FieldRangeError&) {
        raise_struct_error(a, "'i' format requires -2147483648 <= number <= 2147483647");
    }
    // Must come before the GIL is released, since it reads a Python object; `content` is plain C++
    // memory and needs no such care.
    const std::string path = pykit::fs_path(a["filename"]);
    {
        pykit::ReleasedGil nogil;
        velmor::io::replace_file(path, content);
    }
    return a["filename"];
}

// A path that does not exist gives None, while a file cut short raises struct.error, so callers
// can tell the two apart.
py::object read_lines(Args& a) {
    if (!pykit::truth(a.g("os").attr("path").attr("exists")(a["filename"]))) return py::none();
    const std::vector<std::byte> bytes = read_file(a["filename"]);
    const vu::LinesRead parsed = vu::read_lines(bytes);
    py::list out;
    for (const vu::ByteSpan& line : parsed.lines) {
        PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(line.data()),
                                           static_cast<Py_ssize_t>(line.size()), "strict");
        if (!s) throw py::error_already_set();
        // The decoder returns a new reference. Stealing it passes ownership to the wrapper;
        // borrowing would leak one string per line.
        out.append(py::reinterpret_steal<py::object>(s));
    }
    // Checked after the decoding loop, so invalid UTF-8 in a line already read is reported ahead
    // of the truncation.
    if (parsed.truncated_field) {
        raise_struct_error(a, "unpack requires a buffer of " + std::to_string(*parsed.truncated_field) + " bytes");
    }
    return out;
}

// Keeps an absent vector (None) distinct from an array; read_state uses it for both theta and x.
py::object values_or_none(const std::optional<std::vector<double>>& v) {
    if (!v) return py::none();
    return pykit::to_array(*v);
}

// Unlike read_lines, a missing file is an error here, and the exception carries the absolute path.
py::object read_state(Args& a) {
    py::object os = a.g("os");
    py::object path = os.attr("path").attr("abspath")(a["filename"]);
    if (!pykit::truth(os.attr("path").attr("exists")(path))) {
        PyErr_SetObject(PyExc_FileNotFoundError, path.ptr());
        throw py::error_already_set();
    }
    const std::vector<std::byte> bytes = read_file(path);
    const vu::StateRead s = vu::read_state(bytes);
    // Tested before the dicts are built, so a partly read state never reaches the caller.
    if (s.truncated_field) {
        raise_struct_error(a, "unpack requires a buffer of " + std::to_string(*s.truncated_field) + " bytes");
    }
    py::dict mode;
    mode["theta"] = values_or_none(s.theta);
    mode["x"] = values_or_none(s.x);
    py::dict out;
    out["fval"] = py::float_(s.fval);
    out["nfun"] = py::int_(s.nfun);
    out["mode"] = mode;
    return out;
}

}  // namespace

void register_files(pykit::Module& mod) {
    mod.def("keld_writeLines", {arg("filename").str(), arg("lines")}, write_lines,
          "keld_writeLines(filename, lines)\n\n"
          "Write a list of strings as a lines file: an int32 count, then per line an int32 byte\n"
          "length and the UTF-8 text (native byte order). Every line is encoded before the file is\n"
          "touched, and the file is replaced as a whole. Returns `filename`.");
    mod.def("keld_readLines", {arg("filename").str()}, read_lines,
          "keld_readLines(filename)\n\nThe list of strings of a lines file; None when nothing exists at the path.");
    mod.def("keld_read_state", {arg("filename").str()}, read_state,
          "keld_read_state(filename)\n\n"
          "Read a state file (float64 fval, int32 nfun, int32 ntheta, the theta values, int32 nx, the\n"
          "x values) into {'fval', 'nfun', 'mode': {'theta', 'x'}}; a count of 0 or less gives None.");
}

}  // namespace velmor::ext::utils
