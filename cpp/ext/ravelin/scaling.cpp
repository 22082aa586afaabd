// scale_model_bym_internal and scale_model_bym: BYM precisions scaled to unit generalised
// variance through the package's scaling routine.
#include "ravelin.hpp"

#include <limits>

namespace velmor::ext::ravelin {

namespace {

using pykit::arg;

// The constraint {"A": ones((1, k)), "e": [0.0]}.
py::dict sum_to_zero(py::ssize_t k) {
    py::dict c;
    c["A"] = to_numpy(std::vector<double>(std::size_t(k), 1.0), 1, k);
    c["e"] = to_numpy(std::vector<double>{0.0});
    return c;
}

py::object scale_bym_internal(pykit::Args& a) {
    const py::ssize_t n = row_count(a, a["Q"]);
    const py::float_ eps(a["eps"].cast<double>());
    if (a.flag("adjust_for_con_comp")) {
        // One sum-to-zero row per connected component, so that every component's variances are
        // defined; a connected graph gets the single row of ones.
        py::object bc = expect_dict(a.g("bym_constr_internal")(a["Q"], py::arg("adjust_for_con_comp") = true));
        py::object constr = bc[item("constr")];
        return expect_dict(a.g("scale_model_internal")(a["Q"], py::arg("constr") = constr, py::arg("eps") = eps));
    }
    pykit::F64Array Qd = dense_copy(a, a["Q"]);
    if (Qd.ndim() != 2 || Qd.shape(1) != n) pykit::raise(PyExc_ValueError, "Q must be a square matrix.");
    py::object np = a.g("np");
    py::array_t<double> var = to_numpy(std::vector<double>(std::size_t(n), std::numeric_limits<double>::quiet_NaN()));
    std::vector<std::int64_t> idx;
    for (py::ssize_t i = 0; i < n; ++i)
        if (Qd.at(i, i) > 0.0) idx.push_back(i);
    if (!idx.empty()) {
        py::object index = pykit::to_array(idx);
        py::object block_index = np.attr("ix_")(index, index);
        py::object block = Qd[item(block_index)];
        py::object res = a.g("scale_model_internal")(block, py::arg("constr") = sum_to_zero(py::ssize_t(idx.size())),
                                                      py::arg("eps") = eps);
        Qd.attr("__setitem__")(block_index, res[item("Q")]);
        var.attr("__setitem__")(index, res[item("var")]);
    }
    py::dict out;
    out["Q"] = Qd;
    out["var"] = var;
    return out;
}

py::object scale_bym(pykit::Args& a) {
    py::object res = a.g("scale_model_bym_internal")(a["Q"], py::arg("eps") = py::float_(a["eps"].cast<double>()),
                                                     py::arg("adjust_for_con_comp") = py::bool_(a.flag("adjust_for_con_comp")));
    return res[item("Q")];
}

}  // namespace

void register_scaling(pykit::Module& mod, const Tolerances& tol) {
    mod.def("scale_model_bym_internal",
            {arg("Q"), arg("eps").real() = tol.eps, arg("adjust_for_con_comp").flag() = true}, scale_bym_internal,
            "scale_model_bym_internal(Q, eps=1.4901161193847656e-08, adjust_for_con_comp=True)\n\n"
            "The BYM precision Q scaled by scale_model_internal, as {'Q': the scaled matrix, 'var':\n"
            "the marginal variances of the scaled model}.\n"
            "adjust_for_con_comp true: the whole matrix, under one sum-to-zero row per connected\n"
            "component of two or more nodes (the result of scale_model_internal itself).\n"
            "False: only the block of nodes with a positive diagonal entry, under one sum-to-zero row\n"
            "over the block; other entries stay as they are and their variances are NaN.");
    mod.def("scale_model_bym", {arg("Q"), arg("eps").real() = tol.eps, arg("adjust_for_con_comp").flag() = true},
            scale_bym,
            "scale_model_bym(Q, eps=1.4901161193847656e-08, adjust_for_con_comp=True)\n\n"
            "The scaled matrix of scale_model_bym_internal alone.");
}

}  // namespace velmor::ext::ravelin
