// velmor._api: the observation matrix A of eta* = A eta and the predictor sizes n and m.
//
// A may come as a dense array, a sparse matrix or a list of (i, j, x) triplets. Triplet lists
// are read in one pass by the core: indices cut toward zero, taken as 1-based (both shifted
// down) when the smallest row or column index is 1. Stored models rely on that rule, so it
// stays; an index it makes negative is refused with the triplet's position instead of reaching
// the engine. Non-finite values become 0 wherever A comes from, always in a copy.
#include "data.hpp"

#include <cmath>
#include <vector>

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

constexpr const char* kControlLabel = "control.predictor['A']";
constexpr const char* kModelLabel = "model['predictor']['A']";

// Index, row and column vectors of a list of triplets: one conversion of the whole list when
// its items have a common length of at least three, item by item otherwise.
struct TripletColumns {
    std::vector<double> i, j, x;
};

TripletColumns triplet_columns(const pykit::Args& a, py::handle list) {
    TripletColumns out;
    py::object np = a.g("np");
    try {
        pykit::F64Array all = pykit::asarray<double>(np, list);
        if (all.ndim() == 2 && all.shape(1) >= 3) {
            const auto k = static_cast<std::size_t>(all.shape(0)), width = static_cast<std::size_t>(all.shape(1));
            const double* p = all.data();
            out.i.resize(k);
            out.j.resize(k);
            out.x.resize(k);
            for (std::size_t t = 0; t < k; ++t) {
                out.i[t] = p[t * width];
                out.j[t] = p[t * width + 1];
                out.x[t] = p[t * width + 2];
            }
            return out;
        }
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }
    const auto k = static_cast<std::size_t>(py::len(list));
    out.i.reserve(k);
    out.j.reserve(k);
    out.x.reserve(k);
    for (py::handle item : list) {
        out.i.push_back(py::float_(py::int_(item[py::int_(0)])).cast<double>());
        out.j.push_back(py::float_(py::int_(item[py::int_(1)])).cast<double>());
        out.x.push_back(py::float_(item[py::int_(2)]).cast<double>());
    }
    return out;
}

[[noreturn]] void raise_triplet_problem(const pykit::Args& a, const vd::TripletProblem& p, const char* label) {
    const std::string which = p.column ? "column" : "row";
    const std::string given = std::trunc(p.index) == p.index && std::fabs(p.index) < 1e15
                                  ? dec(static_cast<long long>(p.index))
                                  : pykit::float_repr(p.index);
    if (p.kind == vd::TripletProblem::Kind::NonFiniteIndex) {
        pykit::raise(PyExc_ValueError, "Invalid triplet " + dec(static_cast<long long>(p.item)) + " in " + label + ": " +
                                           which + " index " + given + " is not a finite index.");
    }
    const bool shifted = p.index >= 0;
    raise_velmor_error(a, "Invalid triplet " + dec(static_cast<long long>(p.item)) + " in " + label + ": " + which +
                              " index " + given +
                              (shifted ? " becomes negative when the 1-based indices are shifted to 0-based "
                                         "(the smallest row or column index is 1)."
                                       : " is negative."));
}

py::object zeros_0x0(const pykit::Args& a) {
    return a.g("np").attr("zeros")(py::make_tuple(0, 0), py::arg("dtype") = py::dtype::of<double>());
}

// A coordinate-format matrix of a triplet list; without scipy.sparse (and `required` false) a
// dense array with repeated positions summed, as the sparse form counts them.
py::object triplet_matrix(const pykit::Args& a, py::handle list, const char* label, const vd::TripletOptions& options,
                          bool required) {
    TripletColumns c = triplet_columns(a, list);
    vd::Triplets t;
    std::optional<vd::TripletProblem> problem;
    {
        pykit::ReleasedGil nogil;
        problem = vd::read_triplets(c.i, c.j, c.x, options, t);
    }
    if (problem) raise_triplet_problem(a, *problem, label);
    py::object sp = required ? py::object(pykit::import("scipy.sparse")) : sparse_module();
    if (!sp.is_none()) {
        py::object data = pykit::to_array(t.values);
        py::object ij = py::make_tuple(pykit::to_array(t.rows), pykit::to_array(t.cols));
        return sp.attr("coo_matrix")(py::make_tuple(data, ij), py::arg("shape") = py::make_tuple(t.nrows, t.ncols));
    }
    std::vector<double> dense;
    {
        pykit::ReleasedGil nogil;
        dense = vd::dense_from_triplets(t);
    }
    return pykit::to_matrix<double>(dense, static_cast<std::size_t>(t.nrows), static_cast<std::size_t>(t.ncols));
}

// A sparse matrix with its non-finite stored values set to 0 (and, with drop_zeros, its zero
// entries left out), in coordinate format; the input is not changed.
py::object clean_sparse(py::handle sp, py::handle A, bool drop_zeros) {
    py::object coo = A.attr("tocoo")(py::arg("copy") = true);
    pykit::F64Array values = pykit::as_array<double>(
        coo.attr("data").attr("astype")(py::dtype::of<double>(), py::arg("copy") = true));
    {
        auto v = pykit::mutable_view(values);
        pykit::ReleasedGil nogil;
        vd::copy_finite(v, v);
    }
    py::object rows = coo.attr("row"), cols = coo.attr("col");
    py::object data = values;
    if (drop_zeros) {
        py::object keep = values.attr("__ne__")(0.0);
        rows = rows[keep];
        cols = cols[keep];
        data = values[keep];
    }
    return sp.attr("coo_matrix")(py::make_tuple(data, py::make_tuple(rows, cols)), py::arg("shape") = A.attr("shape"));
}

