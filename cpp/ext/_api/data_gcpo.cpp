// velmor._api: group-CPO settings given as columns of the data table. A column name in
// `selection` or `group.selection` stands for the rows whose value is set; a column name in
// `weights` for the column's values. Other values, a text that names no column among them,
// pass unchanged: whether the engine can read them is the driver's question
// (driver_problem.cpp), which also reads the spelling `group_selection`.
#include "data.hpp"

#include <cmath>

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

bool names_column(py::handle df, py::handle val) {
    return PyUnicode_Check(val.ptr()) && contains(df.attr("columns"), val);
}

// A selection: a column name becomes the 1-based positions of the rows whose value is set; any
// other value stays as it is.
py::object expand_indices(const pykit::Args& a, py::handle df, long long ndata, py::object val) {
    if (val.is_none() || !names_column(df, val)) return val;
    pykit::F64Array v = numeric_column(a, df, val);
    if (v.size() != ndata) {
        raise_velmor_text(a, text_of("gcpo field '{}' has length {}, expected {}.", val,
                                     static_cast<long long>(v.size()), ndata));
    }
    py::list positions;
    const double* p = v.data();
    for (py::ssize_t k = 0; k < v.size(); ++k) {
        if (std::isfinite(p[k]) && p[k] != 0.0) positions.append(k + 1);
    }
    return positions;
}

py::object expand_weights(const pykit::Args& a, py::handle df, long long ndata, py::object val) {
    if (val.is_none()) return val;
    pykit::F64Array v;
    if (names_column(df, val)) {
        v = numeric_column(a, df, val);
        if (v.size() != ndata) {
            raise_velmor_text(a, text_of("gcpo weights column '{}' has length {}, expected {}.", val,
                                         static_cast<long long>(v.size()), ndata));
        }
    } else {
        v = pykit::flat<double>(pykit::asarray<double>(a.g("np"), val));
        if (v.size() != 1 && v.size() != ndata) {
            raise_velmor_error(a, "gcpo weights length " + dec(v.size()) + " must be 1 or " + dec(ndata) + ".");
        }
    }
    pykit::F64Array out(static_cast<py::ssize_t>(ndata));
    if (v.size() == 1 && ndata != 1) {
        const double w = std::isfinite(v.data()[0]) ? v.data()[0] : 0.0;
        std::fill(out.mutable_data(), out.mutable_data() + ndata, w);
    } else {
        vd::copy_finite(pykit::view(v), pykit::mutable_view(out));
    }
    return out;
}

py::object expand_gcpo_from_df(pykit::Args& a) {
    const py::object& gcpo = a["gcpo"];
    const py::object& df = a["df"];
    if (df.is_none() || a.g("pd").is_none()) return gcpo;
    const long long ndata = a.integer("ndata");
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(gcpo.ptr()));
    out["selection"] = expand_indices(a, df, ndata, get(out, "selection"));
    out["group.selection"] = expand_indices(a, df, ndata, get(out, "group.selection"));
    py::object weights = get(out, "weights");
    if (!weights.is_none()) out["weights"] = expand_weights(a, df, ndata, weights);
    return out;
}

}  // namespace

void register_gcpo(pykit::Module& m) {
    m.def("_expand_gcpo_from_df",
          pykit::Signature{arg("gcpo").dict(), arg("df"), arg("ndata").integer().annotate(py::str("int"))},
          expand_gcpo_from_df,
          "The group-CPO settings with column names resolved against the table: selections become\n"
          "1-based row positions, weights a float vector of ndata values.");
}

}  // namespace velmor::ext::api::data
