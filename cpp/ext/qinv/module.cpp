// velmor.qinv: the selected inverse of a sparse precision matrix.
#include "qinv.hpp"

PYBIND11_MODULE(qinv, m) {
    m.doc() =
        "Selected inverse of a sparse symmetric positive-definite precision matrix.\n\n"
        "qinv(Q, constr=None): the entries of Q^-1 (of the constrained covariance when\n"
        "`constr` is given) on the pattern of the Cholesky factor of Q, as a scipy sparse matrix.";
    pykit::Module mod(m);
    velmor::ext::qinv::register_qinv(mod);
}
