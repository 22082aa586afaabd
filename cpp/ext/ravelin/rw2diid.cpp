// pc_rw2diid_phi: the mixing prior of RW2 plus iid noise on a regular grid, from the
// eigenvalues of the RW2 precision on an enlarged periodic grid.
#include "ravelin.hpp"

#include "velmor/core/priors/pc_prior.hpp"

#include <climits>

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;
using pykit::arg;

// The periodic side for one requested side (a Python int of any size).
std::int64_t periodic_side(py::handle side) {
    // A Python int too large for 64 bits raises nothing here: the call returns -1 and sets
    // overflow to the sign of the number.
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(side.ptr(), &overflow);
    // -1 is also a valid value, so the pending exception is what tells a failure from a side of
    // -1.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A side below the 64-bit range is treated as 0, and one above it as having no periodic grid.
    // So -10**30 gets the dimension of 0, while 10**30 is refused below with its full value in the
    // message.
    const std::optional<std::int64_t> dim = overflow < 0 ? vp::periodic_dimension(0)
                                            : overflow > 0 ? std::nullopt
                                                           : vp::periodic_dimension(n);
    if (!dim)
        pykit::raise(PyExc_ValueError, "size must be at most " + std::to_string(vp::kLargestRw2Size) +
                                           " in each dimension (the periodic grid has at most 4096 cells per side), got " +
                                           pykit::str(side) + ".");
    return *dim;
}

py::object rw2diid(pykit::Args& a) {
    const double alpha = a["alpha"].cast<double>(), u = a["u"].cast<double>();
    py::object lambda = optional_rate(a["lambda_"]);
    // Written as a negated conjunction so that a NaN alpha or u is refused too. With a given
    // lambda_ neither is checked, and the check runs before the eigenvalues are computed.
    if (lambda.is_none() && !(alpha > 0.0 && alpha < 1.0 && u > 0.0 && u < 1.0))
        pykit::raise(PyExc_ValueError, "alpha in (0,1) and u in (0,1) are required.");
    py::object size = a["size"];
    py::object builtin_int = py::module_::import("builtins").attr("int");
    py::object rows, cols;
    const bool number = py::isinstance(size, py::module_::import("numbers").attr("Number"));
    const py::object arr = number ? py::object(py::none()) : py::object(a.g("np").attr("asarray")(size));
    if (number) {
        // int() truncates, so a size of 10.7 means 10 for both sides.
        rows = cols = builtin_int(size);
    } else if (arr.attr("ndim").cast<int>() == 0) {
        // A 0-d array (or another object int() reads) is one side for both, as for a number.
        try {
            // int() reads the object as given, not its array: the string "12" becomes a 0-d array
            // above and is accepted here as side 12.
            rows = cols = builtin_int(size);
        } catch (py::error_already_set& e) {
            // Just these two errors mean that the object is not a number; others, such as the
            // OverflowError of an infinite value, pass through unchanged.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            pykit::raise_from(PyExc_TypeError, "size must be a number or a pair of numbers (rows, columns), not " +
                                                   pykit::str(py::type::of(size).attr("__name__")) + ".", e);
        }
    } else {
        // Entries after the second are ignored; fewer than two are refused before the indexing.
        if (py::len(arr) < 2)
            pykit::raise(PyExc_IndexError, "size must hold two entries (rows, columns), got " +
                                               std::to_string(py::len(arr)) + ".");
        rows = builtin_int(arr[item(0)]);
        cols = builtin_int(arr[item(1)]);
    }
    // Each side is enlarged on its own, so a rectangular grid keeps separate periodic sides.
    const std::int64_t r = periodic_side(rows), c = periodic_side(cols);
    std::vector<double> e_values;
    {
        // The numpy array is built after this block, once the GIL is held again.
        pykit::ReleasedGil nogil;
        e_values = vp::rw2_torus_eigenvalues(r, c);
    }
    // Giving both eigenvalues and marginal_variances selects the eigenvalue path. A variance of 1
    // makes f = 1 - 1 = 0, so the n phi f term vanishes. rankdef is 1 because the eigenvalue at k
    // = l = 0 is (4 - 2 - 2)^2 = 0. alpha and u are passed on even when lambda_ fixes the rate.
    return a.g("ravelin_phi")(py::arg("eigenvalues") = to_numpy(e_values), py::arg("marginal_variances") = 1.0,
                              py::arg("rankdef") = 1, py::arg("alpha") = alpha, py::arg("u") = u,
                              py::arg("lambda_") = lambda, py::arg("return_as_table") = a["return_as_table"],
                              py::arg("debug") = a["debug"]);
}

}  // namespace

// size is declared without a kind because rw2diid itself sorts numbers, 0-d arrays and pairs;
// lambda_ has none either and is checked by optional_rate.
void register_rw2diid(pykit::Module& mod) {
    mod.def("pc_rw2diid_phi",
            {arg("size"), arg("alpha").real(), arg("u").real() = 0.5, arg("lambda_") = py::none(),
             arg("return_as_table").flag() = false, arg("debug").flag() = false},
            rw2diid,
            "pc_rw2diid_phi(size, alpha, u=0.5, lambda_=None, return_as_table=False, debug=False)\n\n"
            "PC prior of the mixing parameter phi of RW2 plus iid noise on a size x size grid (size\n"
            "read by int(), a 0-d array too) or a (rows, columns) grid. The RW2 precision is placed\n"
            "on a periodic grid of about 1.55 times each side (sides without a prime factor above 5,\n"
            "from 8 to 4096), whose eigenvalues are\n\n"
            "    mu(k, l) = (4 - 2 cos(2 pi k / r) - 2 cos(2 pi l / c))^2,\n\n"
            "scaled so that the mean of 1/mu over the grid, the null eigenvalue left out, is 1.\n"
            "They go to ravelin_phi's eigenvalue path with marginal variance 1 and rankdef 1; its\n"
            "result (a PriorTable or prior_phi) is returned unchanged. Sides above 2642 are refused\n"
            "(ValueError): their periodic grid would be smaller than 1.55 times the side.");
}

}  // namespace velmor::ext::ravelin