// A float copy of an array with non-finite elements set to 0.
py::object clean_dense(const pykit::Args& a, py::handle A) {
    pykit::F64Array out = pykit::as_array<double>(
        a.g("np").attr("array")(A, py::arg("dtype") = py::dtype::of<double>(), py::arg("copy") = true));
    auto v = pykit::mutable_view(out);
    pykit::ReleasedGil nogil;
    vd::copy_finite(v, v);
    return out;
}

py::object sanitize_A_matrix(pykit::Args& a) {
    const py::object& A = a["A"];
    py::object sp = sparse_module();
    if (is_sparse(sp, A)) return clean_sparse(sp, A, true);
    if (py::isinstance<py::array>(A)) return clean_dense(a, A);
    if (!PyList_Check(A.ptr())) return A;
    if (py::len(A) == 0) return zeros_0x0(a);
    return triplet_matrix(a, A, kControlLabel, vd::TripletOptions{true, true}, false);
}

// A new dictionary holding the section's entries (an empty one for a section that is absent,
// None or empty): the cleaned matrix is written there, never into the caller's section.
py::dict shallow_section(py::handle section) {
    if (!pykit::truth(section)) return py::dict();
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    return py::reinterpret_steal<py::dict>(dict_type(section).release());
}

py::object process_control_sections(pykit::Args& a) {
    py::dict ctrl = py::reinterpret_steal<py::dict>(PyDict_Copy(a["control"].ptr()));
    py::dict pred = shallow_section(get(ctrl, "predictor"));
    py::object A = get(pred, "A");
    py::object model = a["model"];
    if (A.is_none()) return py::make_tuple(ctrl, model);
    try {
        A = call(a, "_sanitize_A_matrix", A);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e) || e.matches(a.g("VelmorError"))) throw;
        raise_velmor_text_from(a, text_of("Cannot read {}: {!s}", kControlLabel, e.value()), e);
    }
    pred["A"] = A;
    ctrl["predictor"] = pred;
    py::dict mpred = shallow_section(get(model, "predictor"));
    if (get(mpred, "A").is_none()) {
        mpred["A"] = A;
        py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(model.ptr()));
        copy["predictor"] = mpred;
        model = copy;
    }
    return py::make_tuple(ctrl, model);
}

py::object maybe_to_sparse(pykit::Args& a) {
    const py::object& A = a["A"];
    py::object sp;
    try {
        sp = sparse_module();
        if (is_sparse(sp, A)) {
            pykit::F64Array values = pykit::asarray<double>(a.g("np"), A.attr("tocoo")().attr("data"));
            return vd::count_nonfinite(pykit::view(values)) ? clean_sparse(sp, A, false) : A;
        }
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }
    if (py::isinstance<py::array>(A)) {
        py::object kind = A.attr("dtype").attr("kind");
        if (!kind.equal(py::str("f")) && !kind.equal(py::str("c"))) return A;
        if (!pykit::truth(a.g("np").attr("isfinite")(A).attr("all")())) return clean_dense(a, A);
        return A;
    }
    if (!PyList_Check(A.ptr())) return A;
    pykit::import("scipy.sparse");
    if (py::len(A) == 0) return zeros_0x0(a);
    return triplet_matrix(a, A, kModelLabel, vd::TripletOptions{true, false}, true);
}

std::pair<py::object, py::object> two_dimensions(py::handle shape) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(shape));
    if (t.size() < 2) {
        pykit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + dec(t.size()) + ")");
    }
    if (t.size() > 2) pykit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {t[0], t[1]};
}

py::object determine_predictor_dimensions(pykit::Args& a) {
    const py::object& df = a["df"];
    py::object shape = py::hasattr(df, "shape") ? df.attr("shape") : py::make_tuple(0);
    py::object n = py::int_(shape[py::int_(0)]);
    py::object pred = get(a["model"], "predictor");
    if (!pykit::truth(pred)) pred = py::dict();
    py::object A = pred.attr("get")("A");
    if (A.is_none()) return py::make_tuple(py::none(), 0, n);
    A = call(a, "_maybe_to_sparse", A);
    std::pair<py::object, py::object> mn;
    try {
        py::object sp = sparse_module();
        mn = two_dimensions(is_sparse(sp, A) ? A.attr("shape") : a.g("np").attr("shape")(A));
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        mn = two_dimensions(a.g("np").attr("shape")(A));
    }
    return py::make_tuple(A, py::int_(mn.first), py::int_(mn.second));
}

}  // namespace

void register_observation(pykit::Module& m) {
    m.def("_sanitize_A_matrix", pykit::Signature{arg("A")}, sanitize_A_matrix,
          "A cleaned copy of an observation matrix: non-finite values become 0; sparse matrices\n"
          "and triplet lists lose their zero entries and come back in coordinate format.");
    m.def("_process_control_sections",
          pykit::Signature{arg("control").dict().annotate(py::str("Dict[str, Any]")),
                           arg("model").dict().annotate(py::str("Dict[str, Any]")), arg("df")},
          process_control_sections,
          "(control, model) with the control tree's observation matrix cleaned; a model without a\n"
          "matrix of its own gets it too. The given dictionaries are not changed.");
    m.def("_maybe_to_sparse", pykit::Signature{arg("A")}, maybe_to_sparse,
          "A as a dense array or sparse matrix; triplet lists become coordinate-format matrices.\n"
          "Non-finite values become 0 in a copy.");
    m.def("_determine_predictor_dimensions",
          pykit::Signature{arg("model").dict().annotate(py::str("Dict[str, Any]")), arg("df")},
          determine_predictor_dimensions,
          "(A, m, n): the model's observation matrix with its rows m and columns n, or (None, 0,\n"
          "rows of the table) without one.");
}

}  // namespace velmor::ext::api::data
