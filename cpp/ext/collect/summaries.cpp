// The summary collectors: fixed effects, random effects and SPDE blocks, linear
// combinations, the linear predictor, hyperparameters and block sizes.
//
// Each collector reads the files of its blocks through the module's readers, looked up by name
// when it runs, and returns a new dictionary under fixed keys. Per-element numbers stay in
// arrays: a block's summary matrix is assembled in one pass from the arrays the readers return
// (velmor/core/summaries/table.hpp); the per-element objects (labels, marginal tables) are
// made last.
#include "summaries_shared.hpp"

#include "velmor/core/summaries/table.hpp"

#include <cstdio>
#include <optional>
#include <unordered_map>

namespace velmor::ext::collect {

namespace {

using pykit::arg;
namespace core = velmor::summaries;

constexpr const char* kSizeKeys[5] = {"n", "N", "Ntotal", "ngroup", "nrep"};

py::object collect_size(pykit::Args& a) {
    py::object v = call(a, "_read_float64_auto", join(a, a["dirpath"], "size.dat"));
    core::SizeOutcome out;
    if (!v.is_none() && value_count(v) == 5) {
        auto values = pykit::as_array<double>(v);
        out = core::decode_size_record(std::span<const double>(values.data(), 5));
    }
    switch (out.status) {
        case core::SizeStatus::InvalidLength:
            pykit::raise(PyExc_RuntimeError, "Invalid size.dat");
        case core::SizeStatus::BeyondLimit:
            pykit::raise(PyExc_RuntimeError, "Invalid size.dat: " + std::string(kSizeKeys[out.field]) + " is " +
                                                 pykit::float_repr(out.value) + ", more than the engine's " +
                                                 std::to_string(core::kMaxElements) + " elements (" +
                                                 pykit::str(join(a, a["dirpath"], "size.dat")) + ")");
        default:
            break;
    }
    const auto& r = out.record;
    const std::int64_t fields[5] = {r.n, r.N, r.Ntotal, r.ngroup, r.nrep};
    py::dict record;
    for (int i = 0; i < 5; ++i) record[kSizeKeys[i]] = py::int_(fields[i]);
    return record;
}

// The columns of a float64 view of an array-like (no copy when it is one already), 1-D (one
// column) or 2-D, appended to `out`.
void add_columns(py::handle block, py::object& keep, std::vector<core::ColumnSource>& out) {
    auto arr = pykit::as_array<double, py::array::forcecast>(block);
    keep = arr;
    const auto* data = reinterpret_cast<const std::byte*>(arr.data());
    if (arr.ndim() == 1) {
        out.push_back({data, arr.shape(0), arr.strides(0)});
    } else if (arr.ndim() == 2) {
        for (py::ssize_t c = 0; c < arr.shape(1); ++c) out.push_back({data + c * arr.strides(1), arr.shape(0), arr.strides(0)});
    } else {
        pykit::raise(PyExc_ValueError, "a summary column block must have one or two dimensions, not " +
                                           std::to_string(arr.ndim()));
    }
}

}  // namespace

py::object first_line(const pykit::Args& a, py::handle base, const char* file, const char* fallback) {
    py::object lines = call(a, "_read_lines", join(a, base, file));
    if (lines.is_none() || py::len(lines) == 0) return py::str(fallback);
    return lines[py::int_(0)];
}

py::ssize_t value_count(py::handle array) { return array.attr("size").cast<py::ssize_t>(); }

void SummaryColumns::add(py::handle block, py::list names) {
    blocks_.push_back(py::reinterpret_borrow<py::object>(block));
    for (py::handle n : names) names_.append(n);
}

void SummaryColumns::add(py::handle block, const char* name) {
    blocks_.push_back(py::reinterpret_borrow<py::object>(block));
    names_.append(py::str(name));
}

void SummaryColumns::add_labelled(py::handle block, py::handle labels, const char* suffix) {
    blocks_.push_back(py::reinterpret_borrow<py::object>(block));
    py::str tail(suffix);
    for (py::handle label : labels) names_.append(py::str(label) + tail);
}

py::tuple SummaryColumns::assemble(const pykit::Args& a) const {
    std::vector<py::object> keep(blocks_.size());
    std::vector<core::ColumnSource> sources;
    for (std::size_t i = 0; i < blocks_.size(); ++i) add_columns(blocks_[i], keep[i], sources);
    if (sources.size() != py::len(names_)) pykit::raise(PyExc_ValueError, "summary columns and names differ in number");

    // The column order comes from _ensure_quant_mode_columns, asked with a matrix without rows
    // (which it returns as it is); the matrix is then filled in that order in one pass, each
    // name from the first column that bears it.
    py::object shape = py::make_tuple(0, py::len(names_));
    py::tuple ordered = call(a, "_ensure_quant_mode_columns", a.g("np").attr("empty")(shape), names_);
    py::list order = ordered[1];
    std::unordered_map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < sources.size(); ++i) first.emplace(name_bytes(names_[i]), i);
    std::vector<core::ColumnSource> columns;
    for (py::handle name : order) {
        const auto at = first.find(name_bytes(name));
        if (at == first.end()) pykit::raise(PyExc_ValueError, "unknown summary column " + pykit::repr(name));
        columns.push_back(sources[at->second]);
    }

