// The record files of cpo, po and gcpo after decoding: a float64 vector either scatters or
// splits within bounds, or raises ContentError.
#include "velmor/core/diagnostics/ordinates.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<double> v(size / 8);
    if (!v.empty()) std::memcpy(v.data(), data, v.size() * 8);
    if (v.empty()) return 0;
    using velmor::diagnostics::ContentError;
    try {
        auto g = velmor::diagnostics::split_gcpo(v[0], std::span<const double>(v).subspan(1));
        for (const auto& r : {g.values, g.kld, g.mean, g.sd}) {
            if (r.begin > r.end || r.end > v.size() - 1) std::abort();
        }
        if (g.groups.size() > v.size()) std::abort();
    } catch (const ContentError&) {
    }
    try {
        const std::uint64_t n = velmor::diagnostics::record_count(v[0]);
        if (n > (1u << 16)) return 0;  // the collectors allocate n; keep the fuzzer's memory small
        std::vector<double> a(n), b(n);
        std::vector<std::span<double>> out{a, b};
        velmor::diagnostics::scatter_records(std::span<const double>(v).subspan(1), 3, out);
    } catch (const ContentError&) {
    }
    return 0;
}
