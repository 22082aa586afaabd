// The small binary files of the misc block and the PBM pictures: any byte string parses into
// arrays that match their counts, or not at all.
#include "velmor/core/diagnostics/misc_files.hpp"
#include "velmor/core/diagnostics/pbm.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
    if (auto t = velmor::diagnostics::parse_opt_trace(bytes)) {
        const auto niter = static_cast<std::size_t>(t->niter), nt = static_cast<std::size_t>(t->nt);
        if (t->nfunc.size() != niter || t->f.size() != niter || t->theta.size() != niter * nt) std::abort();
    }
    if (auto link = velmor::diagnostics::parse_link_numbers(bytes)) {
        if (4 + 8 * link->size() > size) std::abort();
    }
    if (auto bmp = velmor::diagnostics::parse_pbm(bytes)) {
        if (bmp->white.size() != bmp->width * bmp->height) std::abort();
        if (bmp->white.size() > 8 * size) std::abort();
    }
    return 0;
}