    const auto cols = static_cast<std::int64_t>(columns.size());
    if (!core::matrix_cells(rows_, cols)) pykit::raise(PyExc_MemoryError, "summary matrix too large");
    py::array_t<double> out({static_cast<py::ssize_t>(rows_), static_cast<py::ssize_t>(cols)});
    const std::span<double> cells(out.mutable_data(), static_cast<std::size_t>(rows_ * cols));
    {
        pykit::ReleasedGil nogil;  // `keep` holds every source array alive
        core::gather_columns(cells, columns);
        if (cols == 0) {
            for (const auto& s : sources) {
                if (s.rows != rows_) throw core::ShapeError("a column's rows differ from the summary's");
            }
        }
    }
    return py::make_tuple(out, order);
}

void add_block_files(const pykit::Args& a, SummaryColumns& columns, py::handle dir, bool with_kld) {
    py::int_ rows(columns.rows());
    py::object q = call(a, "_read_quantcdf_block", join(a, dir, "quantiles.dat"), rows);
    if (!q.is_none()) columns.add_labelled(q[py::int_(0)], q[py::int_(1)], "quant");
    py::object mode = call(a, "_read_mode_block", join(a, dir, "mode.dat"), rows);
    if (!mode.is_none()) columns.add(mode, "mode");
    py::object c = call(a, "_read_quantcdf_block", join(a, dir, "cdf.dat"), rows);
    if (!c.is_none()) columns.add_labelled(c[py::int_(0)], c[py::int_(1)], "cdf");
    if (!with_kld) return;
    py::object kld = call(a, "_read_kld_column", join(a, dir, "symmetric-kld.dat"), rows);
    if (!kld.is_none()) columns.add(kld, "kld");
}

SummaryColumns triple_columns(const pykit::Args& a, py::handle base, py::object triples) {
    const py::ssize_t n_rows = py::int_(triples.attr("shape")[py::int_(0)]).cast<py::ssize_t>();
    SummaryColumns columns(n_rows);
    py::list head;
    for (const char* n : {"ID", "mean", "sd"}) head.append(n);
    columns.add(triples, head);
    add_block_files(a, columns, base, true);
    return columns;
}

py::list index_labels(std::int64_t count) {
    const auto n = static_cast<std::size_t>(count > 0 ? count : 0);
    py::list out = pykit::new_list(n, std::to_string(n) + " element labels");
    char buf[32];
    for (std::int64_t k = 1; k <= count; ++k) {
        const int len = std::snprintf(buf, sizeof buf, "index.%lld", static_cast<long long>(k));
        PyObject* s = PyUnicode_FromStringAndSize(buf, len);
        if (!s) pykit::raise_no_memory(std::to_string(n) + " element labels");
        PyList_SET_ITEM(out.ptr(), k - 1, s);
    }
    return out;
}

Densities read_densities(const pykit::Args& a, py::handle dir) {
    py::object decode = a.g("keld_interpret_vector_list");
    const bool fresh = pykit::is_own_function(decode, py::str("velmor.binary_io"), "keld_interpret_vector_list");
    return {decode(call(a, "keld_read_binary_file", join(a, dir, "marginal-densities.dat"))), fresh};
}

