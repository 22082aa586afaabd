// The linear predictor ("predictor", internal scale) and the fitted values
// ("predictor-user-scale"), named from the size record of the "predictor" block.
#include "summaries_shared.hpp"

#include "velmor/core/collect/numbering.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

namespace velmor::ext::collect {

namespace {

using pykit::arg;
namespace core = velmor::summaries;

struct NameRun {
    std::string prefix;
    std::int64_t count;  // names prefix + num(1) .. prefix + num(count); none when below 1
};

// The names prefix + _keld_num(k) of each run, in order. With the module's own _keld_num they
// are written here in one pass into an object array (which pandas takes as an index without
// converting a list); otherwise _keld_num is called on each run's numbers and the names are a
// list.
py::object numbered_names(const pykit::Args& a, std::initializer_list<NameRun> runs) {
    if (!pykit::is_own_function(a, "_keld_num")) {
        py::list out;
        for (const auto& run : runs) {
            if (run.count <= 0) continue;
            py::object numbers = call(a, "_keld_num", a.g("np").attr("arange")(1, run.count + 1));
            py::str head(run.prefix);
            for (py::handle text : numbers) {
                PyObject* name = PyUnicode_Concat(head.ptr(), text.ptr());
                if (!name) throw py::error_already_set();
                const int appended = PyList_Append(out.ptr(), name);
                Py_DECREF(name);
                if (appended != 0) throw py::error_already_set();
            }
        }
        return out;
    }
    std::int64_t total = 0;
    for (const auto& run : runs) total += std::max<std::int64_t>(run.count, 0);
    if (total == 0) return py::list();
    py::array names = a.g("np").attr("empty")(total, py::arg("dtype") = "object");
    auto** slots = static_cast<PyObject**>(names.mutable_data());
    for (const auto& run : runs) {
        velmor::collect::CountingText counter(run.prefix);
        for (std::int64_t k = 1; k <= run.count; ++k, counter.advance()) {
            const std::string_view text = counter.text();
            PyObject* name = PyUnicode_New(static_cast<py::ssize_t>(text.size()), 127);
            if (!name) throw py::error_already_set();
            std::memcpy(PyUnicode_1BYTE_DATA(name), text.data(), text.size());
            Py_SETREF(*slots++, name);
        }
    }
    return names;
}

// The row names as the list that the fallback form of a summary holds.
py::list name_list(py::handle names) {
    if (PyList_Check(names.ptr())) return py::reinterpret_borrow<py::list>(names);
    return names.attr("tolist")();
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

    // Row names follow from the size record alone (a summary with another row count takes the
    // fallback form); only a record no engine can have written is refused.
    const auto layout = core::predictor_names(size_field(size_info, "n", 0), size_field(size_info, "Ntotal", 0),
                                              size_field(size_info, "nrep", 1));
    if (!layout) {
        pykit::raise(PyExc_RuntimeError, "Invalid size.dat: the predictor's size record names more than " +
                                             std::to_string(core::kMaxElements) + " elements");
    }

    SummaryColumns columns(k);
    py::list head;
    head.append("mean");
    head.append("sd");
    columns.add(mean_sd, head);
    add_block_files(a, columns, dir, !user);
    py::tuple ordered = columns.assemble(a);

    const std::string fitted = user ? "fitted." : "";
    py::object rownames = numbered_names(a, {{fitted + "APredictor.", layout->leading},
                                             {fitted + "Predictor.", layout->trailing}});
    Block out;
    if (!guarded([&] { out.summary = data_frame(a, ordered[0], ordered[1], rownames); })) {
        out.summary = fallback_table(ordered[0], name_list(rownames), ordered[1]);
    }

    Densities densities = read_densities(a, dir);
    out.marginals = py::none();
    if (!densities.list.is_none()) {
        const auto count = static_cast<std::int64_t>(py::len(densities.list));
        py::object labels;
        if (layout->two_part && count == layout->total()) {
            labels = rownames;
        } else if (!layout->two_part && count <= layout->trailing) {
            labels = rownames[py::slice(0, count, 1)];  // the same names: "Predictor." + num(k)
        } else {
            labels = numbered_names(a, {{fitted + "Predictor.", count}});
        }
        out.marginals = marginal_tables(a, densities, labels);
    }
    return out;
}

py::object collect_predictor(pykit::Args& a) {
    const py::object& results_dir = a["results_dir"];
    sorted_listing(a, results_dir);  // a directory that cannot be listed fails here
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
            "'_colnames'}.");
}

}  // namespace velmor::ext::collect
