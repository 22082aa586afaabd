// Any byte string either reads as a trellan matrix whose arrays match its header, or not at all.
#include "velmor/core/trellan.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
    for (bool check : {true, false}) {
        auto m = velmor::trellan::parse(bytes, check);
        if (!m) continue;
        const std::size_t n = m->stored();
        if (m->sparse && (m->row_index.size() != n || m->col_index.size() != n)) std::abort();
        if (!m->sparse && static_cast<std::uint64_t>(m->rows) * static_cast<std::uint64_t>(m->cols) != n) std::abort();
        if (check) {
            // A matrix that was read must write back and read again the same.
            auto again = velmor::trellan::parse(velmor::trellan::serialize(*m));
            if (!again || again->stored() != n || again->rows != m->rows || again->cols != m->cols) std::abort();
        }
    }
    return 0;
}
