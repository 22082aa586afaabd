// scale_model_bym_internal and scale_model_bym: BYM precisions scaled to unit generalised
// variance through the package's scaling routine.
#include "ravelin.hpp"

#include "velmor/core/priors/graph.hpp"

#include <limits>

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;
using pykit::arg;

// The constraint {"A": rows x cols, "e": rows zeros}.
py::dict sum_to_zero(const std::vector<double>& A, py::ssize_t rows, py::ssize_t cols) {
    py::dict c;
    c["A"] = to_numpy(A, rows, cols);
    c["e"] = to_numpy(std::vector<double>(std::size_t(rows), 0.0));
    return c;
}

pykit::F64Array square(const pykit::Args& a, py::ssize_t n) {
    pykit::F64Array Qd = dense(a, a["Q"]);
    if (Qd.ndim() != 2 || Qd.shape(1) != n) pykit::raise(PyExc_ValueError, "Q must be a square matrix.");
    return Qd;
}

// What the message of a precision whose sum-to-zero rows leave a null direction ends with.
constexpr const char* kNoVariances =
    "the constrained variances of the scaled model do not exist (a BYM precision has one null direction per "
    "component, as a graph Laplacian has); scale other intrinsic models with velmor.scale_model.scale_model and "
    "constraints that span their null space.";

// Refused before the scaling when the rows leave a null direction free (or Q is no precision).
void check_rows(const pykit::F64Array& Q, const std::vector<double>& A, std::size_t rows, const char* text,
                std::vector<std::int64_t> caller_node = {}) {
    exact(Q, A, rows, false, Refusal{"Q", std::move(caller_node), text, kNoVariances});
}

// The whole matrix, under the constraints of vp::bym_constraints (one sum-to-zero row per
// component of two or more nodes), the same that ravelin_phi's log-determinants use. Without
// islands the caller's matrix goes to scale_model_internal and its result comes back as it is.
// Islands are left out of the scaling: each is an iid node of unit variance (1 on the diagonal
// of the scaled matrix, variance 1) and enters neither the geometric mean nor anything else.
py::object scale_whole(pykit::Args& a, py::ssize_t n, const py::float_& eps) {
    const pykit::F64Array Qd = square(a, n);
    const vp::BymConstraints plan = bym_plan(Qd);
    check_rows(Qd, plan.A, plan.rows, "its sum-to-zero row leaves");
    if (plan.islands.empty()) {
        py::dict constr = sum_to_zero(plan.A, py::ssize_t(plan.rows), n);
        return expect_dict(a.g("scale_model_internal")(a["Q"], py::arg("constr") = constr, py::arg("eps") = eps));
    }
    py::object np = a.g("np");
    pykit::F64Array out = dense_copy(a, a["Q"]);
    py::array_t<double> var = to_numpy(std::vector<double>(std::size_t(n), 1.0));
    if (!plan.kept.empty()) {
        py::object kept = pykit::to_array(plan.kept);
        py::object block_index = np.attr("ix_")(kept, kept);
        std::vector<double> A;
        A.reserve(plan.rows * plan.kept.size());
        for (std::size_t r = 0; r < plan.rows; ++r)
            for (std::int64_t j : plan.kept) A.push_back(plan.A[r * std::size_t(n) + std::size_t(j)]);
        py::object res = expect_dict(a.g("scale_model_internal")(
            out[item(block_index)], py::arg("constr") = sum_to_zero(A, py::ssize_t(plan.rows), py::ssize_t(plan.kept.size())),
            py::arg("eps") = eps));
        out.attr("__setitem__")(block_index, res[item("Q")]);
        var.attr("__setitem__")(kept, res[item("var")]);
    }
    auto q = out.mutable_unchecked<2>();
    for (std::int64_t i : plan.islands) q(i, i) = 1.0;
    py::dict result;
    result["Q"] = out;
    result["var"] = var;
    return result;
}

// The block of nodes with a positive diagonal, under one sum-to-zero row over the block. One row
// removes one null direction: a block with more (several singular components, or a component
// with several null directions) is refused, since its constrained variances do not exist.
py::object scale_block(pykit::Args& a, py::ssize_t n, const py::float_& eps) {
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
        const pykit::F64Array block(np.attr("ascontiguousarray")(Qd[item(block_index)]));
        const auto k = std::size_t(block.shape(0));
        check_rows(block, std::vector<double>(k, 1.0), 1,
                   "the one sum-to-zero row of adjust_for_con_comp=False (use adjust_for_con_comp=True for one row per "
                   "component) leaves",
                   idx);
        py::object res = a.g("scale_model_internal")(block, py::arg("constr") = sum_to_zero(std::vector<double>(k, 1.0), 1, py::ssize_t(k)),
                                                      py::arg("eps") = eps);
        Qd.attr("__setitem__")(block_index, res[item("Q")]);
        var.attr("__setitem__")(index, res[item("var")]);
    }
    py::dict out;
    out["Q"] = Qd;
    out["var"] = var;
    return out;
}

py::object scale_bym_internal(pykit::Args& a) {
    const py::ssize_t n = row_count(a, a["Q"]);
    const py::float_ eps(a["eps"].cast<double>());
    return a.flag("adjust_for_con_comp") ? scale_whole(a, n, eps) : scale_block(a, n, eps);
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
            "component of two or more nodes; a node without neighbours gets no row. Isolated nodes\n"
            "(no entry in their row and column) have no structured effect: they are left out of the\n"
            "scaling and come back as iid nodes of unit variance (1 on the diagonal, variance 1).\n"
            "False: only the block of nodes with a positive diagonal entry, under one sum-to-zero row\n"
            "over the block; other entries stay as they are and their variances are NaN.\n"
            "Null directions are decided at machine precision: the constant of a component whose rows\n"
            "sum to zero (a graph Laplacian, also one kept in float32, which is the Laplacian of the\n"
            "weights it stores) exactly, any other where an eigenvalue is within rounding of\n"
            "zero. A null direction that the rows leave free (the linear trend of a second-order random\n"
            "walk, the alternating vector of a signless ring, or with False a second singular\n"
            "component) is refused (ValueError), since the constrained variances do not exist.\n"
            "eps is passed on to scale_model_internal, whose variances do not depend on it.");
    mod.def("scale_model_bym", {arg("Q"), arg("eps").real() = tol.eps, arg("adjust_for_con_comp").flag() = true},
            scale_bym,
            "scale_model_bym(Q, eps=1.4901161193847656e-08, adjust_for_con_comp=True)\n\n"
            "The scaled matrix of scale_model_bym_internal alone.");
}

}  // namespace velmor::ext::ravelin