py::dict marginal_tables(const pykit::Args& a, const Densities& block, py::handle labels) {
    py::handle densities = block.list;
    py::object to_xy = a.g("_to_xy_df");
    // With the module's own _to_xy_df, a density that is a two-column matrix becomes the same
    // frame here, pd.DataFrame(np.array(d), columns=["x", "y"]), with the columns made once for
    // the block and given to each frame as a view; a float64 density's frame is made from its
    // parts (FrameMaker). The names are looked up at the first density, in the order
    // _to_xy_df looks them up.
    const bool own = pykit::is_own_function(a, "_to_xy_df");
    py::object np_array, ndarray, xy;
    std::optional<FrameMaker> frames;
    auto xy_frame = [&](py::handle d) -> py::object {
        if (!np_array) {
            py::object np = a.g("np");
            np_array = np.attr("array");
            ndarray = np.attr("ndarray");
            frames.emplace(a);
            xy = frames->xy_labels();
        }
        if (!py::type::handle_of(d).is(ndarray)) return to_xy(d);
        auto m = py::reinterpret_borrow<py::array>(d);
        if (m.ndim() != 2 || m.shape(1) != 2) return to_xy(d);
        // A new matrix of the module's decoder becomes the table's block as it is; any other is
        // copied first, as _to_xy_df copies it.
        py::object values = block.fresh ? py::reinterpret_borrow<py::object>(d) : np_array(d);
        if (frames->fast(values) && (!block.fresh || m.flags() & py::array::c_style)) return frames->xy(values, xy);
        if (block.fresh) values = np_array(d);
        return (*frames)(values, xy.attr("copy")(), py::none());
    };
    py::dict out;
    const py::ssize_t count = py::len(densities);
    py::sequence seq = py::reinterpret_borrow<py::sequence>(densities);
    py::sequence names = py::reinterpret_borrow<py::sequence>(labels);
    for (py::ssize_t k = 0; k < count; ++k) {
        py::object density = seq[k];
        py::object table = own ? xy_frame(density) : to_xy(density);
        if (PyDict_SetItem(out.ptr(), py::object(names[k]).ptr(), table.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

py::object size_record(const pykit::Args& a, py::handle dir) { return call(a, "_collect_size", dir); }

std::int64_t size_field(py::handle record, const char* key, std::int64_t missing) {
    if (record.is_none()) return missing;
    py::object v = record.attr("get")(key);
    if (v.is_none()) return missing;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(py::int_(v).ptr(), &overflow);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

py::object data_frame(const pykit::Args& a, py::handle values, py::handle columns, py::handle index) {
    return FrameMaker(a)(values, columns, index);
}

py::dict fallback_table(py::handle values, py::handle rownames, py::handle colnames) {
    py::dict out;
    out["values"] = values;
    out["_rownames"] = rownames;
    out["_colnames"] = colnames;
    return out;
}

std::optional<double> count_text(const pykit::Args& a, py::handle path) {
    double value = 0.0;
    const bool ok = guarded([&] {
        py::object lines = call(a, "_read_lines", path);
        py::object text = lines.is_none() || py::len(lines) == 0 ? py::str("0") : lines[py::int_(0)];
        value = pykit::to_float(text).cast<double>();
    });
    if (!ok) return std::nullopt;
    return value;
}

std::int64_t accepted_count(velmor::summaries::CountOutcome count, py::handle path) {
    switch (count.status) {
        case core::CountStatus::NotFinite:
            return 0;
        case core::CountStatus::BeyondLimit:
            pykit::raise(PyExc_RuntimeError, "Invalid N: " + pykit::str(path) + " counts more elements than the engine's " +
                                                 std::to_string(core::kMaxElements));
        default:
            return count.count;
    }
}

void register_summaries(pykit::Module& mod) {
    mod.def("_collect_size", {arg("dirpath").str()}, collect_size,
            "_collect_size(dirpath)\n\n"
            "The block size record {n, N, Ntotal, ngroup, nrep} of the block directory `dirpath`,\n"
            "read from its size.dat (five float64 values). N, Ntotal, ngroup and nrep that are NaN\n"
            "or not positive are repaired (N takes n, Ntotal takes N, ngroup and nrep take 1);\n"
            "values are truncated toward zero. A missing size.dat, or one that does not hold five\n"
            "values, gives the all-zero record. RuntimeError 'Invalid size.dat' when n is NaN or\n"
            "negative, and when a value is infinite or more than the 2147483647 elements the engine\n"
            "can number.");
    register_summaries_fixed(mod);
    register_summaries_random(mod);
    register_summaries_lincomb(mod);
    register_summaries_predictor(mod);
    register_summaries_hyperpar(mod);
}

}  // namespace velmor::ext::collect
