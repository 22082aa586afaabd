// Quantile, cdf and mode block files: one record per probability (or point), the value of
// element i at the odd column 2i + 1. Records of width 1 + 2n and 2n are taken as decoded;
// any other width is re-cut from the flat values into records of 1 + 2n numbers.
#include "collect.hpp"

#include <optional>

namespace velmor::ext::collect {

namespace {

using pykit::arg;

struct BlockColumns {
    py::object records;  // one row per record
    py::object values;   // records x n: the odd columns 1 .. 2n - 1
};

std::optional<BlockColumns> block_columns(const pykit::Args& a) {
    py::object raw = call(a, "keld_read_binary_file", a["path"]);
    if (raw.is_none() || raw.attr("size").cast<py::ssize_t>() == 0) return std::nullopt;
    py::object mat = call(a, "keld_interpret_vector", raw);
    if (mat.is_none() || mat.attr("size").cast<py::ssize_t>() == 0) return std::nullopt;
    py::object total_cols = mat.attr("shape")[py::int_(1)];
    const py::object& n = a["n_rows"];
    py::object two_n = n * py::int_(2);
    py::object expect = two_n + py::int_(1);
    py::object records = mat;
    if (!total_cols.equal(expect) && !total_cols.equal(two_n)) {
        py::object vec = a.g("np").attr("asarray")(raw, py::arg("dtype") = "float64");
        py::int_ length(py::len(vec));
        PyObject* rem = PyNumber_Remainder(length.ptr(), expect.ptr());
        if (!rem) throw py::error_already_set();
        if (!py::reinterpret_steal<py::int_>(rem).equal(py::int_(0))) return std::nullopt;
        PyObject* rows = PyNumber_FloorDivide(length.ptr(), expect.ptr());
        if (!rows) throw py::error_already_set();
        records = vec.attr("reshape")(py::reinterpret_steal<py::object>(rows), expect);
    }
    py::object all = py::slice(0, PY_SSIZE_T_MAX, 1);
    py::object odd = py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), two_n.ptr(), py::int_(2).ptr()));
    if (!odd) throw py::error_already_set();
    return BlockColumns{records, records[py::make_tuple(all, odd)]};
}

py::object read_quantcdf_block(pykit::Args& a) {
    auto block = block_columns(a);
    if (!block) return py::none();
    py::object probs = block->records[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 0)];
    auto p = pykit::as_array<double>(probs);
    py::list labels;
    for (py::ssize_t r = 0; r < p.size(); ++r) labels.append(py::str(fmt_prob(p.data()[r])));
    return py::make_tuple(block->values.attr("T"), labels);
}

py::object read_mode_block(pykit::Args& a) {
    auto block = block_columns(a);
    if (!block) return py::none();
    return block->values[py::int_(0)];
}

}  // namespace

void register_blocks(pykit::Module& mod) {
    mod.def("_read_quantcdf_block", {arg("path").str(), arg("n_rows").integer()}, read_quantcdf_block,
            "Read a quantiles.dat or cdf.dat block of n_rows elements: (values, labels), values\n"
            "n_rows x one column per record, labels the records' probabilities (or points) in the\n"
            "'.6g' format. None when the file gives nothing usable.");
    mod.def("_read_mode_block", {arg("path").str(), arg("n_rows").integer()}, read_mode_block,
            "Read a mode.dat block of n_rows elements: the first record's n_rows values, or None.");
}

}  // namespace velmor::ext::collect
