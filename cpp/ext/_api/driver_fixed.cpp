// velmor._api: one data file and one linear section per design column, in column order.
// Column j (from 1) is written to "fixed-<j>.dat", or to the name of the reference run's j-th
// design column when this run may take it (driver_names.cpp), and reported under "fixed.effect"
// and j as ten digits.
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

void write_fixed_effects(DriverState& s) {
    py::dict all_hyper;
    all_hyper["fixed"] = py::list();
    s.all_hyper = all_hyper;

    py::object control_fixed = s.control_resolved.attr("get")("fixed", py::dict());
    const bool only_hyperparam = pykit::truth(s.control_resolved.attr("get")("only_hyperparam", false));
    // A design without columns writes no file and no section.
    py::object shape = s.X.attr("shape");
    const bool has_columns = py::len(shape) > 1 && py::int_(shape[py::int_(1)]).cast<long long>() > 0;
    long long j = 0;
    for (py::handle name : has_columns ? py::list(s.fixed_cols) : py::list()) {
        ++j;
        py::object table = row_value_table(s, s.X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j - 1))]);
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
