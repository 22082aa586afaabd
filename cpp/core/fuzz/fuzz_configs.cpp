// Any byte string either parses as a configuration file whose arrays match its header, or not
// at all; either way without reading outside the buffer or allocating beyond its size.
#include "velmor/core/diagnostics/configs.hpp"

#include <cmath>
#include <cstdlib>

namespace {

// A negative header count is taken as zero, since casting it straight to size_t would wrap to a
// huge number: -1 gives 0, 3 gives 3.
std::size_t count(std::int32_t c) { return c > 0 ? static_cast<std::size_t>(c) : 0; }

// Constraints that are present must hold at least one row: with nc = 2 and n = 5, e has 2 values
// and A has 10.
void check_constraints(const std::optional<velmor::diagnostics::Constraints>& c, std::int32_t n) {
    if (!c) return;
    if (c->nc <= 0 || c->e.size() != count(c->nc) || c->A.size() != count(c->nc) * count(n)) std::abort();
}

template <typename Config>
void check_normalised(const std::vector<Config>& configs, const std::optional<double>& max) {
    // The maximum is present exactly when there is at least one configuration; either one without
    // the other aborts.
    if (configs.empty() != !max) std::abort();
    for (const auto& c : configs) {
        // Zero is allowed, and a NaN passes too, because comparing it with 0 is false.
        if (c.log_posterior > 0 || c.log_posterior_orig > 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
    if (auto f = velmor::diagnostics::parse_postopt(bytes)) {
        const std::size_t n = count(f->n), nz = count(f->nz);
        if (f->i.size() != nz || f->j.size() != nz) std::abort();
        if (f->configs.size() != count(f->nconfig)) std::abort();
        check_constraints(f->constraints, f->n);
        for (const auto& c : f->configs) {
            if (c.theta.size() != count(f->ntheta) || c.mean.size() != n || c.improved_mean.size() != n ||
                c.skewness.size() != n || c.Q.size() != nz || c.Qinv.size() != nz || c.Qprior_diag.size() != n) {
                std::abort();
            }
        }
        check_normalised(f->configs, f->max_log_posterior);
        velmor::diagnostics::SymmetricPattern p(f->i, f->j);
        // The pattern may hold each stored entry once or twice, so nz = 3 allows 3 to 6 positions.
        if (p.size() < nz || p.size() > 2 * nz || p.rows().size() != p.cols().size()) std::abort();
        for (const auto& c : f->configs) {
            // Q holds nz values, checked above, and must expand to one value for each position of
            // the pattern.
            if (p.expand(c.Q).size() != p.size()) std::abort();
        }
    }
    // The same bytes are tried as the second format whether or not the first one parsed.
    if (auto f = velmor::diagnostics::parse_preopt(bytes)) {
        const std::size_t n = count(f->n), nz = count(f->nz), pnz = count(f->prior_nz);
        // The prior has a pattern of its own, so its indices and each Qprior are measured against
        // prior_nz, not nz.
        if (f->i.size() != nz || f->j.size() != nz || f->iprior.size() != pnz || f->jprior.size() != pnz) std::abort();
        if (f->offsets.size() != count(f->mnpred)) std::abort();
        if (f->configs.size() != count(f->nconfig)) std::abort();
        check_constraints(f->constraints, f->n);
        for (const auto& c : f->configs) {
            if (c.theta.size() != count(f->ntheta) || c.mean.size() != n || c.improved_mean.size() != n ||
                c.Q.size() != nz || c.Qinv.size() != nz || c.Qprior.size() != pnz) {
                std::abort();
            }
            // The moments and predictors below may be left out, but when present must be complete:
            // three values for each Npred, two for each mpred or npred.
            for (const auto* m : {&c.cpo_moments, &c.gcpo_moments}) {
                if (!m->empty() && m->size() != 3 * count(f->Npred)) std::abort();
            }
            if (!c.apredictor.empty() && c.apredictor.size() != 2 * count(f->mpred)) std::abort();
            if (!c.predictor.empty() && c.predictor.size() != 2 * count(f->npred)) std::abort();
        }
        check_normalised(f->configs, f->max_log_posterior);
    }
    return 0;
}
