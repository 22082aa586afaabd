// velmor._api: the offset file of the full predictor, one (index, offset) row per entry: the m
// observation-level entries A offset_formula + offset_obs first, then the n entries of eta.
// A is multiplied as it is stored (sparse stays sparse) and the table is built in one buffer.
#include "data.hpp"

#include <vector>

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

[[noreturn]] void raise_length(const char* what, long long got, const char* expected_name, long long expected) {
    pykit::raise(PyExc_ValueError, std::string(what) + " has " + dec(got) + " values; expected " + expected_name +
                                       " = " + dec(expected));
}

// A offset_formula as m values, for a sparse or dense A (or anything with a product). The
// shape is checked before anything of size m is allocated.
std::vector<double> observation_offsets(const pykit::Args& a, py::handle A, const pykit::F64Array& formula, long long m) {
    py::object sp = sparse_module();
    py::object np = a.g("np");
    if (is_sparse(sp, A) || py::isinstance<py::array>(A)) {
        py::tuple shape = A.attr("shape");
        const long long rows = shape.size() > 0 ? shape[0].cast<long long>() : 1;
        const long long cols = shape.size() > 1 ? shape[1].cast<long long>() : 1;
        if (rows != m) raise_length("A", rows, "rows m", m);
        if (cols != formula.size()) raise_length("offset_formula", formula.size(), "columns of A", cols);
    }
    if (is_sparse(sp, A)) {
        std::vector<double> y(static_cast<std::size_t>(m));
        py::object coo = A.attr("tocoo")();
        pykit::I64Array r = pykit::asarray<std::int64_t>(np, coo.attr("row"));
        pykit::I64Array c = pykit::asarray<std::int64_t>(np, coo.attr("col"));
        pykit::F64Array v = pykit::asarray<double>(np, coo.attr("data"));
        auto rs = pykit::view(r), cs = pykit::view(c);
        auto vs = pykit::view(v), xs = pykit::view(formula);
        pykit::ReleasedGil nogil;
        vd::sparse_times(rs, cs, vs, xs, y);
        return y;
    }
    if (py::isinstance<py::array>(A) && py::len(A.attr("shape")) == 2) {
        std::vector<double> y(static_cast<std::size_t>(m));
        pykit::F64Array dense = pykit::asarray<double>(np, A);
        auto ds = pykit::view(dense), xs = pykit::view(formula);
        pykit::ReleasedGil nogil;
        vd::dense_times(ds, xs, y);
        return y;
    }
    pykit::F64Array product = pykit::flat<double>(pykit::asarray<double>(np, A.attr("dot")(formula)));
    if (product.size() != m) raise_length("A times offset_formula", product.size(), "m", m);
    return std::vector<double>(product.data(), product.data() + m);
}

// preferred_name when it is a bare file name; a name with a directory part could write outside
// the data directory. The name is looked at as the Python text it is (it may hold lone
// surrogates, as names decoded from the file system do).
bool bare_file_name(const pykit::Args& a, py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || py::len(name) == 0) return false;
    for (const py::str& s : {py::str(std::string(1, '\0')), py::str("/"), py::str("\\")}) {
        if (contains(name, s)) return false;
    }
    for (const char* s : {".", ".."}) {
        if (PyUnicode_CompareWithASCIIString(name.ptr(), s) == 0) return false;
    }
    py::object path = a.g("os").attr("path");
    return path.attr("basename")(name).equal(name) && !pykit::truth(path.attr("isabs")(name));
}

py::object write_offset_file(pykit::Args& a) {
    const long long n = a.integer("n"), m = a.integer("m");
    for (auto [name, value] : {std::pair{"n", n}, std::pair{"m", m}}) {
        if (value < 0) pykit::raise(PyExc_ValueError, std::string(name) + " must not be negative, got " + dec(value));
    }
    py::object np = a.g("np");
    pykit::F64Array formula = pykit::flat<double>(pykit::asarray<double>(np, a["offset_formula"]));
    if (formula.size() != n) raise_length("offset_formula", formula.size(), "n", n);

    std::vector<double> obs;
    const py::object& A = a["A"];
    if (!A.is_none()) {
        obs = observation_offsets(a, A, formula, m);
        if (!a["offset_obs"].is_none()) {
            pykit::F64Array extra = pykit::flat<double>(pykit::asarray<double>(np, a["offset_obs"]));
            if (extra.size() != m) raise_length("offset_obs", extra.size(), "m", m);
            for (long long i = 0; i < m; ++i) obs[static_cast<std::size_t>(i)] += extra.data()[i];
        }
    }
    // Column-major, as the matrix file stores it, so the writer takes it without reordering.
    const auto rows = static_cast<py::ssize_t>(obs.size()) + formula.size();
    py::array_t<double, py::array::f_style> matrix({rows, py::ssize_t{2}});
    {
        auto fs = pykit::view(formula);
        std::span<double> out(matrix.mutable_data(), static_cast<std::size_t>(2 * rows));
        pykit::ReleasedGil nogil;
        vd::offset_table(obs, fs, out);
    }

    py::object name = a["preferred_name"];
    if (!bare_file_name(a, name)) {
        name = py::str("offset-" + pykit::str(a.g("_NAME_RANDOM").attr("randint")(100000000, 999999999)) + ".dat");
    }
    py::object path_mod = a.g("os").attr("path");
    py::object full = path_mod.attr("join")(a["data_dir"], name);
    call(a, "write_trellan_file", matrix, full);
    try {
        return full.attr("replace")(path_mod.attr("abspath")(a["data_dir"]), "$kelddatadir");
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return full;
    }
}

}  // namespace

void register_offsets(pykit::Module& m) {
    m.def("_write_offset_file",
          pykit::Signature{arg("offset_formula"), arg("offset_obs"), arg("A"), arg("n").integer().annotate(py::str("int")),
                           arg("m").integer().annotate(py::str("int")), arg("data_dir").str().annotate(py::str("str")),
                           (arg("preferred_name").str().none_ok().annotate(py::str("Optional[str]")) = py::none())}
              .returns(py::str("str")),
          write_offset_file,
          "Write the offset table of the full predictor into data_dir and return its path with the\n"
          "data directory written as '$kelddatadir'. The file is preferred_name when that is a bare\n"
          "file name, else 'offset-' and nine random digits '.dat'.");
}

}  // namespace velmor::ext::api::data
