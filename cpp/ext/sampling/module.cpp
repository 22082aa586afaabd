// velmor.sampling: log densities of samples from Gaussian Markov random fields.
#include "sampling.hpp"

PYBIND11_MODULE(sampling, m) {
    m.doc() =
        "Log densities of given samples under a Gaussian with a sparse precision matrix and\n"
        "optional linear constraints.\n\n"
        "keld_qsample(Q, sample, constr=None, num_threads='1:1'): {'sample', 'logdens'}.";
    pykit::Module mod(m);
    velmor::ext::sampling::register_qsample(mod);
}
