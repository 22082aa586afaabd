// velmor._api: one data file and one linear section per design column, in column order: X's
// columns, then those of a Cox model's strata's factor. Column j (from 1) is written to
// "fixed-<j>.dat", or to the name of the reference run's j-th design column when this run may
// take it (driver_names.cpp), and reported under "fixed.effect" and j as ten digits. A column of
// X has a row for every row of eta; a stratum's column lists only the stratum's rows, each with
// the value 1 (a row that the file does not list has the value 0).
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

// The (row, 1.0) table of the rows of level `level` of `groups`, column-major as the matrix file
// stores it.
py::object indicator_table(const velmor::design::LevelRows& groups, std::size_t level) {
    const auto first = static_cast<std::size_t>(groups.offsets[level]);
    const auto count = static_cast<std::size_t>(groups.offsets[level + 1]) - first;
    py::array_t<double, py::array::f_style> table({static_cast<py::ssize_t>(count), py::ssize_t{2}});
    double* out = table.mutable_data();
    for (std::size_t t = 0; t < count; ++t) {
        out[t] = static_cast<double>(groups.rows[first + t]);
        out[count + t] = 1.0;
    }
    return table;
}

}  // namespace

void write_fixed_effects(DriverState& s) {
    py::dict all_hyper;
    all_hyper["fixed"] = py::list();
    s.all_hyper = all_hyper;

    py::object control_fixed = s.control_resolved.attr("get")("fixed", py::dict());
    const bool only_hyperparam = pykit::truth(s.control_resolved.attr("get")("only_hyperparam", false));
    // A design without columns writes no file and no section.
    py::object shape = s.X.attr("shape");
    const bool has_columns = py::len(shape) > 1 && py::int_(shape[py::int_(1)]).cast<long long>() > 0;
    py::list labels;
    if (has_columns) {
        for (py::handle label : s.fixed_cols) labels.append(label);
    }
    const long long dense = static_cast<long long>(py::len(labels));
    for (py::handle label : s.stratum_labels) labels.append(label);
    long long j = 0;
    for (py::handle name : labels) {
        ++j;
        const py::slice all = py::slice(py::none(), py::none(), py::none());
        py::object table = j <= dense ? row_value_table(s, s.X[py::make_tuple(all, py::int_(j - 1))])
                                      : indicator_table(s.stratum_rows, static_cast<std::size_t>(j - dense));
        py::object data_file = file_name(s, reference_at(s.design_refs, j - 1), py::str("fixed-" + std::to_string(j) + ".dat"));
        py::object path = s.g("os").attr("path").attr("join")(s.data_dir, data_file);
        s.call("write_trellan_file", table, path);
        py::object hyper = s.call("linear_section", py::arg("file") = s.file_ini,
                                  py::arg("file_fixed") = mask_data_dir(s, path), py::arg("label") = name,
                                  py::arg("results_dir") = result_label("fixed.effect", j),
                                  py::arg("control_fixed") = control_fixed,
                                  py::arg("only_hyperparam") = only_hyperparam);
        all_hyper["fixed"].attr("append")(hyper);
    }

    if (py::len(s.random_specs) > 0) {
        all_hyper["random"] = py::list();
        s.random_refs = s.reference_names.attr("get")("random", py::list());
        s.linear_count = 0;
    }
}

}  // namespace velmor::ext::api
