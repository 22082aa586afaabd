// velmor._api: the linear predictor section. The control's predictor settings completed with
// the observation matrix, the compute flag and the default hyperparameter, its cross entry
// expanded against the data table, and the link table of the fitted values.
//
// Link values are counted from 1 and stored minus 1. With an observation matrix A the rows of
// the link table follow the offset file: first the m rows of A eta, then the n rows of eta.
// A link vector then covers either the m rows of A eta (the rows of eta get none) or all n+m
// rows; a single value is given to each of the m rows.
#include "data.hpp"
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

// The predictor's precision, fixed at a large value: the linear predictor is the sum of its
// parts up to a tiny noise term.
py::list default_predictor_hyper() {
    py::dict record;
    record["initial"] = 13.81551;
    record["fixed"] = true;
    record["hyperid"] = 53001;
    record["prior"] = "loggamma";
    py::list param;
    param.append(1.0);
    param.append(1e-05);
    record["param"] = param;
    record["to.theta"] = "function (x) <<NEWLINE>>log(x)";
    record["from.theta"] = "function (x) <<NEWLINE>>exp(x)";
    py::list hyper;
    hyper.append(record);
    return hyper;
}

// The user's cross setting as the engine reads it: one number per entry of the full predictor.
// A list of texts and the same texts as an array are one form (the first that names a column
// gives the vector); a setting that gives no vector of numbers is refused before anything is
// written, since the engine would read whatever the setting holds as the cross vector.
void expand_cross(DriverState& s, py::dict& spec) {
    if (!pykit::truth(spec.attr("__contains__")("cross")) || s.g("pd").is_none()) return;
    auto refuse = [&](py::handle detail) {
        pykit::raise(s.g("VelmorError"), py::str("Failed to expand control.predictor['cross']: ") + py::str(detail));
    };
    py::object np = s.g("np");
    py::object given = spec.attr("get")("cross");
    if (py::isinstance(given, np.attr("ndarray")) && py::object(given.attr("dtype").attr("kind")).equal(py::str("U"))) {
        given = given.attr("reshape")(-1).attr("tolist")();
    }
    py::object expanded;
    try {
        expanded = s.call("_expand_predictor_cross", given, py::arg("n") = s.n, py::arg("m") = s.m, py::arg("df") = s.df);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        // The inner message may carry the user's column name: it stays a Python text.
        refuse(e.value());
    }
    if (given.is_none()) return;
    const long long total = s.n + s.m;
    py::str expected = py::str("expected a column name or a vector of {} (n+m) values.").format(total);
    bool texts = PyUnicode_Check(given.ptr());
    if ((PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) && py::len(given) > 0) {
        texts = true;
        for (py::handle item : given) texts = texts && PyUnicode_Check(item.ptr());
    }
    py::object numbers = expanded.is_none() ? py::object(py::none()) : numbers_in(s, expanded);
    if (!numbers.is_none()) {
        spec["cross"] = numbers;
        return;
    }
    if (texts) refuse(py::str("control.predictor['cross'] {!r} names no column of the data table; {}").format(given, expected));
    py::object values;
    try {
        values = np.attr("asarray")(given).attr("reshape")(-1);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        refuse(py::str("control.predictor['cross'] cannot be read as a vector; {}").format(expected));
    }
    const long long size = values.attr("size").cast<long long>();
    if (size != total) refuse(py::str("control.predictor['cross'] has {} values, expected {} (n+m).").format(size, total));
    refuse(py::str("control.predictor['cross'] holds values that are not numbers; {}").format(expected));
}

// The link table: (row, link value - 1), NaN where a row has no link value (a missing entry,
// however marked).
py::object link_table(DriverState& s, const py::object& link) {
    py::object np = s.g("np");
    py::object read = np.attr("atleast_1d")(data::missing_as_nan(s.a, link));
    py::object values = np.attr("asarray")(read, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    const long long n = s.n;
    const long long m = s.A.is_none() ? 0 : s.m;
    const long long total = n + m;
    long long count = static_cast<long long>(py::len(values));
    if (s.A.is_none()) {
        if (count == 1) values = np.attr("repeat")(values, n);
        count = static_cast<long long>(py::len(values));
        if (count != n) {
            raise_velmor_error(s.a, "control.predictor['link'] length (" + std::to_string(count) + ") must equal n=" +
                                        std::to_string(n) + " or n+m=" + std::to_string(total) + ".");
        }
        return row_value_table(s, values - py::float_(1.0));
    }
    if (count == 1) values = np.attr("repeat")(values, m);
    count = static_cast<long long>(py::len(values));
    if (count != m && count != total) {
        raise_velmor_error(s.a, "control.predictor['link'] with an observation matrix A needs m=" + std::to_string(m) +
                                    " values (one per row of A) or n+m=" + std::to_string(total) + ", got " +
                                    std::to_string(count) + " (A has m=" + std::to_string(m) + " rows and n=" +
                                    std::to_string(n) + " columns).");
    }
    py::object shifted = values - py::float_(1.0);
    if (count == m) {
        shifted = np.attr("concatenate")(py::make_tuple(shifted, np.attr("full")(n, np.attr("nan"))));
    }
    return row_value_table(s, shifted);
}

}  // namespace

void prepare_predictor(DriverState& s) {
    py::dict spec(s.control_resolved.attr("get")("predictor", py::dict()).attr("copy")());
    if (!s.A.is_none()) spec["A"] = s.A;
    spec.attr("setdefault")("compute", true);
    if (!pykit::truth(spec.attr("get")("hyper"))) spec["hyper"] = default_predictor_hyper();
    expand_cross(s, spec);
    s.predictor_spec = spec;
}

void write_predictor(DriverState& s) {
    py::dict spec = s.predictor_spec;
    py::object link_file = py::none();
    py::object link = spec.attr("get")("link");
    if (!link.is_none()) {
        spec["compute"] = true;
        py::object table = link_table(s, link);
        py::object path = s.g("os").attr("path").attr("join")(s.data_dir, "link-fitted-values.dat");
        s.call("write_trellan_file", table, path);
        link_file = mask_data_dir(s, path);
    }
    s.call("predictor_section", py::arg("file") = s.file_ini, py::arg("n") = s.n, py::arg("m") = s.m,
           py::arg("predictor_spec") = spec, py::arg("file_offset") = s.offset_path, py::arg("data_dir") = s.data_dir,
           py::arg("file_link_fitted_values") = link_file);
}

}  // namespace velmor::ext::api
