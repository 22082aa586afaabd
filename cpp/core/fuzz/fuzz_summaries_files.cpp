// The number files of summary blocks, as read from arbitrary bytes: size records, element
// counts, predictor name layouts and the hyperparameter files never read out of bounds and
// never give a count beyond the engine's limit.
#include "velmor/core/f64vector.hpp"
#include "velmor/core/summaries/counts.hpp"
#include "velmor/core/summaries/hyperpar.hpp"

#include <cstdlib>
#include <optional>

using namespace velmor::summaries;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto values = velmor::f64vector::parse(velmor::Bytes(reinterpret_cast<const std::byte*>(data), size));
    if (!values) return 0;
    const std::span<const double> v(*values);

    const auto sizes = decode_size_record(v);
    if (sizes.status == SizeStatus::Ok) {
        const auto& r = sizes.record;
        for (auto c : {r.n, r.N, r.Ntotal, r.ngroup, r.nrep}) {
            if (c < 0 || c > kMaxElements) std::abort();
        }
        const auto names = predictor_names(r.n, r.Ntotal, r.nrep);
        if (!names || names->total() < 0 || names->total() > 2 * kMaxElements) std::abort();
    }
    for (double x : v) {
        const auto count = check_count(x);
        if (count.status == CountStatus::Ok && (count.count < 0 || count.count > kMaxElements)) std::abort();
    }

    (void)hyperpar_mean_sd(v);
    const bool header = hyperpar_pairs_have_header(v);
    if (header && ((v.size() - 2) % 2 != 0 || v.size() < 2)) std::abort();
    (void)hyperpar_mode(v);
    return 0;
}
