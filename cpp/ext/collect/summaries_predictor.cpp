// The linear predictor ("predictor", internal scale) and the fitted values
// ("predictor-user-scale"), named from the size record of the "predictor" block.
#include "summaries_shared.hpp"

#include <algorithm>

namespace velmor_collect {

namespace {

using pykit::arg;
namespace core = velmor::summaries;

// prefix + _keld_num(k) for k = 1 .. count, in order (one call of _keld_num on all of them).
void append_numbered(const pykit::Args& a, py::list& out, const std::string& prefix, std::int64_t count) {
    if (count <= 0) return;
    py::object numbers = call(a, "_keld_num", a.g("np").attr("arange")(1, count + 1));
    py::str head(prefix);
    for (py::handle text : numbers) {
        PyObject* s = PyUnicode_Concat(head.ptr(), text.ptr());
        if (!s) throw py::error_already_set();
        if (PyList_Append(out.ptr(), s) != 0) {
            Py_DECREF(s);
            throw py::error_already_set();
        }
        Py_DECREF(s);
    }
}

struct Block {
    py::object summary;
    py::object marginals;
};

// One block directory that holds summary.dat. `user`: the fitted values (no kld, "fitted."
// names); `size_info`: the size record that names the rows.
Block read_block(const pykit::Args& a, py::handle dir, bool user, py::handle size_info) {
    py::object raw = call(a, "keld_read_binary_file", join(a, dir, "summary.dat"));
    py::object mean_sd;
    if (!raw.is_none() && value_count(raw) >= 1) {
        py::object triples = call(a, "_reshape_matrix_rowwise", raw, 3);
        mean_sd = triples[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::slice(1, PY_SSIZE_T_MAX, 1))];
    } else {
        mean_sd = a.g("np").attr("empty")(py::make_tuple(0, 2), py::arg("dtype") = "float64");
    }
    const py::ssize_t k = py::int_(mean_sd.attr("shape")[py::int_(0)]).cast<py::ssize_t>();

    // Row names follow from the size record alone; it may not claim more elements than
    // summary.dat holds (a larger claim would allocate names for elements that do not exist).
    const auto layout = core::predictor_names(size_field(size_info, "n", 0), size_field(size_info, "Ntotal", 0),
                                              size_field(size_info, "nrep", 1));
    if (!layout || layout->total() > k) {
        pykit::raise(PyExc_RuntimeError,
                     "Invalid size.dat: the predictor's size record names " +
                         (layout ? std::to_string(layout->total()) : std::string("more than 2147483647")) +
                         " elements, but " + pykit::str(join(a, dir, "summary.dat")) + " holds " + std::to_string(k));
    }

    SummaryColumns columns(k);
    py::list head;
    head.append("mean");
    head.append("sd");
    columns.add(mean_sd, head);
    add_block_files(a, columns, dir, !user);
    py::tuple ordered = columns.assemble(a);

    const std::string fitted = user ? "fitted." : "";
    py::list rownames;
    append_numbered(a, rownames, fitted + "APredictor.", layout->leading);
    append_numbered(a, rownames, fitted + "Predictor.", layout->trailing);
    Block out;
    if (!guarded([&] { out.summary = data_frame(a, ordered[0], ordered[1], rownames); })) {
        out.summary = fallback_table(ordered[0], rownames, ordered[1]);
    }

    py::object densities =
        call(a, "keld_interpret_vector_list", call(a, "keld_read_binary_file", join(a, dir, "marginal-densities.dat")));
    out.marginals = py::none();
    if (!densities.is_none()) {
        const auto count = static_cast<std::int64_t>(py::len(densities));
        py::list labels;
        if (layout->two_part && count == layout->total()) {
            labels = rownames;
        } else if (!layout->two_part && count <= layout->trailing) {
            labels = rownames[py::slice(0, count, 1)];  // the same names: "Predictor." + num(k)
        } else {
            append_numbered(a, labels, fitted + "Predictor.", count);
        }
        out.marginals = marginal_tables(a, densities, labels);
    }
    return out;
}

py::object collect_predictor(pykit::Args& a) {
    const py::object& results_dir = a["results_dir"];
    a.g("os").attr("listdir")(results_dir);  // a directory that cannot be listed fails here
    py::dict result;
    for (const char* key : {"summary.linear.predictor", "marginals.linear.predictor", "summary.fitted.values",
                            "marginals.fitted.values", "size.linear.predictor"}) {
        result[key] = py::none();
    }
    py::object internal = join(a, results_dir, "predictor");
    if (isdir(a, internal) && exists(a, join(a, internal, "summary.dat"))) {
        py::object size = size_record(a, internal);
        result["size.linear.predictor"] = size;
        Block b = read_block(a, internal, false, size);
        result["summary.linear.predictor"] = b.summary;
        result["marginals.linear.predictor"] = b.marginals;
    }
    py::object user = join(a, results_dir, "predictor-user-scale");
    if (isdir(a, user) && exists(a, join(a, user, "summary.dat"))) {
        py::object size = result["size.linear.predictor"];
        Block b = read_block(a, user, true, size.is_none() ? py::object(py::dict()) : size);
        result["summary.fitted.values"] = b.summary;
        result["marginals.fitted.values"] = b.marginals;
    }
    return result;
}

}  // namespace

void register_summaries_predictor(pykit::Module& mod) {
    mod.def("_collect_predictor", {arg("results_dir").str()}, collect_predictor,
            "_collect_predictor(results_dir)\n\n"
            "The linear predictor and the fitted values: {'summary.linear.predictor',\n"
            "'marginals.linear.predictor', 'summary.fitted.values', 'marginals.fitted.values',\n"
            "'size.linear.predictor'}, from the directories 'predictor' and 'predictor-user-scale'\n"
            "(each read only when it holds summary.dat; its keys stay None otherwise).\n\n"
            "Rows are named from the size record of 'predictor': with nrep 2, 'APredictor.001' ..\n"
            "for the Ntotal - n leading elements and 'Predictor.001' .. for the last n; otherwise\n"
            "'Predictor.001' .. 'Predictor.<Ntotal>' (with 'fitted.' in front on the user scale).\n"
            "A summary whose rows do not match those names is the dictionary {'values', '_rownames',\n"
            "'_colnames'}. A size record that names more elements than summary.dat holds raises\n"
            "RuntimeError ('Invalid size.dat: ...') instead of being allocated.");
}

}  // namespace velmor_collect
