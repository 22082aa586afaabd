/*
 * Checks a problem description for consistency and defines how its latent vector is laid out. The
 * layout puts the fixed effects first, then each block in order with its replicates. validate
 * works from the parts to the whole: priors and blocks, then matrix shapes, then single
 * observations, then options. It throws InferenceError at the first broken rule, with a message
 * that names the field, and later checks rely on the earlier ones having passed.
 */
#include "velmor/core/inference/model.hpp"

#include <cmath>
#include <string>

namespace velmor::inference {

namespace {

// Being noreturn, it ends the check at the call, so the code after a failed test can take the rule
// as met.
[[noreturn]] void invalid(const std::string& what) { throw InferenceError("invalid problem: " + what); }

std::string block_label(std::size_t b, const RandomBlock& block) {
    return "blocks[" + std::to_string(b) + "] ('" + block.name + "')";
}

// Prior parameters a and b change meaning with the kind, so each case has its own range. Tests are
// written as !(x > 0) because that also rejects NaN, which x <= 0 would let through.
void check_hyperparameter(const Hyperparameter& h, const std::string& where) {
    if (!std::isfinite(h.initial)) invalid(where + ".initial is not finite");
    const Prior& p = h.prior;
    switch (p.kind) {
    case PriorKind::LogGamma:
        if (!(p.a > 0) || !(p.b > 0)) invalid(where + ": loggamma prior needs shape > 0 and rate > 0");
        break;
    case PriorKind::PcPrec:
        if (!(p.a > 0) || !(p.b > 0 && p.b < 1)) invalid(where + ": pc.prec prior needs u > 0 and 0 < alpha < 1");
        break;
    case PriorKind::Normal:
        if (!std::isfinite(p.a) || !(p.b > 0)) invalid(where + ": normal prior needs a finite mean and precision > 0");
        break;
    }
}

// Length 0 counts as not given and passes; any other length must match exactly. With 20 expected,
// 0 and 20 pass and 1 does not.
void check_length(Eigen::Index got, Eigen::Index want, const std::string& name) {
    if (got != 0 && got != want)
        invalid(name + " has " + std::to_string(got) + " values; expected " + std::to_string(want));
}

// Needs a square matrix, so callers compare the dimensions first. The tolerance is relative to the
// Frobenius norm, and the added 1.0 gives it a floor for matrices that are zero or very small.
bool symmetric(const SparseMatrix& m) {
    SparseMatrix t = m.transpose();
    return (SparseMatrix(m - t)).norm() <= 1e-12 * (1.0 + m.norm());
}

void check_block(std::size_t b, const RandomBlock& block) {
    const std::string where = block_label(b, block);
    if (block.n < 1) invalid(where + ".n must be at least 1");
    if (block.replicates < 1) invalid(where + ".replicates must be at least 1");
    // A first difference needs two points and a second difference three.
    if (block.model == BlockModel::Rw1 && block.n < 2) invalid(where + ": rw1 needs n >= 2");
    if (block.model == BlockModel::Rw2 && block.n < 3) invalid(where + ": rw2 needs n >= 3");
    if (block.model == BlockModel::Besag) {
        if (block.graph.rows() != block.n || block.graph.cols() != block.n)
            invalid(where + ".graph must be " + std::to_string(block.n) + " x " + std::to_string(block.n));
        if (!symmetric(block.graph)) invalid(where + ".graph is not symmetric");
    }
    if (block.model == BlockModel::Generic) {
        if (block.structure.rows() != block.n || block.structure.cols() != block.n)
            invalid(where + ".structure must be " + std::to_string(block.n) + " x " + std::to_string(block.n));
        if (!symmetric(block.structure)) invalid(where + ".structure is not symmetric");
        for (int k = 0; k < block.structure.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(block.structure, k); it; ++it)
                if (!std::isfinite(it.value())) invalid(where + ".structure has a value that is not finite");
        // The deficiency must stay below n so that the structure keeps a rank of at least one.
        if (block.rank_deficiency < 0 || block.rank_deficiency >= block.n)
            invalid(where + ".rank_deficiency must be in [0, n)");
    }
    // NaN is let through on purpose by the first test; any other value must be finite and not
    // negative.
    if (!std::isnan(block.diagonal) && !(block.diagonal >= 0 && std::isfinite(block.diagonal)))
        invalid(where + ".diagonal must be >= 0");
    const Constraints& c = block.extra;
    if (c.A.rows() > 0) {
        // Casting before multiplying forms the product in Eigen's index type, as the size
        // functions below also do.
        const Eigen::Index total = Eigen::Index(block.n) * block.replicates;
        // Constraint rows may span one replicate or the whole block: n = 100 with 3 replicates
        // allows 100 or 300 columns.
        if (c.A.cols() != block.n && c.A.cols() != total)
            invalid(where + ".extra.A has " + std::to_string(c.A.cols()) + " columns; expected " +
                    std::to_string(block.n) + " or " + std::to_string(total));
        if (c.e.size() != 0 && c.e.size() != c.A.rows())
            invalid(where + ".extra.e must have one value per row of extra.A");
        if (!c.A.allFinite() || !c.e.allFinite()) invalid(where + ".extra has values that are not finite");
    }
    check_hyperparameter(block.precision, where + ".precision");
}

}  // namespace

// Two fixed effects, a block of 10 and a block of 5 with 3 replicates give 2 + 10 + 15 = 27.
Eigen::Index Problem::latent_size() const {
    Eigen::Index n = static_cast<Eigen::Index>(fixed.size());
    for (const RandomBlock& b : blocks) n += Eigen::Index(b.n) * b.replicates;
    return n;
}

// Sums the sizes ahead of the block: in the layout of 2 fixed effects, 10, then 5 x 3, block 1
// starts at 12. An index past the last block gives latent_size().
Eigen::Index Problem::block_start(std::size_t block) const {
    Eigen::Index start = static_cast<Eigen::Index>(fixed.size());
    for (std::size_t b = 0; b < block && b < blocks.size(); ++b) start += Eigen::Index(blocks[b].n) * blocks[b].replicates;
    return start;
}

void validate(const Problem& p) {
    if (p.families.empty()) invalid("families is empty");
    // The family precision is checked for gaussian families alone.
    for (std::size_t f = 0; f < p.families.size(); ++f)
        if (p.families[f].likelihood == Likelihood::Gaussian)
            check_hyperparameter(p.families[f].precision, "families[" + std::to_string(f) + "].precision");
    for (std::size_t j = 0; j < p.fixed.size(); ++j) {
        const FixedEffect& fe = p.fixed[j];
        // Zero precision is accepted and amounts to a flat prior.
        if (!std::isfinite(fe.mean) || !(fe.precision >= 0) || !std::isfinite(fe.precision))
            invalid("fixed[" + std::to_string(j) + "] ('" + fe.name + "') needs a finite mean and precision >= 0");
    }
    for (std::size_t b = 0; b < p.blocks.size(); ++b) check_block(b, p.blocks[b]);

    const Eigen::Index nx = p.latent_size();
    if (nx == 0) invalid("the latent field is empty (no fixed effects and no blocks)");
    if (p.Z.cols() != nx)
        invalid("Z has " + std::to_string(p.Z.cols()) + " columns; expected latent_size() = " + std::to_string(nx));
    const Eigen::Index neta = p.Z.rows();
    if (neta == 0) invalid("Z has no rows");
    check_length(p.offset.size(), neta, "offset");
    if (!p.offset.allFinite()) invalid("offset has values that are not finite");

    const Observations& o = p.observations;
    const Eigen::Index m = o.y.size();
    if (m == 0) invalid("observations.y is empty");
    // With A the shapes chain: a 50 x 27 Z needs 50 columns in A, and 20 observations need 20
    // rows. Without A each row of Z is itself the predictor of one observation.
    if (p.has_A()) {
        if (p.A.cols() != neta)
            invalid("A has " + std::to_string(p.A.cols()) + " columns; expected the rows of Z, " + std::to_string(neta));
        if (p.A.rows() != m)
            invalid("A has " + std::to_string(p.A.rows()) + " rows; expected one per observation, " + std::to_string(m));
        check_length(p.observation_offset.size(), m, "observation_offset");
        if (!p.observation_offset.allFinite()) invalid("observation_offset has values that are not finite");
    } else {
        if (neta != m) invalid("Z has " + std::to_string(neta) + " rows; expected one per observation, " + std::to_string(m));
        if (p.observation_offset.size())
            invalid("observation_offset is given without A; without A the offsets of the observations belong in offset");
    }
    // These lengths must be settled before the loop, which indexes every vector that is not empty
    // by observation.
    check_length(static_cast<Eigen::Index>(o.family.size()), m, "observations.family");
    check_length(o.exposure.size(), m, "observations.exposure");
    check_length(o.trials.size(), m, "observations.trials");
    check_length(o.scale.size(), m, "observations.scale");
    check_length(o.weights.size(), m, "observations.weights");
    for (Eigen::Index i = 0; i < m; ++i) {
        // Without a family vector, all observations belong to family 0.
        const int f = o.family.empty() ? 0 : o.family[static_cast<std::size_t>(i)];
        const std::string at = " at observation " + std::to_string(i);
        if (f < 0 || static_cast<std::size_t>(f) >= p.families.size()) invalid("observations.family is out of range" + at);
        const double y = o.y[i];
        // A NaN response passes with its family index checked but not its weight, scale, exposure
        // or trials, so code that reads those must skip it too.
        if (std::isnan(y)) continue;
        if (!std::isfinite(y)) invalid("observations.y is infinite" + at);
        if (o.weights.size() && !(o.weights[i] >= 0 && std::isfinite(o.weights[i])))
            invalid("observations.weights must be >= 0" + at);
        switch (p.families[static_cast<std::size_t>(f)].likelihood) {
        case Likelihood::Gaussian:
            // Scale multiplies the gaussian precision, whose logarithm enters the density, so zero
            // is refused here although a zero weight is allowed.
            if (o.scale.size() && !(o.scale[i] > 0 && std::isfinite(o.scale[i]))) invalid("observations.scale must be > 0" + at);
            break;
        case Likelihood::Poisson:
            if (y < 0) invalid("observations.y must be >= 0 for a poisson likelihood" + at);
            // The Poisson density takes the logarithm of the exposure.
            if (o.exposure.size() && !(o.exposure[i] > 0 && std::isfinite(o.exposure[i])))
                invalid("observations.exposure must be > 0" + at);
            break;
        case Likelihood::Binomial: {
            // Trials default to 1. Zero trials are valid, but the range test below then forces y =
            // 0.
            const double n = o.trials.size() ? o.trials[i] : 1.0;
            if (!(n >= 0 && std::isfinite(n))) invalid("observations.trials must be >= 0" + at);
            if (y < 0 || y > n) invalid("observations.y must lie in [0, trials] for a binomial likelihood" + at);
            break;
        }
        }
    }
    // With A there is one entry per observation and one per row of Z: 20 observations and 50 rows
    // make 70. Without A the two coincide.
    const Eigen::Index reported = p.has_A() ? m + neta : neta;
    check_length(static_cast<Eigen::Index>(p.fitted_family.size()), reported, "fitted_family");
    for (int f : p.fitted_family)
        if (f < 0 || static_cast<std::size_t>(f) >= p.families.size()) invalid("fitted_family is out of range");

    const Options& opt = p.options;
    // The ends are excluded because the normal quantile is infinite there.
    for (double q : opt.quantiles)
        if (!(q > 0 && q < 1)) invalid("options.quantiles must lie in (0, 1)");
    // The density grid divides by density_points - 1, so this minimum also keeps the spacing
    // finite.
    if (opt.density_points < 5) invalid("options.density_points must be at least 5");
    if (opt.max_optimiser_iterations < 0) invalid("options.max_optimiser_iterations must be >= 0");
    if (!(opt.optimiser_tolerance > 0)) invalid("options.optimiser_tolerance must be > 0");
}

}  // namespace velmor::inference
