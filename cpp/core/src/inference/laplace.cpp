#include "laplace.hpp"

#include "numeric.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <span>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmor::inference {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxNewton = 100;
// The prior precision of fixed effects with flat priors that the likelihood does not identify.
constexpr double kFallbackPrecision = 1e-9;
// Observations per thread below which a loop over them stays on one thread.
constexpr Eigen::Index kObservationGrain = 20000;
// At most this many dense columns (met by a quarter of the rows or more) have their pairs summed
// from a small dense row of each observation instead of a list of positions.
constexpr int kMaxDense = 8;
// Fixed effects whose columns are this close to collinear (the square of the smallest singular
// value of their columns scaled to unit norm) are fitted in an orthonormal basis of their
// columns, when there are not too many of them.
constexpr double kIllConditioned = 1e-6;
constexpr Eigen::Index kMaxOrthogonalised = 64;
// Columns scaled to unit norm are linearly independent when their smallest singular value is
// above this times the largest: far above the rounding of their QR factorisation (a few times
// 1e-16 per row), below the conditioning of designs the fit handles in an orthonormal basis
// (a raw polynomial in the calendar year has singular values down to 1e-9 of the largest).
constexpr double kRank = 1e-12;
// The free directions of intrinsic blocks, coefficients that the fit does not orthogonalise, are
// identified when each group's columns, and the flat fixed effects' orthonormal columns with
// those taken off, have singular values whose squares exceed this per column: the Schur
// complements that the factorisation of the posterior precision meets along them stay clear
// of its rounding.
constexpr double kIdentified = 1e-12;
// Rows times columns of the largest group of free directions that observations couple that the
// identification test forms as a dense matrix.
constexpr Eigen::Index kMaxGroupEntries = 20'000'000;
// The inner iterations stop when the Newton decrement d' P d is below this: the mode is then
// within 1e-9 posterior standard deviations in every direction, close enough that the
// log-determinant there, which changes to first order with the point, is right to about 1e-10,
// as the differences in theta need (and where the likelihood's curvature changes over far less
// than a posterior standard deviation, as a count of 0 under a nearly flat walk has it, also once
// the log-determinant's first-order move is below what the search resolves: see
// log_determinant_shift)...
constexpr double kDecrementTolerance = 1e-18;
// ... or, when the rounding of double-double keeps it from getting there, when it is below this
// and no longer falls or the full step no longer ascends (where double precision's rounding
// does, the iterations go on in double-double: see evaluate). Falling, however slowly, is
// progress: Newton's iterations converge only linearly along a direction whose curvature the
// step shrinks by a factor (a count of 0 under a nearly flat walk, whose predictor falls by 1
// and whose curvature by e per step), and rounding does not make the decrement fall.
constexpr double kDecrementFloor = 1e-6;

// A gaussian observation whose precision multiplier (scale times weight) exceeds the median of
// the others' by more than this borders the posterior precision as a row of its own (see
// factorize): added to P, the rounding of the entries it shares with other observations, eps
// times the ratio of what those carry, would exceed the 1e-9 posterior standard deviations to
// which the inner iterations find the mode (the square root of kDecrementTolerance).
const double kHeavyObservation = 1e-9 / std::numeric_limits<double>::epsilon();

// A node whose unit vector lies this close to the row space of the constraints (by the squared
// norm of its projection there, 1 when the constraints fix it) has the variance 0: the rounding
// of the variances of the constrained posterior is some 1e-16 of the unconstrained ones.
constexpr double kFixedNode = 1e-12;

// The singular values of a triangular factor, largest first.
Eigen::VectorXd singular_values(const Eigen::MatrixXd& R) { return Eigen::JacobiSVD<Eigen::MatrixXd>(R).singularValues(); }

}  // namespace

HyperLayout HyperLayout::of(const Problem& problem) {
    HyperLayout h;
    for (const Family& f : problem.families) {
        if (f.likelihood == Likelihood::Gaussian) {
            h.family_theta.push_back(static_cast<int>(h.all.size()));
            h.all.push_back(f.precision);
        } else {
            h.family_theta.push_back(-1);
        }
    }
    for (const RandomBlock& b : problem.blocks) {
        h.block_theta.push_back(static_cast<int>(h.all.size()));
        h.all.push_back(b.precision);
    }
    return h;
}

double log_prior(const Prior& prior, double theta) {
    switch (prior.kind) {
    case PriorKind::LogGamma:
        return prior.a * std::log(prior.b) - std::lgamma(prior.a) + prior.a * theta - prior.b * std::exp(theta);
    case PriorKind::PcPrec: {
        const double lambda = -std::log(prior.b) / prior.a;
        return std::log(lambda / 2.0) - theta / 2.0 - lambda * std::exp(-theta / 2.0);
    }
    case PriorKind::Normal:
        return 0.5 * std::log(prior.b) - 0.5 * numeric::kLog2Pi - 0.5 * prior.b * (theta - prior.a) * (theta - prior.a);
    }
    return kNaN;
}

LaplaceModel::LaplaceModel(const Problem& problem) : problem_(problem), layout_(HyperLayout::of(problem)) {
    const Stopwatch watch(timing_.setup);
    validate(problem);
    threads_ = problem.options.threads;
    nx_ = problem.latent_size();
    m_ = problem.observations.y.size();
    for (Eigen::Index k = 0; k < problem.Z.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(problem.Z, k); it; ++it)
            if (!std::isfinite(it.value())) throw InferenceError("invalid problem: Z has a value that is not finite");
    if (problem.has_A()) {
        for (Eigen::Index k = 0; k < problem.A.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(problem.A, k); it; ++it)
                if (!std::isfinite(it.value())) throw InferenceError("invalid problem: A has a value that is not finite");
        H_ = (problem.A * problem.Z).pruned();
    } else {
        H_ = problem.Z;
    }
    H_.makeCompressed();
    Ht_ = H_.transpose();
    const Eigen::VectorXd offset = problem.offset.size() ? problem.offset : Eigen::VectorXd::Zero(problem.Z.rows());
    obs_offset_ = problem.has_A() ? Eigen::VectorXd(problem.A * offset) : offset;
    if (problem.observation_offset.size()) obs_offset_ += problem.observation_offset;

    // Observations.
    const Observations& o = problem.observations;
    missing_.resize(static_cast<std::size_t>(m_));
    weight_.resize(static_cast<std::size_t>(m_));
    family_.resize(static_cast<std::size_t>(m_));
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        missing_[s] = std::isnan(o.y[i]);
        weight_[s] = o.weights.size() ? o.weights[i] : 1.0;
        family_[s] = o.family.empty() ? 0 : o.family[s];
    }
    // The same, flattened for the inner loops: the weight (0 without a response), the count
    // (exposure or trials) and the terms of the log-likelihood that do not change.
    obs_kind_.resize(static_cast<std::size_t>(m_));
    obs_y_.assign(static_cast<std::size_t>(m_), 0.0);
    obs_n_.assign(static_cast<std::size_t>(m_), 1.0);
    obs_scale_.assign(static_cast<std::size_t>(m_), 1.0);
    obs_weight_.assign(static_cast<std::size_t>(m_), 0.0);
    std::vector<double> obs_constant(static_cast<std::size_t>(m_), 0.0);
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        const Likelihood kind = problem.families[static_cast<std::size_t>(family_[s])].likelihood;
        obs_kind_[s] = kind;
        if (missing_[s]) continue;
        const double y = o.y[i];
        obs_y_[s] = y;
        obs_weight_[s] = weight_[s];
        switch (kind) {
        case Likelihood::Gaussian:
            obs_scale_[s] = o.scale.size() ? o.scale[i] : 1.0;
            obs_constant[s] = 0.5 * std::log(obs_scale_[s]) - 0.5 * numeric::kLog2Pi;
            break;
        case Likelihood::Poisson:
            obs_n_[s] = o.exposure.size() ? o.exposure[i] : 1.0;
            obs_constant[s] = y * std::log(obs_n_[s]) - std::lgamma(y + 1);
            break;
        case Likelihood::Binomial:
            obs_n_[s] = o.trials.size() ? o.trials[i] : 1.0;
            obs_constant[s] = std::lgamma(obs_n_[s] + 1) - std::lgamma(y + 1) - std::lgamma(obs_n_[s] - y + 1);
            break;
        }
    }

    for (Eigen::Index i = 0; i < m_; ++i)
        constant_ += obs_weight_[static_cast<std::size_t>(i)] * obs_constant[static_cast<std::size_t>(i)];
    non_gaussian_ = std::any_of(obs_kind_.begin(), obs_kind_.end(), [](Likelihood k) { return k != Likelihood::Gaussian; });

    // Priors and constraints.
    fixed_precision_.clear();
    for (const FixedEffect& fe : problem.fixed) fixed_precision_.push_back(fe.precision);
    std::vector<Eigen::Index> flat, all_fixed;
    for (std::size_t j = 0; j < fixed_precision_.size(); ++j) {
        all_fixed.push_back(static_cast<Eigen::Index>(j));
        if (fixed_precision_[j] == 0) flat.push_back(static_cast<Eigen::Index>(j));
    }
    // Flat priors need fixed-effect columns that are linearly independent over the
    // observations that carry information: the singular values of those columns scaled to unit
    // norm clear of the rounding of their QR factorisation.
    const auto flat_rank = [&] {
        const DesignFactor factor = design_factor(flat);
        const Eigen::VectorXd sv = singular_values(factor.R);
        return !factor.empty && sv.allFinite() && sv[sv.size() - 1] > kRank * sv[0];
    };
    if (!flat.empty() && !flat_rank()) {
        std::string names;
        for (std::size_t j = 0; j < problem.fixed.size(); ++j)
            if (fixed_precision_[j] == 0) {
                names += (names.empty() ? "'" : ", '") + problem.fixed[j].name + "'";
                fixed_precision_[j] = kFallbackPrecision;
            }
        warnings_.push_back("the likelihood does not identify the fixed effects with flat priors (" + names +
                            "); they were fitted with the prior precision 1e-9");
    }
    std::vector<Eigen::Triplet<double>> ct;
    std::vector<double> e;
    for (std::size_t b = 0; b < problem.blocks.size(); ++b) {
        const std::string where = "block '" + problem.blocks[b].name + "'";
        blocks_.push_back(build_block_prior(problem.blocks[b], where));
        block_start_.push_back(problem.block_start(b));
        const BlockPrior& bp = blocks_.back();
        const RandomBlock& rb = problem.blocks[b];
        if (rb.model == BlockModel::Generic && bp.rank_deficiency > 0 && !(rb.diagonal > 0) &&
            bp.C.rows() < Eigen::Index(bp.rank_deficiency) * bp.replicates)
            warnings_.push_back("the directions of the null space of '" + rb.name + "' (rank deficiency " +
                                std::to_string(bp.rank_deficiency) +
                                ") that no constraint removes were fitted with the raised diagonal as their prior");
        for (Eigen::Index c = 0; c < bp.C.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(bp.C, c); it; ++it)
                ct.emplace_back(k_ + it.row(), block_start_.back() + it.col(), it.value());
        for (Eigen::Index r = 0; r < bp.e.size(); ++r) e.push_back(bp.e[r]);
        // A group per replicate and part for the rows repeated in each, one for the rows over the
        // whole block.
        first_group_.push_back(groups_);
        const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = bp.C;
        for (Eigen::Index a = 0; a < bp.C.rows(); ++a) {
            if (a >= Eigen::Index(bp.rows_per_replicate) * bp.replicates) {
                row_group_.push_back(groups_ + bp.replicates * bp.parts);
                continue;
            }
            const auto r = static_cast<int>(a / bp.rows_per_replicate);
            Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator first(rows, a);
            row_group_.push_back(part_group(b, r, first ? first.col() - Eigen::Index(r) * bp.n : 0));
        }
        groups_ += bp.replicates * bp.parts + 1;
        k_ += bp.C.rows();
        logdet_cc_ += bp.logdet_cc;
    }
    C_.resize(k_, nx_);
    C_.setFromTriplets(ct.begin(), ct.end());
    e_ = Eigen::Map<Eigen::VectorXd>(e.data(), static_cast<Eigen::Index>(e.size()));
    set_fixed_nodes();
    set_intrinsic();
    if (F_.cols() > 0) {  // the free directions are conditioned on like constraints (see factorize)
        std::vector<Eigen::Triplet<double>> t;
        for (Eigen::Index c = 0; c < C_.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(C_, c); it; ++it) t.emplace_back(it.row(), it.col(), it.value());
        for (Eigen::Index c = 0; c < F_.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(F_, c); it; ++it) t.emplace_back(k_ + c, it.row(), it.value());
        C_.resize(k_ + F_.cols(), nx_);
        C_.setFromTriplets(t.begin(), t.end());
        e_.conservativeResize(C_.rows());
        e_.tail(F_.cols()).setZero();
    }
    add_free_coordinates();
    prior_mean_ = Eigen::VectorXd::Zero(nw_);
    for (std::size_t j = 0; j < problem.fixed.size(); ++j) prior_mean_[static_cast<Eigen::Index>(j)] = problem.fixed[j].mean;
    orthogonalise_fixed(all_fixed);
    if (orthogonal_) {
        const auto p = T_.rows();
        prior_mean_.head(p) = T_.triangularView<Eigen::Upper>().solve(Eigen::VectorXd(prior_mean_.head(p)));
    }

    // The pattern of the posterior precision: prior, H'H and, for the variances of eta, Z'Z; and
    // for the variances of x = x~ + F u, the pairs of each free direction's coefficient with the
    // nodes it covers and with the coefficients of the other free directions that cover one of
    // them (all of a walk's replicate; none for a graph's islands, which would otherwise make a
    // dense block of them).
    std::vector<Eigen::Triplet<double>> pt;
    for (Eigen::Index i = 0; i < nw_; ++i) pt.emplace_back(i, i, 1.0);
    for (Eigen::Index c = 0; c < nf_; ++c)
        for (SparseMatrix::InnerIterator it(F_, c); it; ++it) pt.emplace_back(nx_ + c, it.row(), 1.0);
    if (nf_ > 0) {
        const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = F_;
        for (Eigen::Index i = 0; i < nx_; ++i)
            for (Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator a(rows, i); a; ++a)
                for (Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator b(rows, i); b && b.col() < a.col(); ++b)
                    pt.emplace_back(nx_ + a.col(), nx_ + b.col(), 1.0);
    }
    if (orthogonal_)  // the prior of the orthogonalised fixed effects is dense
        for (Eigen::Index a = 0; a < T_.rows(); ++a)
            for (Eigen::Index b = 0; b < a; ++b) pt.emplace_back(a, b, 1.0);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const BlockPrior& bp = blocks_[b];
        for (int r = 0; r < bp.replicates; ++r) {
            const Eigen::Index base = block_start_[b] + Eigen::Index(r) * bp.n;
            for (Eigen::Index c = 0; c < bp.R.outerSize(); ++c)
                for (SparseMatrix::InnerIterator it(bp.R, c); it; ++it)
                    if (it.row() >= it.col()) pt.emplace_back(base + it.row(), base + it.col(), 1.0);
        }
    }
    P_.resize(nw_, nw_);
    P_.setFromTriplets(pt.begin(), pt.end());
    pt.clear();
    pt.shrink_to_fit();
    P_ += lower_gram_pattern(H_, Ht_);
    if (problem.has_A()) P_ += lower_gram_pattern(Z_, SparseMatrix(Z_.transpose()));
    P_.makeCompressed();
    std::fill(P_.valuePtr(), P_.valuePtr() + P_.nonZeros(), 0.0);

    diag_pos_.resize(static_cast<std::size_t>(nw_));
    for (Eigen::Index i = 0; i < nw_; ++i) diag_pos_[static_cast<std::size_t>(i)] = position(i, i);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const BlockPrior& bp = blocks_[b];
        std::vector<double> vals;
        std::vector<Eigen::Index> pos;
        for (Eigen::Index c = 0; c < bp.R.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(bp.R, c); it; ++it)
                if (it.row() >= it.col()) vals.push_back(it.value());
        for (int r = 0; r < bp.replicates; ++r) {
            const Eigen::Index base = block_start_[b] + Eigen::Index(r) * bp.n;
            for (Eigen::Index c = 0; c < bp.R.outerSize(); ++c)
                for (SparseMatrix::InnerIterator it(bp.R, c); it; ++it)
                    if (it.row() >= it.col()) pos.push_back(position(base + it.row(), base + it.col()));
        }
        block_val_.push_back(std::move(vals));
        block_pos_.push_back(std::move(pos));
        set_exact_entries(b);
    }
    h_pairs_ = row_pairs(Ht_);
    if (problem.has_A()) z_pairs_ = row_pairs(SparseMatrix(Z_.transpose()));
    if (orthogonal_) {
        const auto p = T_.rows();
        fixed_pos_.resize(static_cast<std::size_t>(p * p));
        for (Eigen::Index a = 0; a < p; ++a)
            for (Eigen::Index b = 0; b <= a; ++b) fixed_pos_[static_cast<std::size_t>(a * p + b)] = position(a, b);
    }
    set_heavy_observations();
    set_bordered();
    // For log_determinant_shift: the columns' sums and largest sizes over the observations whose
    // curvature moves, and the most entries of one such row outside the dense columns.
    moving_sums_ = moving_largest_ = Eigen::VectorXd::Zero(nw_);
    std::vector<char> dense(static_cast<std::size_t>(nw_), 0);
    for (int j : h_pairs_.dense_column) dense[static_cast<std::size_t>(j)] = 1;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        if (!(obs_weight_[s] > 0) || obs_kind_[s] == Likelihood::Gaussian) continue;
        Eigen::Index listed = 0;
        for (SparseMatrix::InnerIterator it(Ht_, i); it; ++it) {
            moving_sums_[it.row()] += std::fabs(it.value());
            moving_largest_[it.row()] = std::max(moving_largest_[it.row()], std::fabs(it.value()));
            listed += !dense[static_cast<std::size_t>(it.row())];
        }
        moving_row_listed_ = std::max(moving_row_listed_, listed);
    }

    block_tau_.assign(blocks_.size(), 1.0);
    family_tau_.assign(problem.families.size(), 1.0);
    family_log_tau_.assign(problem.families.size(), 0.0);
    x_ = prior_mean_;
}

bool LaplaceModel::informative(Eigen::Index i) const {
    const Observations& o = problem_.observations;
    return !(missing(i) || weight(i) == 0 ||
             (problem_.families[static_cast<std::size_t>(family(i))].likelihood == Likelihood::Binomial && o.trials.size() &&
              o.trials[i] == 0));
}

Eigen::MatrixXd LaplaceModel::design_rows(const std::vector<Eigen::Index>& columns,
                                          const std::vector<Eigen::Index>& rows) const {
    // The columns are fixed effects', the first of the latent field, so each row's scan stops
    // past the last of them.
    const auto k = static_cast<Eigen::Index>(columns.size());
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), k);
    if (k == 0) return out;
    const Eigen::Index last = *std::max_element(columns.begin(), columns.end());
    std::vector<int> slot(static_cast<std::size_t>(last) + 1, -1);
    for (Eigen::Index a = 0; a < k; ++a) slot[static_cast<std::size_t>(columns[static_cast<std::size_t>(a)])] = static_cast<int>(a);
    const int* row_start = Ht_.outerIndexPtr();
    const int* column = Ht_.innerIndexPtr();
    const double* entry = Ht_.valuePtr();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Eigen::Index i = rows[r];
        for (int q = row_start[i]; q < row_start[i + 1] && column[q] <= last; ++q)
            if (slot[static_cast<std::size_t>(column[q])] >= 0) out(static_cast<Eigen::Index>(r), slot[static_cast<std::size_t>(column[q])]) = entry[q];
    }
    return out;
}

LaplaceModel::DesignFactor LaplaceModel::design_factor(const std::vector<Eigen::Index>& columns,
                                                       const Eigen::VectorXd* precisions) const {
    const auto k = static_cast<Eigen::Index>(columns.size());
    DesignFactor out;
    out.R = Eigen::MatrixXd::Zero(k, k);
    out.scale = Eigen::VectorXd::Zero(k);
    if (k == 0) return out;
    constexpr Eigen::Index kBlock = 256;  // rows per step
    std::vector<Eigen::Index> rows;
    Eigen::VectorXd norm2 = Eigen::VectorXd::Zero(k);
    auto each_block = [&](auto&& use) {
        rows.clear();
        for (Eigen::Index i = 0; i <= m_; ++i) {
            if (i < m_ && informative(i)) rows.push_back(i);
            if (static_cast<Eigen::Index>(rows.size()) == kBlock || (i == m_ && !rows.empty())) {
                use(design_rows(columns, rows));
                rows.clear();
            }
        }
    };
    each_block([&](const Eigen::MatrixXd& X) { norm2 += X.colwise().squaredNorm().transpose(); });
    if (!(norm2.array() > 0).all() || !norm2.allFinite()) {
        out.empty = true;
        return out;
    }
    out.scale = norm2.cwiseSqrt().cwiseInverse();
    Eigen::MatrixXd stack(k + kBlock, k);
    each_block([&](const Eigen::MatrixXd& X) {
        const Eigen::Index b = X.rows();
        stack.topRows(k) = out.R;
        stack.middleRows(k, b) = X * out.scale.asDiagonal();
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stack.topRows(k + b));
        out.R = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
    });
    if (precisions) {
        Eigen::MatrixXd prior_rows(2 * k, k);
        prior_rows.topRows(k) = out.R;
        prior_rows.bottomRows(k) = precisions->cwiseSqrt().cwiseProduct(out.scale).asDiagonal();
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(prior_rows);
        out.R = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
    }
    // A positive diagonal, so that R is the Cholesky factor of the scaled columns' Gram matrix.
    for (Eigen::Index a = 0; a < k; ++a)
        if (out.R(a, a) < 0) out.R.row(a) *= -1.0;
    return out;
}

void LaplaceModel::set_exact_entries(std::size_t b) {
    block_factor_.emplace_back();
    block_unit_.emplace_back();
    const BlockPrior& bp = blocks_[b];
    if (!bp.intrinsic || bp.structure.rows() != bp.n || bp.structure.cols() != bp.n) return;
    std::vector<double> factor, unit;
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const std::vector<double>& vals = block_val_[b];
    std::size_t k = 0;
    for (Eigen::Index c = 0; c < bp.R.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(bp.R, c); it; ++it) {
            if (it.row() < it.col()) continue;
            const double f = bp.root_scale.size() > 0 ? bp.root_scale[it.row()] * bp.root_scale[it.col()] : 1.0;
            const double u = bp.structure.coeff(it.row(), it.col());
            // R's entries are these to the rounding of scaling them and of raising and lowering
            // the diagonal; anything else is not this block's structure.
            if (!(std::fabs(f * u - vals[k]) <= 8 * eps * (std::fabs(vals[k]) + std::fabs(f * u)))) return;
            factor.push_back(f);
            unit.push_back(u);
            ++k;
        }
    block_factor_.back() = std::move(factor);
    block_unit_.back() = std::move(unit);
}

void LaplaceModel::set_heavy_observations() {
    heavy_row_.assign(static_cast<std::size_t>(m_), 0);
    std::vector<double> multiplier;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        if (obs_kind_[s] == Likelihood::Gaussian && obs_weight_[s] > 0) multiplier.push_back(obs_scale_[s] * obs_weight_[s]);
    }
    if (multiplier.empty()) return;
    const auto middle = multiplier.begin() + static_cast<std::ptrdiff_t>(multiplier.size() / 2);
    std::nth_element(multiplier.begin(), middle, multiplier.end());
    const double bound = kHeavyObservation * *middle;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        heavy_row_[s] = obs_kind_[s] == Likelihood::Gaussian && obs_weight_[s] > 0 && obs_scale_[s] * obs_weight_[s] > bound;
    }
    // P without the heavy rows must stay regular: a coefficient without a prior of its own (a
    // flat fixed effect, a free direction) that only heavy rows meet keeps them in P.
    const auto p = static_cast<Eigen::Index>(fixed_precision_.size());
    const bool any_flat = std::any_of(fixed_precision_.begin(), fixed_precision_.end(), [](double v) { return v == 0; });
    auto without_prior = [&](Eigen::Index c) {
        return c >= nx_ || (c < p && (orthogonal_ ? any_flat : fixed_precision_[static_cast<std::size_t>(c)] == 0));
    };
    std::vector<char> met(static_cast<std::size_t>(nw_), 0);  // by an informative row that stays in P
    for (Eigen::Index i = 0; i < m_; ++i)
        if (!heavy_row_[static_cast<std::size_t>(i)] && informative(i))
            for (SparseMatrix::InnerIterator it(Ht_, i); it; ++it) met[static_cast<std::size_t>(it.row())] = 1;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        if (!heavy_row_[s]) continue;
        for (SparseMatrix::InnerIterator it(Ht_, i); it; ++it)
            if (without_prior(it.row()) && !met[static_cast<std::size_t>(it.row())]) heavy_row_[s] = 0;
        if (heavy_row_[s]) heavy_.push_back(i);
    }
}

double LaplaceModel::heavy_curvature(Eigen::Index i) const {
    const auto s = static_cast<std::size_t>(i);
    return family_tau_[static_cast<std::size_t>(family_[s])] * obs_scale_[s] * obs_weight_[s];
}

void LaplaceModel::set_intrinsic() {
    // The blocks whose prior can go without the raised diagonal (BlockPrior::intrinsic) do. Their
    // free directions are flat where the likelihood identifies them together with the fixed
    // effects with flat priors (so that the posterior precision is positive definite on the
    // constraint set), and the directions their pins leave (so that it is with the pins
    // everywhere). A free direction that it does not identify (that of a replicate or an island
    // without data, say) gets the raised diagonal as its prior, N(0, (tau d)^-1) on its
    // coefficient, and a pin of its own: that direction and no other, so that a replicate
    // without data integrates out and moves no other replicate or block. The free directions of
    // a replicate that are not disjoint (a walk's) take that prior together.
    std::vector<std::size_t> with_free;
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        if (blocks_[b].intrinsic && blocks_[b].intrinsic->free.cols() > 0) with_free.push_back(b);
    free_group_.clear();
    free_block_.clear();
    std::vector<Eigen::Index> first_free(blocks_.size(), 0);  // of each block
    for (std::size_t b : with_free) {
        const BlockPrior& bp = blocks_[b];
        first_free[b] = static_cast<Eigen::Index>(free_group_.size());
        for (int r = 0; r < bp.replicates; ++r)
            for (Eigen::Index j = 0; j < bp.intrinsic->free.cols(); ++j) {
                free_group_.push_back(part_group(b, r, SparseMatrix::InnerIterator(bp.intrinsic->free, j).row()));
                free_block_.push_back(static_cast<int>(b));
            }
    }
    const std::size_t nf = free_group_.size();
    std::vector<Identified> verdict(nf, Identified::Yes);
    auto free_columns = [&](bool pinned) {  // the free directions, or those the pins leave (not of those that fall back)
        std::vector<Eigen::Triplet<double>> t;
        for (std::size_t b : with_free) {
            const BlockPrior& bp = blocks_[b];
            const SparseMatrix& free = pinned ? bp.intrinsic->unpinned : bp.intrinsic->free;
            for (int r = 0; r < bp.replicates; ++r) {
                const Eigen::Index base = block_start_[b] + Eigen::Index(r) * bp.n;
                const Eigen::Index first = first_free[b] + Eigen::Index(r) * free.cols();
                for (Eigen::Index j = 0; j < free.cols(); ++j) {
                    if (pinned && verdict[static_cast<std::size_t>(first + j)] != Identified::Yes) continue;
                    for (SparseMatrix::InnerIterator it(free, j); it; ++it) t.emplace_back(base + it.row(), first + j, it.value());
                }
            }
        }
        SparseMatrix F(nx_, static_cast<Eigen::Index>(nf));
        F.setFromTriplets(t.begin(), t.end());
        F.makeCompressed();
        return F;
    };
    if (nf > 0) {
        std::vector<Eigen::Index> flat;
        for (std::size_t j = 0; j < fixed_precision_.size(); ++j)
            if (fixed_precision_[j] == 0) flat.push_back(static_cast<Eigen::Index>(j));
        auto judge = [&](const SparseMatrix& F) {
            std::vector<Identified> found;
            identified(flat, F, found);
            for (std::size_t c = 0; c < nf; ++c)
                if (verdict[c] == Identified::Yes) verdict[c] = found[c];
            for (std::size_t c = 0, end = 0; c < nf; c = end) {  // a walk's replicate (one group) falls back whole
                Identified fallen = Identified::Yes;
                for (end = c; end < nf && free_group_[end] == free_group_[c]; ++end)
                    if (verdict[end] != Identified::Yes) fallen = verdict[end];
                if (fallen == Identified::Yes || blocks_[static_cast<std::size_t>(free_block_[c])].intrinsic->separate) continue;
                for (std::size_t d = c; d < end; ++d)
                    if (verdict[d] == Identified::Yes) verdict[d] = fallen;
            }
        };
        judge(free_columns(false));
        judge(free_columns(true));
    }
    F_ = free_columns(false);
    free_prior_ = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(nf));
    std::vector<int> fallen(blocks_.size(), 0), too_large(blocks_.size(), 0);
    std::vector<std::vector<int>> fallen_replicates(blocks_.size());
    for (std::size_t c = 0; c < nf; ++c) {
        if (verdict[c] == Identified::Yes) continue;
        const auto b = static_cast<std::size_t>(free_block_[c]);
        free_prior_[static_cast<Eigen::Index>(c)] = blocks_[b].jitter;
        ++fallen[b];
        too_large[b] += verdict[c] == Identified::TooLarge;
        const int replicate = (free_group_[c] - first_group_[b]) / blocks_[b].parts;
        if (fallen_replicates[b].empty() || fallen_replicates[b].back() != replicate) fallen_replicates[b].push_back(replicate);
    }
    set_fallback_warnings(with_free, fallen, too_large, fallen_replicates);

    std::vector<Eigen::Triplet<double>> t;
    std::vector<double> scale;
    auto pin = [&](std::size_t b, int r, int node, double precision) {
        t.emplace_back(block_start_[b] + Eigen::Index(r) * blocks_[b].n + node, static_cast<Eigen::Index>(pin_block_.size()), 1.0);
        pin_block_.push_back(static_cast<int>(b));
        pin_group_.push_back(part_group(b, r, node));
        scale.push_back(precision);
    };
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        BlockPrior& bp = blocks_[b];
        if (!bp.intrinsic) continue;
        const BlockPrior::Intrinsic& in = *bp.intrinsic;
        // The fallen directions' priors, N(0, (tau d)^-1) each: their powers of tau and constants.
        const double d = bp.jitter;
        SparseMatrix eye(bp.n, bp.n);
        eye.setIdentity();
        bp.R -= bp.jitter * eye;
        bp.R.makeCompressed();
        bp.jitter = 0;
        bp.constant = in.constant + fallen[b] * 0.5 * (std::log(d) - numeric::kLog2Pi);
        bp.power = in.power + 0.5 * fallen[b];
        bp.e_quad = 0;
        const auto free = in.free.cols();
        for (int r = 0; r < bp.replicates; ++r) {
            for (std::size_t a = 0; a < in.pinned.size(); ++a) pin(b, r, in.pinned[a], in.pin[a]);
            for (Eigen::Index j = 0; j < free && fallen[b] > 0; ++j)
                if (verdict[static_cast<std::size_t>(first_free[b] + Eigen::Index(r) * free + j)] != Identified::Yes)
                    pin(b, r, in.free_pinned[static_cast<std::size_t>(j)], in.free_pin[static_cast<std::size_t>(j)]);
        }
    }
    E_.resize(nx_, static_cast<Eigen::Index>(pin_block_.size()));
    E_.setFromTriplets(t.begin(), t.end());
    E_.makeCompressed();
    pin_scale_ = Eigen::Map<const Eigen::VectorXd>(scale.data(), static_cast<Eigen::Index>(scale.size()));
    pin_precision_ = pin_scale_;
}

void LaplaceModel::set_fallback_warnings(const std::vector<std::size_t>& with_free, const std::vector<int>& fallen,
                                         const std::vector<int>& too_large,
                                         const std::vector<std::vector<int>>& fallen_replicates) {
    // One line for the blocks whose free directions all fell back, one per block where some did
    // (naming its replicates), one for those whose directions were too many to test.
    std::string all, many;
    for (std::size_t b : with_free) {
        if (fallen[b] == 0) continue;
        const RandomBlock& rb = problem_.blocks[b];
        const std::string name = "'" + rb.name + "'";
        if (too_large[b] > 0) {
            many += (many.empty() ? "" : ", ") + name;
            continue;
        }
        const auto total = blocks_[b].intrinsic->free.cols() * rb.replicates;
        if (fallen[b] == total) {
            all += (all.empty() ? "" : ", ") + name;
            continue;
        }
        std::string where;
        if (rb.replicates > 1) {
            const std::vector<int>& reps = fallen_replicates[b];
            constexpr std::size_t kNamed = 10;  // replicates named in the line
            const std::size_t named = std::min(reps.size(), kNamed);
            where = reps.size() == 1 ? ", in replicate " : ", in replicates ";
            for (std::size_t a = 0; a < named; ++a)
                where += (a == 0 ? "" : (a + 1 == reps.size() ? " and " : ", ")) + std::to_string(reps[a] + 1);
            if (reps.size() > named) where += " and " + std::to_string(reps.size() - named) + " more";
        }
        warnings_.push_back("the likelihood does not identify " + std::to_string(fallen[b]) + " of the " +
                            std::to_string(total) + " directions of the null space of " + name +
                            " that no constraint removes" + where +
                            " (together with the fixed effects with flat priors); those were fitted with the raised "
                            "diagonal as their prior, the others with none");
    }
    if (!all.empty())
        warnings_.push_back("the likelihood does not identify the directions of the null space of " + all +
                            " that no constraint removes (together with the fixed effects with flat priors); "
                            "they were fitted with the raised diagonal as their prior");
    if (!many.empty())
        warnings_.push_back("the observations couple too many of the directions of the null space of " + many +
                            " that no constraint removes to test whether the likelihood identifies them; they were fitted "
                            "with the raised diagonal as their prior");
}

int LaplaceModel::part_group(std::size_t b, int r, Eigen::Index node) const {
    const BlockPrior& bp = blocks_[b];
    return first_group_[b] + r * bp.parts + (bp.part.empty() ? 0 : bp.part[static_cast<std::size_t>(node)]);
}

void LaplaceModel::set_fixed_nodes() {
    // Node i is fixed when e_i lies in the row space of C: the diagonal of the projection
    // C' (C C')^-1 C onto it is 1 there, c_i' (C C')^-1 c_i with c_i the column i of C. Two rows
    // that meet one column are a pair of the pattern of C C', so that its selected inverse holds
    // every entry of (C C')^-1 that the sum takes, and the cost stays that of C's entries however
    // many replicates hold their own constraints.
    if (k_ == 0) return;
    const SparseMatrix lower = SparseMatrix(C_ * SparseMatrix(C_.transpose())).triangularView<Eigen::Lower>();
    PatternCholesky chol(lower);
    if (!chol.factorize(lower)) return;
    chol.compute_selected_inverse();
    for (Eigen::Index i = 0; i < C_.outerSize(); ++i) {
        double along = 0.0;
        for (SparseMatrix::InnerIterator a(C_, i); a; ++a)
            for (SparseMatrix::InnerIterator b(C_, i); b; ++b) {
                const Eigen::Index at = chol.inverse_position(a.row(), b.row());
                if (at < 0) throw InferenceError("the selected inverse misses an entry of the constraints' Gram matrix");
                along += a.value() * b.value() * chol.inverse_at(at);
            }
        if (along >= 1.0 - kFixedNode) fixed_nodes_.push_back(i);
    }
}

void LaplaceModel::add_free_coordinates() {
    nf_ = F_.cols();
    nw_ = nx_ + nf_;
    if (problem_.has_A()) Z_ = problem_.Z;
    if (nf_ == 0) return;
    // [M, M F]: eta depends on x = x~ + F u through both.
    auto extend = [&](const SparseMatrix& M) {
        const SparseMatrix MF = (M * F_).pruned();
        std::vector<Eigen::Triplet<double>> t;
        t.reserve(static_cast<std::size_t>(M.nonZeros() + MF.nonZeros()));
        for (Eigen::Index c = 0; c < M.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(M, c); it; ++it) t.emplace_back(it.row(), it.col(), it.value());
        for (Eigen::Index c = 0; c < MF.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(MF, c); it; ++it) t.emplace_back(it.row(), nx_ + c, it.value());
        SparseMatrix out(M.rows(), nw_);
        out.setFromTriplets(t.begin(), t.end());
        out.makeCompressed();
        return out;
    };
    H_ = extend(H_);
    Ht_ = H_.transpose();
    if (problem_.has_A()) Z_ = extend(problem_.Z);
    C_.conservativeResize(C_.rows(), nw_);
    C_.makeCompressed();
    E_.conservativeResize(nw_, E_.cols());
    E_.makeCompressed();
}

void LaplaceModel::set_bordered() {
    // Rows in the numbering of the fit: w (nw), the pins (one each), the rows of C (k, then the
    // nf rows F'). See factorize for the matrix.
    const Eigen::Index pins = E_.cols(), rows = C_.rows();
    const auto heavy = static_cast<Eigen::Index>(heavy_.size());
    const Eigen::Index size = nw_ + pins + rows + heavy;
    std::vector<Eigen::Triplet<double>> t;  // the pattern, both triangles
    t.reserve(static_cast<std::size_t>(2 * P_.nonZeros() + 4 * pins + 2 * C_.nonZeros() + rows));
    for (Eigen::Index j = 0; j < nw_; ++j)
        for (Eigen::Index q = P_.outerIndexPtr()[j]; q < P_.outerIndexPtr()[j + 1]; ++q) {
            const Eigen::Index i = P_.innerIndexPtr()[q];
            t.emplace_back(i, j, 1.0);
            if (i != j) t.emplace_back(j, i, 1.0);
        }
    std::vector<Eigen::Index> pin_node(static_cast<std::size_t>(pins));
    for (Eigen::Index j = 0; j < pins; ++j) {
        pin_node[static_cast<std::size_t>(j)] = SparseMatrix::InnerIterator(E_, j).row();
        t.emplace_back(nw_ + j, nw_ + j, 1.0);
        t.emplace_back(nw_ + j, pin_node[static_cast<std::size_t>(j)], 1.0);
        t.emplace_back(pin_node[static_cast<std::size_t>(j)], nw_ + j, 1.0);
    }
    for (Eigen::Index c = 0; c < C_.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(C_, c); it; ++it) {
            t.emplace_back(nw_ + pins + it.row(), c, 1.0);
            t.emplace_back(c, nw_ + pins + it.row(), 1.0);
        }
    for (Eigen::Index a = 0; a < rows; ++a) t.emplace_back(nw_ + pins + a, nw_ + pins + a, 1.0);
    const Eigen::Index first_heavy = nw_ + pins + rows;
    for (Eigen::Index r = 0; r < heavy; ++r) {
        for (SparseMatrix::InnerIterator it(Ht_, heavy_[static_cast<std::size_t>(r)]); it; ++it) {
            t.emplace_back(first_heavy + r, it.row(), 1.0);
            t.emplace_back(it.row(), first_heavy + r, 1.0);
        }
        t.emplace_back(first_heavy + r, first_heavy + r, 1.0);
    }
    SparseMatrix pattern(size, size);
    pattern.setFromTriplets(t.begin(), t.end());
    pattern.makeCompressed();

    // The order of elimination: approximate minimum degree, except that each group's constraint
    // rows, rows F', pins and free coefficients follow the last of the nodes they touch, in that
    // order. Then every pivot is a Schur complement that the model keeps away from 0: the nodes'
    // of P (regular with the pins), the rows' of -C P^-1 C' (negative definite), the pins' of
    // g - g^2 e' Sigma e (positive where the group's constraints remove the directions of the null
    // space that P0 leaves singular) and the free coefficients' K (positive where the likelihood
    // identifies them).
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> amd;
    {
        SparseMatrix work = pattern;  // the ordering destroys its input
        Eigen::AMDOrdering<int> ordering;
        ordering(work, amd);
    }
    std::vector<Eigen::Index> at(static_cast<std::size_t>(size));  // position in the minimum-degree order
    for (Eigen::Index k = 0; k < size; ++k) at[static_cast<std::size_t>(amd.indices()[k])] = k;
    std::vector<Eigen::Index> last(static_cast<std::size_t>(groups_), -1);
    auto touch = [&](int group, Eigen::Index node) {
        last[static_cast<std::size_t>(group)] = std::max(last[static_cast<std::size_t>(group)], at[static_cast<std::size_t>(node)]);
    };
    auto group_of_row = [&](Eigen::Index a) {
        return a < k_ ? row_group_[static_cast<std::size_t>(a)] : free_group_[static_cast<std::size_t>(a - k_)];
    };
    for (Eigen::Index c = 0; c < C_.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(C_, c); it; ++it) touch(group_of_row(it.row()), c);
    for (Eigen::Index j = 0; j < pins; ++j) touch(pin_group_[static_cast<std::size_t>(j)], pin_node[static_cast<std::size_t>(j)]);
    struct Key {
        Eigen::Index after, rank, row;
    };
    std::vector<Key> keys(static_cast<std::size_t>(size));
    auto follow = [&](Eigen::Index row, int group, Eigen::Index rank) {
        const Eigen::Index l = last[static_cast<std::size_t>(group)];
        keys[static_cast<std::size_t>(row)] = l >= 0 ? Key{l, rank, row} : Key{at[static_cast<std::size_t>(row)], 0, row};
    };
    for (Eigen::Index i = 0; i < nx_; ++i) keys[static_cast<std::size_t>(i)] = Key{at[static_cast<std::size_t>(i)], 0, i};
    for (Eigen::Index c = 0; c < nf_; ++c) follow(nx_ + c, free_group_[static_cast<std::size_t>(c)], 4);
    for (Eigen::Index j = 0; j < pins; ++j) follow(nw_ + j, pin_group_[static_cast<std::size_t>(j)], 3);
    for (Eigen::Index a = 0; a < rows; ++a) follow(nw_ + pins + a, group_of_row(a), a < k_ ? 1 : 2);
    for (Eigen::Index r = 0; r < heavy; ++r) {  // after the last of its values
        Eigen::Index after = -1;
        for (SparseMatrix::InnerIterator it(Ht_, heavy_[static_cast<std::size_t>(r)]); it; ++it)
            after = std::max(after, at[static_cast<std::size_t>(it.row())]);
        keys[static_cast<std::size_t>(first_heavy + r)] = Key{after, 5, first_heavy + r};
    }
    std::vector<Eigen::Index> sequence(static_cast<std::size_t>(size));
    for (Eigen::Index k = 0; k < size; ++k) sequence[static_cast<std::size_t>(k)] = k;
    std::sort(sequence.begin(), sequence.end(), [&](Eigen::Index a, Eigen::Index b) {
        const Key& x = keys[static_cast<std::size_t>(a)];
        const Key& y = keys[static_cast<std::size_t>(b)];
        return std::tie(x.after, x.rank, x.row) < std::tie(y.after, y.rank, y.row);
    });
    order_.resize(size);
    pivot_sign_.resize(static_cast<std::size_t>(size));
    for (Eigen::Index k = 0; k < size; ++k) {
        const Eigen::Index row = sequence[static_cast<std::size_t>(k)];
        order_[row] = static_cast<int>(k);
        pivot_sign_[static_cast<std::size_t>(k)] = row < nw_ + pins ? 1 : -1;
    }

    // The lower triangle in that order; the constraint rows' values stay as set here.
    t.clear();
    for (Eigen::Index c = 0; c < pattern.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(pattern, c); it; ++it) {
            const Eigen::Index i = order_[it.row()], j = order_[c];
            if (i >= j) t.emplace_back(i, j, 0.0);
        }
    B_.resize(size, size);
    B_.setFromTriplets(t.begin(), t.end());
    B_.makeCompressed();
    auto place = [&](Eigen::Index i, Eigen::Index j) -> Eigen::Index {  // in the numbering of the fit
        Eigen::Index a = order_[i], b = order_[j];
        if (a < b) std::swap(a, b);
        const int* begin = B_.innerIndexPtr() + B_.outerIndexPtr()[b];
        const int* end = B_.innerIndexPtr() + B_.outerIndexPtr()[b + 1];
        const int* it = std::lower_bound(begin, end, static_cast<int>(a));
        if (it == end || *it != a) throw InferenceError("the bordered matrix misses an entry of its pattern");
        return it - B_.innerIndexPtr();
    };
    b_of_p_.resize(static_cast<std::size_t>(P_.nonZeros()));
    for (Eigen::Index j = 0; j < nw_; ++j)
        for (Eigen::Index q = P_.outerIndexPtr()[j]; q < P_.outerIndexPtr()[j + 1]; ++q)
            b_of_p_[static_cast<std::size_t>(q)] = place(P_.innerIndexPtr()[q], j);
    pin_entry_.clear();
    for (Eigen::Index j = 0; j < pins; ++j) {
        pin_entry_.push_back(place(pin_node[static_cast<std::size_t>(j)], nw_ + j));
        pin_entry_.push_back(place(nw_ + j, nw_ + j));
    }
    for (Eigen::Index c = 0; c < C_.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(C_, c); it; ++it) B_.valuePtr()[place(nw_ + pins + it.row(), c)] = it.value();
    heavy_entry_.clear();
    for (Eigen::Index r = 0; r < heavy; ++r) {
        for (SparseMatrix::InnerIterator it(Ht_, heavy_[static_cast<std::size_t>(r)]); it; ++it)
            B_.valuePtr()[place(first_heavy + r, it.row())] = it.value();
        heavy_entry_.push_back(place(first_heavy + r, first_heavy + r));
    }
    ldlt_ = std::make_unique<PatternLdlt>(B_);
    factorised_ = false;
}

LaplaceModel::Identified LaplaceModel::identified(const std::vector<Eigen::Index>& fixed, const SparseMatrix& F,
                                                  std::vector<Identified>& verdict) const {
    // The columns of H F fall into groups that no observation couples (the free directions of one
    // replicate are local to it): each group's columns, over its observations, by their QR
    // factorisation, then the fixed effects' columns in an orthonormal basis Q_f with every
    // group's columns taken off, I - sum_g (Q_g' Q_f)' (Q_g' Q_f) in their coordinates. Every
    // group is judged: its columns are not identified where the group's own columns are not, or
    // where the fixed effects are not with the groups that are taken off (then every group that
    // observations meet).
    const auto p = static_cast<Eigen::Index>(fixed.size());
    const Eigen::Index c = F.cols();
    verdict.assign(static_cast<std::size_t>(c), Identified::Yes);
    std::vector<Eigen::Index> rows_with;  // informative observations that meet a free direction
    const Eigen::SparseMatrix<double, Eigen::RowMajor> X = (H_ * F).pruned();
    std::vector<Eigen::Index> parent(static_cast<std::size_t>(c));
    for (Eigen::Index a = 0; a < c; ++a) parent[static_cast<std::size_t>(a)] = a;
    auto root = [&](Eigen::Index a) {
        while (parent[static_cast<std::size_t>(a)] != a) a = parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(a)])];
        return a;
    };
    for (Eigen::Index i = 0; i < m_; ++i) {
        if (!informative(i)) continue;
        Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator it(X, i);
        if (!it) continue;
        rows_with.push_back(i);
        const Eigen::Index first = root(it.col());
        for (++it; it; ++it) parent[static_cast<std::size_t>(root(it.col()))] = first;
    }
    // Each group's columns and observations, in order.
    std::vector<Eigen::Index> group_of(static_cast<std::size_t>(c), -1);
    std::vector<std::vector<Eigen::Index>> columns, rows;
    for (Eigen::Index a = 0; a < c; ++a) {
        Eigen::Index& g = group_of[static_cast<std::size_t>(root(a))];
        if (g < 0) {
            g = static_cast<Eigen::Index>(columns.size());
            columns.emplace_back();
            rows.emplace_back();
        }
        columns[static_cast<std::size_t>(g)].push_back(a);
        group_of[static_cast<std::size_t>(a)] = g;
    }
    for (Eigen::Index i : rows_with)
        rows[static_cast<std::size_t>(group_of[static_cast<std::size_t>(Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator(X, i).col())])]
            .push_back(i);
    std::vector<Eigen::Index> slot(static_cast<std::size_t>(c));  // of each column in its group
    for (const std::vector<Eigen::Index>& cols : columns)
        for (std::size_t a = 0; a < cols.size(); ++a) slot[static_cast<std::size_t>(cols[a])] = static_cast<Eigen::Index>(a);

    Identified found = Identified::Yes;
    auto fail = [&](std::size_t g, Identified why) {
        if (found == Identified::Yes || why == Identified::TooLarge) found = why;
        for (Eigen::Index a : columns[g]) verdict[static_cast<std::size_t>(a)] = why;
    };
    auto fail_observed = [&] {  // the fixed effects are not identified with the groups taken off
        for (std::size_t g = 0; g < columns.size(); ++g)
            if (!rows[g].empty() && verdict[static_cast<std::size_t>(columns[g][0])] == Identified::Yes) fail(g, Identified::No);
        if (found == Identified::Yes) found = Identified::No;
        return found;
    };

    // The fixed effects' orthonormal columns: their rows times diag(scale) R^-1.
    Eigen::MatrixXd to_orthonormal;
    if (p > 0) {
        const DesignFactor factor = design_factor(fixed);
        if (factor.empty) return fail_observed();
        to_orthonormal = factor.scale.asDiagonal() *
                         factor.R.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(p, p));
        if (!to_orthonormal.allFinite()) return fail_observed();
    }
    Eigen::MatrixXd taken = Eigen::MatrixXd::Zero(p, p);
    for (std::size_t g = 0; g < columns.size(); ++g) {
        const std::vector<Eigen::Index>& cols = columns[g];
        const std::vector<Eigen::Index>& obs = rows[g];
        const auto k = static_cast<Eigen::Index>(cols.size()), n = static_cast<Eigen::Index>(obs.size());
        if (n < k) {
            fail(g, Identified::No);
            continue;
        }
        if (n * k > kMaxGroupEntries) {
            fail(g, Identified::TooLarge);
            continue;
        }
        Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, k);
        for (Eigen::Index r = 0; r < n; ++r)
            for (Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator it(X, obs[static_cast<std::size_t>(r)]); it; ++it)
                M(r, slot[static_cast<std::size_t>(it.col())]) = it.value();
        const Eigen::VectorXd norm = M.colwise().norm().transpose();
        if (!(norm.array() > 0).all() || !norm.allFinite()) {
            fail(g, Identified::No);
            continue;
        }
        M = M * norm.cwiseInverse().asDiagonal();
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(M);
        const Eigen::VectorXd sv = singular_values(qr.matrixQR().topRows(k).triangularView<Eigen::Upper>());
        if (!(sv[k - 1] * sv[k - 1] > kIdentified * double(k))) {
            fail(g, Identified::No);
            continue;
        }
        if (p > 0) {
            const Eigen::MatrixXd Qf = design_rows(fixed, obs) * to_orthonormal;
            const Eigen::MatrixXd A = (qr.householderQ().transpose() * Qf).topRows(k);
            taken += A.transpose() * A;
        }
    }
    if (p > 0) {
        const Eigen::MatrixXd rest = Eigen::MatrixXd::Identity(p, p) - taken;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(rest, Eigen::EigenvaluesOnly);
        if (eig.info() != Eigen::Success || !(eig.eigenvalues()[0] > kIdentified * double(p))) return fail_observed();
    }
    return found;
}

void LaplaceModel::orthogonalise_fixed(const std::vector<Eigen::Index>& fixed) {
    const auto p = static_cast<Eigen::Index>(fixed.size());
    if (p == 0 || p > kMaxOrthogonalised) return;
    DesignFactor factor = design_factor(fixed);
    Eigen::VectorXd sv = singular_values(factor.R);
    // Well conditioned already.
    if (factor.empty || !sv.allFinite() || !(sv[p - 1] * sv[p - 1] < kIllConditioned)) return;
    if (!(sv[p - 1] > kRank * sv[0])) {
        // Columns that the likelihood alone does not separate to the rounding of their QR
        // factorisation (a raw quintic in the calendar year) are separated by their proper
        // priors: the basis is that of the least-squares form of the posterior precision, the
        // columns with the priors' rows under them, which the priors keep of full rank. Only
        // flat priors on columns the likelihood does not separate leave it short of that.
        Eigen::VectorXd precisions(p);
        for (Eigen::Index a = 0; a < p; ++a) precisions[a] = fixed_precision_[static_cast<std::size_t>(fixed[static_cast<std::size_t>(a)])];
        factor = design_factor(fixed, &precisions);
        sv = singular_values(factor.R);
        if (!sv.allFinite() || !(sv[p - 1] > kRank * sv[0])) return;
    }
    const Eigen::VectorXd& s = factor.scale;
    const Eigen::MatrixXd& R = factor.R;
    T_ = s.asDiagonal() * R.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(p, p));
    if (!T_.allFinite()) return;
    // The change of variables is exact for the T held, whatever its rounding: |det T| is the
    // product of its diagonal, and each row's (row of M_f) T below is summed in double-double.
    log_det_T_ = T_.diagonal().cwiseAbs().array().log().sum();
    auto transform = [&](const SparseMatrix& M) {
        // [M_f T, the other columns]: the fixed part of each row becomes (row of M_f) T, each
        // entry a sum of products far larger than itself (columns that are nearly collinear, T's
        // entries far above 1), of which double precision would keep only their rounding: a raw
        // quintic in the calendar year then had log p(y | theta) off by 1e-4 at a noise precision
        // of e^4, and more as that grows.
        const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = M;
        std::vector<Eigen::Triplet<double>> t;
        Eigen::VectorXd f(p);
        for (Eigen::Index i = 0; i < rows.outerSize(); ++i) {
            f.setZero();
            bool any = false;
            for (Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator it(rows, i); it; ++it) {
                if (it.col() < p) {
                    f[it.col()] = it.value();
                    any = true;
                } else {
                    t.emplace_back(i, it.col(), it.value());
                }
            }
            if (!any) continue;
            for (Eigen::Index a = 0; a < p; ++a) {
                Wide g;
                for (Eigen::Index j = 0; j <= a; ++j) g += Wide::product(f[j], T_(j, a));  // T is upper triangular
                t.emplace_back(i, a, g.value());
            }
        }
        SparseMatrix out(M.rows(), M.cols());
        out.setFromTriplets(t.begin(), t.end());
        out.makeCompressed();
        return out;
    };
    H_ = transform(H_);
    Ht_ = H_.transpose();
    if (problem_.has_A()) Z_ = transform(problem_.Z);
    orthogonal_ = true;
}

Eigen::VectorXd LaplaceModel::to_original(const Eigen::VectorXd& x) const {
    Eigen::VectorXd out = x.head(nx_);
    if (orthogonal_) {
        const auto p = T_.rows();
        out.head(p) = T_ * x.head(p);
    }
    if (nf_ > 0) out += F_ * x.tail(nf_);
    return out;
}

Eigen::Index LaplaceModel::position(Eigen::Index i, Eigen::Index j) const {
    const int* begin = P_.innerIndexPtr() + P_.outerIndexPtr()[j];
    const int* end = P_.innerIndexPtr() + P_.outerIndexPtr()[j + 1];
    const int* it = std::lower_bound(begin, end, static_cast<int>(i));
    if (it == end || *it != i) throw InferenceError("the pattern of the posterior precision misses an entry of the prior");
    return it - P_.innerIndexPtr();
}

RowPairs LaplaceModel::row_pairs(const SparseMatrix& transposed) const {
    // Row i of the matrix is column i of its transpose.
    const int* row_start = transposed.outerIndexPtr();
    const int* column = transposed.innerIndexPtr();
    const double* entry = transposed.valuePtr();
    const Eigen::Index n = transposed.cols();
    RowPairs out;
    // The dense columns: met by at least a quarter of the rows, at most kMaxDense of them.
    std::vector<Eigen::Index> count(static_cast<std::size_t>(nw_), 0);
    for (Eigen::Index k = 0; k < transposed.nonZeros(); ++k) ++count[static_cast<std::size_t>(column[k])];
    std::vector<int> slot(static_cast<std::size_t>(nw_), -1);
    for (Eigen::Index c = 0; c < nw_ && out.dense < kMaxDense; ++c)
        if (count[static_cast<std::size_t>(c)] > 0 && 4 * count[static_cast<std::size_t>(c)] >= n) {
            slot[static_cast<std::size_t>(c)] = static_cast<int>(out.dense++);
            out.dense_column.push_back(static_cast<int>(c));
        }
    const Eigen::Index nd = out.dense;

    // Positions in P: in the long columns (those of fixed effects, which meet every observation)
    // from a table of their rows, elsewhere by bisection; -1 where (a, b) is not in the pattern.
    constexpr Eigen::Index kLongColumn = 64;
    std::vector<std::vector<int>> table(static_cast<std::size_t>(nw_));
    Eigen::Index budget = Eigen::Index(1) << 26;  // table entries
    for (Eigen::Index b = 0; b < nw_; ++b) {
        const int begin = P_.outerIndexPtr()[b], end = P_.outerIndexPtr()[b + 1];
        if (end - begin <= kLongColumn || budget < nw_) continue;
        budget -= nw_;
        std::vector<int>& rows_of = table[static_cast<std::size_t>(b)];
        rows_of.assign(static_cast<std::size_t>(nw_), -1);
        for (int k = begin; k < end; ++k) rows_of[static_cast<std::size_t>(P_.innerIndexPtr()[k])] = k;
    }
    auto find = [&](Eigen::Index a, Eigen::Index b) -> int {  // a >= b
        const std::vector<int>& rows_of = table[static_cast<std::size_t>(b)];
        if (!rows_of.empty()) return rows_of[static_cast<std::size_t>(a)];
        const int* begin = P_.innerIndexPtr() + P_.outerIndexPtr()[b];
        const int* end = P_.innerIndexPtr() + P_.outerIndexPtr()[b + 1];
        const int* it = std::lower_bound(begin, end, static_cast<int>(a));
        return it != end && *it == a ? static_cast<int>(it - P_.innerIndexPtr()) : -1;
    };
    for (Eigen::Index s = 0; s < nd; ++s)
        for (Eigen::Index t = 0; t <= s; ++t)
            out.dense_position.push_back(find(out.dense_column[static_cast<std::size_t>(s)], out.dense_column[static_cast<std::size_t>(t)]));
    out.diagonal_position.resize(static_cast<std::size_t>(nw_));
    out.cross_position.assign(static_cast<std::size_t>(nw_ * nd), -1);
    for (Eigen::Index a = 0; a < nw_; ++a) {
        out.diagonal_position[static_cast<std::size_t>(a)] = find(a, a);
        if (slot[static_cast<std::size_t>(a)] >= 0 || count[static_cast<std::size_t>(a)] == 0) continue;
        for (Eigen::Index s = 0; s < nd; ++s) {
            const Eigen::Index d = out.dense_column[static_cast<std::size_t>(s)];
            out.cross_position[static_cast<std::size_t>(a * nd + s)] = static_cast<int>(a > d ? find(a, d) : find(d, a));
        }
    }

    for (Eigen::Index a = 0; a < nw_; ++a)
        if (slot[static_cast<std::size_t>(a)] < 0 && count[static_cast<std::size_t>(a)] > 0) out.listed_columns.push_back(static_cast<int>(a));
    out.dense_values.assign(static_cast<std::size_t>(n * nd), 0.0);
    out.entry_start.resize(static_cast<std::size_t>(n) + 1);
    out.start.resize(static_cast<std::size_t>(n) + 1);
    out.entry_start[0] = out.start[0] = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Index entries = 0;
        for (int u = row_start[i]; u < row_start[i + 1]; ++u) entries += slot[static_cast<std::size_t>(column[u])] < 0;
        out.entry_start[static_cast<std::size_t>(i) + 1] = out.entry_start[static_cast<std::size_t>(i)] + entries;
        out.start[static_cast<std::size_t>(i) + 1] = out.start[static_cast<std::size_t>(i)] + entries * (entries - 1) / 2;
    }
    out.entry_column.resize(static_cast<std::size_t>(out.entry_start.back()));
    out.entry_value.resize(static_cast<std::size_t>(out.entry_start.back()));
    out.position.resize(static_cast<std::size_t>(out.start.back()));
    out.product.resize(static_cast<std::size_t>(out.start.back()));
    parallel_chunks(n, chunk_count(n, threads_, kObservationGrain), [&](int, Eigen::Index begin, Eigen::Index end) {
        for (Eigen::Index i = begin; i < end; ++i) {
            auto e = static_cast<std::size_t>(out.entry_start[static_cast<std::size_t>(i)]);
            auto q = static_cast<std::size_t>(out.start[static_cast<std::size_t>(i)]);
            for (int u = row_start[i]; u < row_start[i + 1]; ++u) {
                const int a = column[u];
                if (slot[static_cast<std::size_t>(a)] >= 0) {
                    out.dense_values[static_cast<std::size_t>(i * nd + slot[static_cast<std::size_t>(a)])] = entry[u];
                    continue;
                }
                out.entry_column[e] = a;
                out.entry_value[e] = entry[u];
                ++e;
                for (int w = row_start[i]; w < u; ++w) {  // column[w] < a: the columns are sorted
                    if (slot[static_cast<std::size_t>(column[w])] >= 0) continue;
                    out.position[q] = find(a, column[w]);
                    out.product[q] = entry[u] * entry[w];
                    ++q;
                }
            }
        }
    });
    check_positions(out, transposed.rows());
    return out;
}

void LaplaceModel::check_positions(const RowPairs& rows, Eigen::Index columns) const {
    // The passes over the observations and the variances index P's values and the selected
    // inverse with these tables unchecked. A pair that no row holds may have no position (-1:
    // its products are all 0 and it is skipped); every other one must lie in the pattern.
    const auto nnz = static_cast<int>(P_.nonZeros());
    auto inside = [&](int position) { return position >= 0 && position < nnz; };
    auto fail = [] { throw InferenceError("the pattern of the posterior precision misses a pair of an observation row"); };
    for (int column : rows.entry_column)
        if (column < 0 || column >= columns) fail();
    for (int column : rows.dense_column)
        if (column < 0 || column >= columns) fail();
    for (int position : rows.position)
        if (!inside(position)) fail();
    for (int a : rows.listed_columns)
        if (!inside(rows.diagonal_position[static_cast<std::size_t>(a)])) fail();
    for (int position : rows.dense_position)
        if (position != -1 && !inside(position)) fail();
    for (int position : rows.cross_position)
        if (position != -1 && !inside(position)) fail();
}

SparseMatrix LaplaceModel::lower_gram_pattern(const SparseMatrix& M, const SparseMatrix& transposed) const {
    // Column j of M'M has a nonzero in row a where some row of M holds both j and a: a walk
    // over the rows of M that meet column j, with a marker of the rows found so far.
    const Eigen::Index n = M.cols();
    std::vector<int> outer(static_cast<std::size_t>(n) + 1, 0), inner;
    std::vector<Eigen::Index> seen(static_cast<std::size_t>(n), -1);
    const int* row_start = transposed.outerIndexPtr();
    const int* column = transposed.innerIndexPtr();
    for (Eigen::Index j = 0; j < n; ++j) {
        const std::size_t first = inner.size();
        for (SparseMatrix::InnerIterator it(M, j); it; ++it) {
            const Eigen::Index i = it.row();
            for (int q = row_start[i + 1] - 1; q >= row_start[i] && column[q] >= j; --q) {
                const int a = column[q];
                if (seen[static_cast<std::size_t>(a)] == j) continue;
                seen[static_cast<std::size_t>(a)] = j;
                inner.push_back(a);
            }
        }
        std::sort(inner.begin() + static_cast<std::ptrdiff_t>(first), inner.end());
        outer[static_cast<std::size_t>(j) + 1] = static_cast<int>(inner.size());
    }
    std::vector<double> ones(inner.size(), 1.0);
    return Eigen::Map<const SparseMatrix>(n, n, static_cast<Eigen::Index>(inner.size()), outer.data(), inner.data(),
                                          ones.data());
}

Observation LaplaceModel::observation(Eigen::Index i, const Eigen::VectorXd& theta) const {
    const Observations& o = problem_.observations;
    const int f = family(i);
    Observation obs{problem_.families[static_cast<std::size_t>(f)].likelihood, o.y[i]};
    if (o.exposure.size()) obs.exposure = o.exposure[i];
    if (o.trials.size()) obs.trials = o.trials[i];
    if (obs.likelihood == Likelihood::Gaussian) {
        const int t = layout_.family_theta[static_cast<std::size_t>(f)];
        obs.precision = std::exp(theta[t]) * (o.scale.size() ? o.scale[i] : 1.0);
    }
    return obs;
}

void LaplaceModel::set_precisions(const Eigen::VectorXd& theta) {
    theta_ = theta;
    for (std::size_t b = 0; b < blocks_.size(); ++b) block_tau_[b] = std::exp(theta[layout_.block_theta[b]]);
    for (std::size_t f = 0; f < family_tau_.size(); ++f) {
        family_log_tau_[f] = layout_.family_theta[f] >= 0 ? theta[layout_.family_theta[f]] : 0.0;
        family_tau_[f] = std::exp(family_log_tau_[f]);
    }
}

int LaplaceModel::observation_threads() const { return chunk_count(m_, threads_, kObservationGrain); }

Eigen::VectorXd LaplaceModel::data_start(const Eigen::VectorXd& theta) const {
    // The responses on the scale of eta: y itself, log((y + 1/2) / E), log((y + 1/2) / (N - y + 1/2)).
    std::vector<double> z;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const auto s = static_cast<std::size_t>(i);
        if (!(obs_weight_[s] > 0)) continue;
        const double y = obs_y_[s];
        double v = y;
        if (obs_kind_[s] == Likelihood::Poisson) v = std::log((y + 0.5) / obs_n_[s]);
        else if (obs_kind_[s] == Likelihood::Binomial) v = std::log((y + 0.5) / (obs_n_[s] - y + 0.5));
        if (std::isfinite(v)) z.push_back(v);
    }
    Eigen::VectorXd out = theta;
    if (z.size() < 2) return out;
    const double count = double(z.size());
    double mean = 0.0, variance = 0.0;
    for (double v : z) mean += v / count;
    for (double v : z) variance += (v - mean) * (v - mean) / (count - 1);
    const double components = double(blocks_.size()) + double(std::count_if(layout_.family_theta.begin(),
                                                                            layout_.family_theta.end(),
                                                                            [](int t) { return t >= 0; }));
    if (!(variance > 0) || !std::isfinite(variance) || components == 0) return out;
    const double share = variance / components;
    auto set = [&](int j, double value) {
        if (j >= 0 && !layout_.all[static_cast<std::size_t>(j)].fixed && std::isfinite(value)) out[j] = value;
    };
    for (int j : layout_.family_theta) set(j, -std::log(share));
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        set(layout_.block_theta[b], std::log(typical_variance(problem_.blocks[b], blocks_[b]) / share));
    return out;
}

Eigen::VectorXd LaplaceModel::apply_prior(const Eigen::VectorXd& x) const {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(nw_);
    const auto p = static_cast<Eigen::Index>(fixed_precision_.size());
    const Eigen::Map<const Eigen::VectorXd> precision(fixed_precision_.data(), p);
    if (orthogonal_) out.head(p) = T_.transpose() * precision.cwiseProduct(T_ * x.head(p));
    else out.head(p) = precision.cwiseProduct(x.head(p));
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const BlockPrior& bp = blocks_[b];
        for (int r = 0; r < bp.replicates; ++r) {
            const Eigen::Index base = block_start_[b] + Eigen::Index(r) * bp.n;
            out.segment(base, bp.n) = block_tau_[b] * (bp.R * x.segment(base, bp.n));
        }
    }
    // The free coefficients: flat, or the raised diagonal where the likelihood does not identify them.
    for (Eigen::Index c = 0; c < nf_; ++c)
        out[nx_ + c] = block_tau_[static_cast<std::size_t>(free_block_[static_cast<std::size_t>(c)])] * free_prior_[c] * x[nx_ + c];
    return out;
}

double LaplaceModel::prior_quadratic(const Eigen::VectorXd& x) const {
    const auto p = static_cast<Eigen::Index>(fixed_precision_.size());
    const Eigen::Map<const Eigen::VectorXd> precision(fixed_precision_.data(), p);
    double sum = orthogonal_ ? (T_ * x.head(p)).cwiseAbs2().dot(precision) : x.head(p).cwiseAbs2().dot(precision);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const BlockPrior& bp = blocks_[b];
        double block = 0.0;
        for (int r = 0; r < bp.replicates; ++r) {
            const auto part = x.segment(block_start_[b] + Eigen::Index(r) * bp.n, bp.n);
            if (bp.null.cols() == 0) {
                block += part.dot(bp.R * part);
                continue;
            }
            // x' (R + jitter I) x = x0' (R + jitter I) x0 + jitter |V' x|^2 with x0 = x - V V' x,
            // and x0' R x0 = y' S y with S the unscaled structure and y = x0 times the roots of the
            // scale factors (see BlockPrior::structure).
            const Eigen::VectorXd along = bp.null.transpose() * part;
            const Eigen::VectorXd rest = part - bp.null * along;
            const Eigen::VectorXd y = bp.root_scale.size() > 0 ? Eigen::VectorXd(rest.cwiseProduct(bp.root_scale)) : rest;
            block += (bp.root.rows() > 0 ? (bp.root * y).squaredNorm() : y.dot(bp.structure * y)) +
                     bp.jitter * (rest.squaredNorm() + along.squaredNorm());
        }
        sum += block_tau_[b] * block;
    }
    for (Eigen::Index c = 0; c < nf_; ++c)
        sum += block_tau_[static_cast<std::size_t>(free_block_[static_cast<std::size_t>(c)])] * free_prior_[c] * x[nx_ + c] * x[nx_ + c];
    return sum;
}

double LaplaceModel::objective(const Eigen::VectorXd& x, Eigen::VectorXd* eta, NewtonSystem* system) const {
    const Stopwatch watch(timing_.line_search);
    const Eigen::VectorXd dx = x - prior_mean_;
    const double f = -0.5 * prior_quadratic(dx) + likelihood_terms(x, eta, system);
    return std::isnan(f) ? -std::numeric_limits<double>::infinity() : f;
}

template <int N>
double LaplaceModel::observation_rows(const Eigen::VectorXd& x, int chunk, Eigen::Index begin, Eigen::Index end,
                                      double* eta, double* values, double* rhs, double* curvature, double* response, bool* finite) const {
    const RowPairs& rows = h_pairs_;
    const Eigen::Index* entry_start = rows.entry_start.data();
    const int* entry_column = rows.entry_column.data();
    const double* entry_value = rows.entry_value.data();
    const Eigen::Index* pair_start = rows.start.data();
    const int* pair_position = rows.position.data();
    const double* pair_product = rows.product.data();
    const double* xv = x.data();
    // The dense columns' share of x, of the right-hand side and of P, in registers.
    double x_dense[N + 1] = {}, rhs_dense[N + 1] = {}, block[N * (N + 1) / 2 + 1] = {};
    for (int s = 0; s < N; ++s) x_dense[s] = xv[rows.dense_column[static_cast<std::size_t>(s)]];
    // Each listed column's share of the right-hand side, of its diagonal and of its pairs with
    // the dense columns, next to each other, so that an observation's entry meets one cache line.
    constexpr int kRecord = N + 2;
    std::vector<double>& record = column_records_[static_cast<std::size_t>(chunk)];
    record.assign(static_cast<std::size_t>(nw_ * kRecord), 0.0);
    double sum = 0.0;
    bool ok = true;
    for (Eigen::Index i = begin; i < end; ++i) {
        const auto s = static_cast<std::size_t>(i);
        const double* v = rows.dense_values.data() + i * N;
        double hx = 0.0;
        for (int t = 0; t < N; ++t) hx += v[t] * x_dense[t];
        for (Eigen::Index k = entry_start[i]; k < entry_start[i + 1]; ++k) hx += entry_value[k] * xv[entry_column[k]];
        const double e = obs_offset_[i] + hx;
        eta[i] = e;
        const double w = obs_weight_[s];
        if (w == 0) continue;
        const double y = obs_y_[s];
        double value, grad, curv;
        switch (obs_kind_[s]) {
        case Likelihood::Gaussian: {
            const auto f = static_cast<std::size_t>(family_[s]);
            const double tau = family_tau_[f] * obs_scale_[s];
            const double r = y - e;
            value = 0.5 * family_log_tau_[f] - 0.5 * tau * r * r;
            grad = tau * r;
            curv = tau;
            break;
        }
        case Likelihood::Poisson: {
            const double mu = obs_n_[s] * std::exp(e);
            value = y * e - mu;
            grad = y - mu;
            curv = mu;
            break;
        }
        case Likelihood::Binomial: {
            // y - n p as (y - n) + n q where p is near 1, and n p q: 1 - p would keep nothing of
            // q, the curvature of a count of n trials out of n at a large eta.
            const auto [p, q] = numeric::logistic_pair(e);
            const double n = obs_n_[s];
            value = y * e - n * numeric::log1p_exp(e);
            grad = p <= 0.5 ? y - n * p : (y - n) + n * q;
            curv = n * p * q;
            break;
        }
        default:
            value = grad = curv = std::numeric_limits<double>::quiet_NaN();
        }
        sum += w * value;
        grad *= w;
        curv *= w;
        curvature[i] = curv;
        ok = ok && std::isfinite(grad) && std::isfinite(curv);
        if (heavy_row_[s]) continue;  // a row of the bordered matrix of its own (see factorize)
        // The system at x: P gets curv h h', the right-hand side (grad + curv h'x) h.
        const double wi = grad + curv * hx;
        response[i] = wi;
        for (Eigen::Index k = entry_start[i]; k < entry_start[i + 1]; ++k) {
            double* r = record.data() + static_cast<std::ptrdiff_t>(entry_column[k]) * kRecord;
            const double h = entry_value[k], ch = curv * h;
            r[0] += h * wi;
            r[1] += ch * h;
            for (int t = 0; t < N; ++t) r[2 + t] += ch * v[t];
        }
        if (curv != 0)
            for (Eigen::Index p = pair_start[i]; p < pair_start[i + 1]; ++p) values[pair_position[p]] += curv * pair_product[p];
        int q = 0;
        for (int a = 0; a < N; ++a) {
            rhs_dense[a] += v[a] * wi;
            const double cv = curv * v[a];
            for (int b = 0; b <= a; ++b) block[q++] += cv * v[b];
        }
    }
    for (int q = 0; q < N * (N + 1) / 2; ++q) {
        const int position = rows.dense_position[static_cast<std::size_t>(q)];
        if (position >= 0) values[position] += block[q];  // -1: no row holds both columns, the sum is 0
    }
    for (int a = 0; a < N; ++a) rhs[rows.dense_column[static_cast<std::size_t>(a)]] += rhs_dense[a];
    for (int a : rows.listed_columns) {
        const double* r = record.data() + static_cast<std::ptrdiff_t>(a) * kRecord;
        rhs[a] += r[0];
        values[rows.diagonal_position[static_cast<std::size_t>(a)]] += r[1];
        for (int t = 0; t < N; ++t) {
            const int position = rows.cross_position[static_cast<std::size_t>(a) * N + static_cast<std::size_t>(t)];
            if (position >= 0) values[position] += r[2 + t];
        }
    }
    *finite = ok;
    return sum;
}

double LaplaceModel::likelihood_terms(const Eigen::VectorXd& x, Eigen::VectorXd* eta, NewtonSystem* system) const {
    eta->resize(m_);
    const Eigen::Index nnz = P_.nonZeros();
    // Each chunk of observations adds its part of the system into buffers of its own (the first
    // into `system` itself), summed after.
    const int chunks = chunk_count(m_, threads_, kObservationGrain);
    system->values.assign(static_cast<std::size_t>(nnz), 0.0);
    system->rhs.setZero(nw_);
    system->curvature.assign(static_cast<std::size_t>(m_), 0.0);
    system->response.assign(static_cast<std::size_t>(m_), 0.0);
    system_buffers_.resize(static_cast<std::size_t>(std::max(chunks - 1, 0)));
    column_records_.resize(static_cast<std::size_t>(chunks));
    std::vector<double> partial(static_cast<std::size_t>(chunks), 0.0);
    parallel_chunks(m_, chunks, [&](int chunk, Eigen::Index begin, Eigen::Index end) {
        double* values = system->values.data();
        double* rhs = system->rhs.data();
        if (chunk > 0) {
            NewtonSystem& own = system_buffers_[static_cast<std::size_t>(chunk - 1)];
            own.values.assign(static_cast<std::size_t>(nnz), 0.0);
            own.rhs.setZero(nw_);
            values = own.values.data();
            rhs = own.rhs.data();
        }
        bool finite = true;
        double sum = 0.0;
        [&]<int... N>(std::integer_sequence<int, N...>) {
            ((h_pairs_.dense == N ? (sum = observation_rows<N>(x, chunk, begin, end, eta->data(), values, rhs, system->curvature.data(), system->response.data(), &finite), 0) : 0),
             ...);
        }(std::make_integer_sequence<int, kMaxDense + 1>{});
        partial[static_cast<std::size_t>(chunk)] = finite ? sum : std::numeric_limits<double>::quiet_NaN();
    });
    for (const NewtonSystem& own : system_buffers_) {
        for (Eigen::Index k = 0; k < nnz; ++k) system->values[static_cast<std::size_t>(k)] += own.values[static_cast<std::size_t>(k)];
        system->rhs += own.rhs;
    }
    double f = constant_;
    for (double v : partial) f += v;
    return f;
}

template <class Value>
void LaplaceModel::add_priors(Value* v) const {
    constexpr bool wide = std::is_same_v<Value, Wide>;
    if (orthogonal_) {
        const auto p = T_.rows();
        const Eigen::Map<const Eigen::VectorXd> precision(fixed_precision_.data(), p);
        const Eigen::MatrixXd Qf = T_.transpose() * precision.asDiagonal() * T_;
        for (Eigen::Index a = 0; a < p; ++a)
            for (Eigen::Index b = 0; b <= a; ++b) v[fixed_pos_[static_cast<std::size_t>(a * p + b)]] += Qf(a, b);
    } else {
        for (std::size_t j = 0; j < problem_.fixed.size(); ++j) v[diag_pos_[j]] += fixed_precision_[j];
    }
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const std::vector<double>& vals = block_val_[b];
        const std::vector<Eigen::Index>& pos = block_pos_[b];
        const double tau = block_tau_[b];
        if constexpr (wide) {
            const std::vector<double>& factor = block_factor_[b];
            const std::vector<double>& unit = block_unit_[b];
            if (!factor.empty()) {
                for (std::size_t p = 0; p < pos.size(); ++p) {
                    const std::size_t k = p % factor.size();
                    v[pos[p]] += Wide::product(tau, factor[k]) * Wide(unit[k]);
                }
                continue;
            }
            for (std::size_t p = 0; p < pos.size(); ++p) v[pos[p]] += Wide::product(tau, vals[p % vals.size()]);
        } else {
            for (std::size_t p = 0; p < pos.size(); ++p) v[pos[p]] += tau * vals[p % vals.size()];
        }
    }
    for (Eigen::Index c = 0; c < nf_; ++c) {
        const double tau = block_tau_[static_cast<std::size_t>(free_block_[static_cast<std::size_t>(c)])];
        if constexpr (wide) v[diag_pos_[static_cast<std::size_t>(nx_ + c)]] += Wide::product(tau, free_prior_[c]);
        else v[diag_pos_[static_cast<std::size_t>(nx_ + c)]] += tau * free_prior_[c];
    }
    for (Eigen::Index j = 0; j < E_.cols(); ++j)
        v[diag_pos_[static_cast<std::size_t>(SparseMatrix::InnerIterator(E_, j).row())]] += pin_precision_[j];
}

void LaplaceModel::assemble(const NewtonSystem& system) {
    double* v = P_.valuePtr();
    std::copy(system.values.begin(), system.values.end(), v);
    // The pins: the node's precision under its block's prior on the range of R and the
    // likelihood's there, so that P holds the pinned direction as firmly as its neighbours at
    // every ratio of the precisions (a pin far weaker than the noise's precision leaves P all but
    // singular along the level that the flat intercept shares with a walk); any g > 0 is taken
    // off again exactly.
    for (Eigen::Index j = 0; j < E_.cols(); ++j) {
        const auto node = static_cast<std::size_t>(SparseMatrix::InnerIterator(E_, j).row());
        const auto b = static_cast<std::size_t>(pin_block_[static_cast<std::size_t>(j)]);
        pin_precision_[j] = block_tau_[b] * pin_scale_[j] + std::max(system.values[static_cast<std::size_t>(diag_pos_[node])], 0.0);
    }
    add_priors(v);
}

bool LaplaceModel::factorize(const NewtonSystem& system) {
    {
        const Stopwatch watch(timing_.assembly);
        assemble(system);
    }
    const Stopwatch watch(timing_.factorisation);
    // P is the posterior precision P0 with the pins g at the nodes E: P = P0 + E g E', regular
    // where P0 is singular along the null spaces of intrinsic blocks. The free directions F are
    // coefficients u of their own (x = x~ + F u, the rows F' x~ = 0 after the constraints C),
    // so that the large precisions of the blocks stay on x~ and u meets only the likelihood's.
    // The bordered matrix
    //
    //   [ P     E g   C' ]
    //   [ g E'  g     0  ]   in the variables w, the pins' m and the rows' l,
    //   [ C     0     0  ]
    //
    // has the Schur complement [[P0, C'], [C, 0]] once m is eliminated, whose inverse holds the
    // covariance of the Gaussian approximation on the constraint set: its solves give the
    // constrained Newton steps and its selected inverse the variances, with no term that is
    // dense in the latent field. Its determinant is |g| |C C'| |Z' P0 Z|, Z an orthonormal
    // basis of the constraint set's directions.
    double* values = B_.valuePtr();
    const double* p = P_.valuePtr();
    for (std::size_t q = 0; q < b_of_p_.size(); ++q) values[b_of_p_[q]] = p[q];
    for (Eigen::Index j = 0; j < pin_precision_.size(); ++j) {
        values[pin_entry_[static_cast<std::size_t>(2 * j)]] = pin_precision_[j];
        values[pin_entry_[static_cast<std::size_t>(2 * j + 1)]] = pin_precision_[j];
    }
    // The heavy observations (see kHeavyObservation) are rows [h_i', -1 / c_i] after the rows of
    // C, with c_i their curvature: eliminating one adds c_i h_i h_i' to P exactly, and the matrix
    // has the determinant of the one with them in P times prod(-1 / c_i).
    heavy_log_curvature_ = 0.0;
    for (std::size_t r = 0; r < heavy_.size(); ++r) {
        const double c = heavy_curvature(heavy_[r]);
        values[heavy_entry_[r]] = -1.0 / c;
        heavy_log_curvature_ += std::log(c);
    }
    // The pivots have the signs of the Schur complements they are (see set_bordered): positive
    // for w and the pins, negative for the rows. A wrong sign is a posterior precision that is not
    // positive definite where the model needs it, as a failed Cholesky factorisation would be.
    // A gaussian likelihood's curvature does not depend on x: every inner iteration of one
    // evaluation assembles the same matrix, whose factorisation is kept.
    const std::span<const double> now(B_.valuePtr(), static_cast<std::size_t>(B_.nonZeros()));
    if (factorised_ && extended_ >= force_extended_ &&
        std::equal(now.begin(), now.end(), factorised_values_.begin(), factorised_values_.end()))
        return true;
    factorised_ = false;
    // Where the conditioning of the bordered matrix exceeds what double precision resolves (its
    // pivots what cancellation leaves of terms so much larger that the log-determinant's rounding
    // passes what the search resolves, or a pivot of the wrong sign), it is assembled and
    // factorised again in double-double: a walk's entries exact, the cancellation of the
    // Schur complements along a long stretch without responses resolved to 2^-104 of the terms.
    extended_ = force_extended_;
    if (!extended_) {
        bool regular = ldlt_->factorize(B_);
        const Eigen::VectorXd d = ldlt_->pivots();
        for (Eigen::Index k = 0; regular && k < d.size(); ++k)
            regular = d[k] * pivot_sign_[static_cast<std::size_t>(k)] > 0;
        if (regular) factor_rounding_ = 0.5 * ldlt_->log_determinant_rounding();
        extended_ = !regular || !(factor_rounding_ <= allowed_rounding());
    }
    if (extended_) {
        if (!factorize_wide(system)) return false;
        factor_rounding_ = 0.5 * wide_->log_determinant_rounding();
    }
    factorised_values_.assign(now.begin(), now.end());
    factorised_ = true;
    return true;
}

void LaplaceModel::add_likelihood_wide(const std::vector<double>& curvature, Wide* v) const {
    // As observation_rows sums them, each product c h_a h_b exact.
    const RowPairs& rows = h_pairs_;
    const Eigen::Index nd = rows.dense;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const double c = curvature[static_cast<std::size_t>(i)];
        if (c == 0 || heavy_row_[static_cast<std::size_t>(i)]) continue;
        const double* dense = rows.dense_values.data() + i * nd;
        const auto first = rows.entry_start[static_cast<std::size_t>(i)], last = rows.entry_start[static_cast<std::size_t>(i) + 1];
        auto q = static_cast<std::size_t>(rows.start[static_cast<std::size_t>(i)]);
        for (Eigen::Index k = first; k < last; ++k) {
            const auto a = static_cast<std::size_t>(rows.entry_column[static_cast<std::size_t>(k)]);
            const Wide ch = Wide::product(c, rows.entry_value[static_cast<std::size_t>(k)]);
            v[rows.diagonal_position[a]] += ch * Wide(rows.entry_value[static_cast<std::size_t>(k)]);
            for (Eigen::Index l = first; l < k; ++l, ++q)  // the pairs (k, l), l < k, in row_pairs' order
                v[rows.position[q]] += ch * Wide(rows.entry_value[static_cast<std::size_t>(l)]);
            for (Eigen::Index t = 0; t < nd; ++t) {
                const int position = rows.cross_position[a * static_cast<std::size_t>(nd) + static_cast<std::size_t>(t)];
                if (dense[t] != 0 && position >= 0) v[position] += ch * Wide(dense[t]);
            }
        }
        for (Eigen::Index s = 0, q2 = 0; s < nd; ++s) {
            const Wide cd = Wide::product(c, dense[s]);
            for (Eigen::Index t = 0; t <= s; ++t, ++q2) {
                const int position = rows.dense_position[static_cast<std::size_t>(q2)];
                if (position >= 0) v[position] += cd * Wide(dense[t]);
            }
        }
    }
}

bool LaplaceModel::factorize_wide(const NewtonSystem& system) {
    wide_p_.assign(system.values.size(), Wide());
    add_likelihood_wide(system.curvature, wide_p_.data());
    add_priors(wide_p_.data());
    // The pins', the constraint rows' and the heavy rows' values are B_'s, exact in double.
    wide_values_.resize(static_cast<std::size_t>(B_.nonZeros()));
    for (std::size_t q = 0; q < wide_values_.size(); ++q) wide_values_[q] = B_.valuePtr()[q];
    for (std::size_t q = 0; q < b_of_p_.size(); ++q) wide_values_[static_cast<std::size_t>(b_of_p_[q])] = wide_p_[q];
    if (!wide_) wide_ = std::make_unique<WideLdlt>(B_);
    if (!wide_->factorize(wide_values_)) return false;
    for (Eigen::Index k = 0; k < wide_->size(); ++k)
        if (!(wide_->pivot(k) * pivot_sign_[static_cast<std::size_t>(k)] > 0)) return false;
    return true;
}

double LaplaceModel::resolved_rounding() const {
    // The search takes log p(y | theta)'s differences over steps of some 1e-3 in theta (the
    // internal scale of its gradient) to its gradient tolerance: an error below a tenth of
    // tolerance x step changes none of its decisions.
    constexpr double kSearchStep = 1e-3;
    return 0.1 * kSearchStep * problem_.options.optimiser_tolerance;
}

double LaplaceModel::log_likelihood_rounding() const { return factor_rounding_; }

double LaplaceModel::log_determinant_shift(const Eigen::VectorXd& d, const Eigen::VectorXd& eta) const {
    // log |P| moves along d by tr(P^-1 dP) = sum_i v_i c'_i a_i to first order, with a_i = h_i'd,
    // c'_i the derivative in eta of observation i's curvature c_i and v_i its predictor's
    // variance. Each v_i c_i lies in [0, 1] (P holds c_i h_i h_i'), and their sum, the trace of the
    // covariance times the likelihood's part of P, is at most the dimension nw. With s_i = c'_i / c_i
    // (1 for the poisson, 1 - 2p for the binomial, 0 for the gaussian) half the move is at most
    // 1/2 min(sum_i |s_i a_i|, nw max_i |s_i a_i|), |s_i| <= 1. Bounds of both from d alone come
    // first, a pass over nw values: sum_j |d_j| sum_i |h_ij|, and max_i |a_i| at most the dense
    // columns' sum_j |d_j| max_i |h_ij| plus the most listed entries of a row times the largest
    // such term of the others. Only where they do not settle it is the pass over the rows made.
    if (!non_gaussian_) return 0.0;
    double dense = 0.0, listed = 0.0;
    for (int j : h_pairs_.dense_column) dense += std::fabs(d[j]) * moving_largest_[j];
    for (int j : h_pairs_.listed_columns) listed = std::max(listed, std::fabs(d[j]) * moving_largest_[j]);
    const double by_columns = 0.5 * std::min(d.cwiseAbs().dot(moving_sums_),
                                             double(nw_) * (dense + double(moving_row_listed_) * listed));
    if (by_columns <= resolved_rounding()) return by_columns;

    const int chunks = chunk_count(m_, threads_, kObservationGrain);
    std::vector<double> sums(static_cast<std::size_t>(chunks), 0.0), largest(static_cast<std::size_t>(chunks), 0.0);
    const int* row_start = Ht_.outerIndexPtr();
    const int* column = Ht_.innerIndexPtr();
    const double* entry = Ht_.valuePtr();
    parallel_chunks(m_, chunks, [&](int chunk, Eigen::Index begin, Eigen::Index end) {
        double sum = 0.0, top = 0.0;
        for (Eigen::Index i = begin; i < end; ++i) {
            const auto s = static_cast<std::size_t>(i);
            if (!(obs_weight_[s] > 0) || obs_kind_[s] == Likelihood::Gaussian) continue;
            double along = 0.0;
            for (int q = row_start[i]; q < row_start[i + 1]; ++q) along += entry[q] * d[column[q]];
            const double slope = obs_kind_[s] == Likelihood::Poisson ? 1.0 : std::tanh(-0.5 * eta[i]);  // 1 - 2p
            const double term = std::fabs(slope * along);
            sum += term;
            top = std::max(top, term);
        }
        sums[static_cast<std::size_t>(chunk)] = sum;
        largest[static_cast<std::size_t>(chunk)] = top;
    });
    double sum = 0.0, top = 0.0;
    for (int c = 0; c < chunks; ++c) {
        sum += sums[static_cast<std::size_t>(c)];
        top = std::max(top, largest[static_cast<std::size_t>(c)]);
    }
    return 0.5 * std::min(sum, double(nw_) * top);
}

double LaplaceModel::newton_decrement(const Eigen::VectorXd& d) const {
    // d' P d less the pins' g (e'd)^2, plus each heavy row's c (h'd)^2.
    double decrement = 0.0;
    if (extended_) {
        Wide sum;
        for (Eigen::Index j = 0; j < nw_; ++j)
            for (Eigen::Index q = P_.outerIndexPtr()[j]; q < P_.outerIndexPtr()[j + 1]; ++q) {
                const Eigen::Index i = P_.innerIndexPtr()[q];
                const Wide term = wide_p_[static_cast<std::size_t>(q)] * Wide::product(d[i], d[j]);
                sum += i == j ? term : term + term;
            }
        for (Eigen::Index j = 0; j < E_.cols(); ++j) {
            const double along = d[SparseMatrix::InnerIterator(E_, j).row()];
            sum -= Wide::product(pin_precision_[j], along) * Wide(along);
        }
        decrement = sum.value();
    } else {
        decrement = d.dot(P_.selfadjointView<Eigen::Lower>() * d);
        if (E_.cols() > 0) decrement -= (E_.transpose() * d).cwiseAbs2().dot(pin_precision_);
    }
    for (Eigen::Index i : heavy_) decrement += heavy_curvature(i) * std::pow(Ht_.col(i).dot(d), 2);
    return decrement;
}

Eigen::VectorXd LaplaceModel::constrained_solve(const Eigen::VectorXd& rhs, const Eigen::VectorXd& values,
                                                bool responses, const std::vector<Wide>* wide_rhs) const {
    const Eigen::Index pins = E_.cols();
    Eigen::VectorXd b = Eigen::VectorXd::Zero(order_.size());
    for (Eigen::Index i = 0; i < nw_; ++i) b[order_[i]] = rhs[i];
    for (Eigen::Index a = 0; a < C_.rows(); ++a) b[order_[nw_ + pins + a]] = values[a];
    if (responses)  // h_i' w - lambda_i / c_i = y_i - offset_i: c_i h_i (y_i - offset_i) on the right
        for (std::size_t r = 0; r < heavy_.size(); ++r) {
            const Eigen::Index i = heavy_[r];
            b[order_[nw_ + pins + C_.rows() + static_cast<Eigen::Index>(r)]] = obs_y_[static_cast<std::size_t>(i)] - obs_offset_[i];
        }
    Eigen::VectorXd z;
    if (extended_ && wide_rhs) {
        std::vector<Wide> wide_b(b.begin(), b.end());
        for (Eigen::Index i = 0; i < nw_; ++i) wide_b[static_cast<std::size_t>(order_[i])] = (*wide_rhs)[static_cast<std::size_t>(i)];
        z = wide_->solve(wide_b);
    } else {
        z = extended_ ? wide_->solve(b) : ldlt_->solve(b);
    }
    Eigen::VectorXd out(nw_);
    for (Eigen::Index i = 0; i < nw_; ++i) out[i] = z[order_[i]];
    return out;
}

Eigen::VectorXd LaplaceModel::newton_target(const NewtonSystem& system) const {
    const Eigen::VectorXd prior = apply_prior(prior_mean_);
    if (!extended_) return constrained_solve(prior + system.rhs, e_, true);
    // H' (g + c H x) as observation_rows sums it, each product exact.
    std::vector<Wide> rhs(prior.begin(), prior.end());
    const RowPairs& rows = h_pairs_;
    const Eigen::Index nd = rows.dense;
    for (Eigen::Index i = 0; i < m_; ++i) {
        const double w = system.response[static_cast<std::size_t>(i)];
        if (w == 0) continue;
        for (Eigen::Index k = rows.entry_start[static_cast<std::size_t>(i)]; k < rows.entry_start[static_cast<std::size_t>(i) + 1]; ++k)
            rhs[static_cast<std::size_t>(rows.entry_column[static_cast<std::size_t>(k)])] +=
                Wide::product(rows.entry_value[static_cast<std::size_t>(k)], w);
        for (Eigen::Index s = 0; s < nd; ++s)
            rhs[static_cast<std::size_t>(rows.dense_column[static_cast<std::size_t>(s)])] +=
                Wide::product(rows.dense_values[static_cast<std::size_t>(i * nd + s)], w);
    }
    return constrained_solve(prior + system.rhs, e_, true, &rhs);
}

void LaplaceModel::constrain(Eigen::VectorXd& x) const {
    if (C_.rows() == 0) return;
    x += constrained_solve(Eigen::VectorXd::Zero(nw_), e_ - C_ * x);
}

Eigen::VectorXd LaplaceModel::covariance_times(const Eigen::VectorXd& v) const {
    return constrained_solve(v, Eigen::VectorXd::Zero(C_.rows()));
}

Eigen::VectorXd LaplaceModel::predicted_start(const Eigen::VectorXd& theta) const {
    // The mode moves with the precision tau_b = exp(theta_b) of a block by
    // dx / dtheta_b = P^-1 d(grad f) / dtheta_b = -P^-1 tau_b R_b x_b (on the constraint set),
    // with P factorised at the previous mode. Past a change of 1 the first order is no guide.
    Eigen::VectorXd x = x_;
    if (!at_mode_) return x;
    Eigen::VectorXd v = Eigen::VectorXd::Zero(nw_);
    bool moved = false;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const int j = layout_.block_theta[b];
        const double change = theta[j] - theta_[j];
        if (change == 0) continue;
        if (!(std::fabs(change) <= 1.0)) return x;
        moved = true;
        const BlockPrior& bp = blocks_[b];
        for (int r = 0; r < bp.replicates; ++r) {
            const Eigen::Index base = block_start_[b] + Eigen::Index(r) * bp.n;
            v.segment(base, bp.n) = -change * block_tau_[b] * (bp.R * x_.segment(base, bp.n));
        }
        for (Eigen::Index c = 0; c < nf_; ++c)
            if (free_block_[static_cast<std::size_t>(c)] == static_cast<int>(b))
                v[nx_ + c] = -change * block_tau_[b] * free_prior_[c] * x_[nx_ + c];
    }
    if (!moved) return x;
    const Eigen::VectorXd dx = covariance_times(v);
    if (dx.allFinite()) x += dx;
    return x;
}

double LaplaceModel::evaluate(const Eigen::VectorXd& theta) {
    Eigen::VectorXd x = predicted_start(theta);
    at_mode_ = false;
    force_extended_ = false;
    stop_rounding_ = 0;
    set_precisions(theta);
    Eigen::VectorXd& eta = eta_work_;
    NewtonSystem& system = system_;
    double f = objective(x, &eta, &system);
    if (!std::isfinite(f) && x != x_) {  // the prediction went too far: the previous mode instead
        x = x_;
        f = objective(x, &eta, &system);
    }
    bool feasible = have_start_;  // the previous mode (and the prediction) satisfy the constraints
    bool converged = false;
    double last_decrement = std::numeric_limits<double>::infinity();
    int it = 0;
    for (; it < kMaxNewton && !converged; ++it) {
        if (!std::isfinite(f) || !factorize(system)) return kNaN;
        if (!feasible) {
            // Start from a point on the constraint set, so that every step of the line search
            // stays on it.
            constrain(x);
            f = objective(x, &eta, &system);
            feasible = std::isfinite(f);
            if (feasible && !factorize(system)) return kNaN;
        }
        const Eigen::VectorXd target = newton_target(system);  // the maximum under P0 (see factorize)
        const Eigen::VectorXd d = target - x;
        // The Newton decrement d' P0 d: twice the gain the quadratic model predicts, in units of
        // the log density whatever the scale of the coordinates.
        const double decrement = newton_decrement(d);
        if (!std::isfinite(decrement)) return kNaN;
        if (std::isfinite(f) && decrement <= kDecrementTolerance) {
            const double shift = log_determinant_shift(d, eta);
            if (shift <= allowed_rounding()) {
                if (shift > resolved_rounding()) stop_rounding_ = std::max(stop_rounding_, shift);
                converged = true;
                break;
            }
        }
        const double rounding = 1e-12 * (1.0 + std::fabs(f));
        double alpha = 1.0;
        double f_try = objective(target, &eta_try_, &system_try_);
        // Where the solve's own rounding keeps the decrement from falling (see below), the
        // iterations go on from the same point in double-double, whose solves take it on to
        // kDecrementTolerance: a stop at the rounding of double precision leaves the objective
        // as far from the mode as that rounding puts it, so that a warm start and a fresh one
        // differ by more than the search resolves. Only the rounding of double-double stops them.
        const auto stop_at_rounding = [&] {
            // Within an allowance, double precision's rounding is as far as the search needs.
            if (extended_ || (allowance_ > resolved_rounding() && 0.5 * decrement <= allowance_)) {
                stop_rounding_ = std::max(stop_rounding_, 0.5 * decrement);
                return true;
            }
            force_extended_ = true;
            return false;
        };
        if (feasible && 0.5 * decrement <= rounding) {
            // Too close to the mode for the objective to show the gain: the quadratic model
            // holds, so the full step is taken, until the decrement stops falling (the rounding
            // of the solve itself, on ill-conditioned problems; see kDecrementFloor). Solved
            // again in double-double, the decrement is judged afresh.
            if (decrement <= kDecrementFloor && decrement >= last_decrement) {
                if (stop_at_rounding()) {
                    converged = true;
                    break;
                }
                if (force_extended_ && !extended_) {  // the same point, solved again
                    last_decrement = std::numeric_limits<double>::infinity();
                    continue;
                }
            }
        } else if (feasible && decrement <= kDecrementFloor && !(f_try >= f - rounding)) {
            // The full step loses what the objective can show although the quadratic model
            // promises next to nothing: the step is the solve's own rounding (on ill-conditioned
            // problems its error exceeds the objective's), and x is as close to the mode as the
            // objective tells.
            if (stop_at_rounding()) {
                converged = true;
                break;
            }
            if (force_extended_ && !extended_) {
                last_decrement = std::numeric_limits<double>::infinity();
                continue;
            }
        } else if (feasible) {
            // Damped step: halve until the objective is no worse than at x (within its rounding).
            for (int halvings = 0; halvings < 60 && !(f_try >= f - rounding); ++halvings) {
                alpha *= 0.5;
                f_try = objective(x + alpha * d, &eta_try_, &system_try_);
            }
            if (std::isfinite(f_try) && !(f_try >= f - rounding)) return kNaN;  // no ascent: the solve failed
        }
        if (!std::isfinite(f_try)) return kNaN;
        last_decrement = decrement;
        x += alpha * d;
        eta.swap(eta_try_);
        std::swap(system, system_try_);
        f = f_try;
        feasible = true;
    }
    if (!converged) return kNaN;
    newton_iterations_ = it;
    x_ = x;
    x_original_ = to_original(x);
    eta_.swap(eta_work_);
    have_start_ = true;
    at_mode_ = true;

    // log p(y | theta) = log pi(x | theta) + log p(y | x, theta) - log pi_G(x | y, theta) at the
    // mode, every density taken on the constraint set: log |Z' P0 Z| is that of the bordered
    // matrix less log |g| and log |C C'| (see factorize; the rows F' are orthonormal and
    // orthogonal to those of the constraints, so that |C C'| stays theirs).
    double value = f + 0.5 * double(nx_ - k_) * numeric::kLog2Pi -
                   0.5 * (extended_ ? wide_->log_abs_determinant() : ldlt_->log_abs_determinant()) + 0.5 * logdet_cc_ -
                   0.5 * heavy_log_curvature_;
    if (E_.cols() > 0) value += 0.5 * pin_precision_.array().log().sum();
    for (double precision : fixed_precision_)  // a flat prior is the density 1: no term
        if (precision > 0) value += 0.5 * std::log(precision) - 0.5 * numeric::kLog2Pi;
    value += log_det_T_;  // the densities above are of the orthogonalised fixed effects
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const BlockPrior& bp = blocks_[b];
        value += bp.power * std::log(block_tau_[b]) + bp.constant + 0.5 * block_tau_[b] * bp.e_quad;
    }
    return value;
}

void LaplaceModel::compute_variances() {
    const Stopwatch watch(timing_.selected_inverse);
    // The selected inverse of the bordered matrix holds the covariance of w on the constraint set
    // (see factorize) on the pattern of P, which covers every pair of an observation's row.
    if (extended_) {
        wide_->compute_selected_inverse();
        selected_variances<Wide>();
    } else {
        ldlt_->compute_selected_inverse();
        selected_variances<double>();
    }
}

namespace {

// a b sigma: in double-double with a b exact, so that the sums of covariances below keep what
// cancellation leaves of them (a variance of 1 at a node beside a stretch whose covariances
// are 1e17).
double weighted(double a, double b, double sigma) { return a * b * sigma; }
Wide weighted(double a, double b, const Wide& sigma) { return Wide::product(a, b) * sigma; }
double rounded(double v) { return v; }
double rounded(const Wide& v) { return v.value(); }

}  // namespace

template <class Value>
void LaplaceModel::selected_variances() {
    auto inverse_at = [&](Eigen::Index at) -> Value {
        if constexpr (std::is_same_v<Value, Wide>) return wide_->inverse_at(at);
        else return ldlt_->inverse_at(at);
    };
    auto where = [&](Eigen::Index i, Eigen::Index j) {
        const Eigen::Index at =
            extended_ ? wide_->inverse_position(order_[i], order_[j]) : ldlt_->inverse_position(order_[i], order_[j]);
        if (at < 0) throw InferenceError("the selected inverse misses an entry of the posterior precision");
        return at;
    };
    if (inverse_pos_.empty() || inverse_pos_extended_ != extended_) {
        inverse_pos_extended_ = extended_;
        inverse_pos_.resize(static_cast<std::size_t>(P_.nonZeros()));
        for (Eigen::Index j = 0; j < nw_; ++j)
            for (Eigen::Index p = P_.outerIndexPtr()[j]; p < P_.outerIndexPtr()[j + 1]; ++p)
                inverse_pos_[static_cast<std::size_t>(p)] = where(P_.innerIndexPtr()[p], j);
    }
    auto sigma_at = [&](Eigen::Index i, Eigen::Index j) { return inverse_at(where(i, j)); };
    var_x_.resize(nx_);
    const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = F_;
    for (Eigen::Index i = 0; i < nx_; ++i) {
        Value v = sigma_at(i, i);
        if (nf_ > 0) {  // x = x~ + F u
            for (Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator a(rows, i); a; ++a) {
                v += weighted(2.0, a.value(), sigma_at(i, nx_ + a.col()));
                for (Eigen::SparseMatrix<double, Eigen::RowMajor>::InnerIterator b(rows, i); b; ++b)
                    v += weighted(a.value(), b.value(), sigma_at(nx_ + a.col(), nx_ + b.col()));
            }
        }
        var_x_[i] = rounded(v);
    }
    auto rows_variance = [&](const RowPairs& pairs) -> Eigen::VectorXd {
        const Eigen::Index n = static_cast<Eigen::Index>(pairs.start.size()) - 1;
        Eigen::VectorXd var(n);
        const Eigen::Index nd = pairs.dense;
        auto sigma = [&](int position) { return inverse_at(inverse_pos_[static_cast<std::size_t>(position)]); };
        std::vector<Value> dense(static_cast<std::size_t>(nd * nd));  // the covariance of the dense columns
        for (Eigen::Index a = 0, q = 0; a < nd; ++a)
            for (Eigen::Index b = 0; b <= a; ++b, ++q) {
                // A pair without a position is held by no row: its covariance is never used.
                const int position = pairs.dense_position[static_cast<std::size_t>(q)];
                dense[static_cast<std::size_t>(a * nd + b)] = dense[static_cast<std::size_t>(b * nd + a)] =
                    position >= 0 ? sigma(position) : Value(0.0);
            }
        for (Eigen::Index i = 0; i < n; ++i) {
            Value s = 0.0;
            const double* v = pairs.dense_values.data() + i * nd;
            const auto first = pairs.entry_start[static_cast<std::size_t>(i)], last = pairs.entry_start[static_cast<std::size_t>(i) + 1];
            auto p = static_cast<std::size_t>(pairs.start[static_cast<std::size_t>(i)]);
            for (Eigen::Index k = first; k < last; ++k) {
                const auto a = static_cast<std::size_t>(pairs.entry_column[static_cast<std::size_t>(k)]);
                const double h = pairs.entry_value[static_cast<std::size_t>(k)];
                s += weighted(h, h, sigma(pairs.diagonal_position[a]));
                for (Eigen::Index t = 0; t < nd; ++t) {
                    const int position = pairs.cross_position[a * static_cast<std::size_t>(nd) + static_cast<std::size_t>(t)];
                    if (v[t] != 0 && position >= 0) s += weighted(2 * h, v[t], sigma(position));
                }
                for (Eigen::Index l = first; l < k; ++l, ++p)  // the pairs (k, l), l < k, in row_pairs' order
                    s += weighted(2.0, h * pairs.entry_value[static_cast<std::size_t>(l)], sigma(pairs.position[p]));
            }
            for (Eigen::Index a = 0; a < nd; ++a)
                for (Eigen::Index b = 0; b < nd; ++b) s += weighted(v[a], v[b], dense[static_cast<std::size_t>(a * nd + b)]);
            var[i] = rounded(s);
        }
        return var.cwiseMax(0.0);
    };
    var_obs_ = rows_variance(h_pairs_);
    // A heavy observation's predictor: h' Sigma h from the covariances is what cancellation leaves
    // of them (a variance of 1e-8 beside covariances of 1 or of 1e8), however exact they are. Its
    // row of the bordered matrix gives it without that: with D = 1 / c the row's diagonal -D and
    // t the inverse's diagonal there, t = -1 / (D + V0) and h' Sigma h = D + D^2 t, V0 the
    // predictor's variance without the observation. That sum cancels only where the rest holds
    // the predictor far more firmly than the observation (V0 << D): each form's rounding is its
    // unit times the sum of its terms' sizes over the result, and the smaller one is taken.
    const Eigen::Index first_heavy = nw_ + E_.cols() + C_.rows();
    for (std::size_t r = 0; r < heavy_.size(); ++r) {
        const Eigen::Index row = first_heavy + static_cast<Eigen::Index>(r);
        const double D = -B_.valuePtr()[heavy_entry_[r]];  // 1 / c as the factorisation took it
        const Value t = inverse_at(where(row, row));
        const Value border = Value(D) + weighted(D, D, t);
        const double border_size = D + std::fabs(D * D * rounded(t));
        Value sum = 0.0;
        double sum_size = 0.0;
        for (SparseMatrix::InnerIterator a(Ht_, heavy_[r]); a; ++a)
            for (SparseMatrix::InnerIterator b(Ht_, heavy_[r]); b && b.row() <= a.row(); ++b) {
                const Value term = weighted(b.row() < a.row() ? 2 * a.value() : a.value(), b.value(), sigma_at(a.row(), b.row()));
                sum += term;
                sum_size += std::fabs(rounded(term));
            }
        const double by_border = rounded(border), by_sum = rounded(sum);
        var_obs_[heavy_[r]] =
            std::max(border_size * std::fabs(by_sum) <= sum_size * std::fabs(by_border) ? by_border : by_sum, 0.0);
    }
    var_eta_ = problem_.has_A() ? rows_variance(z_pairs_) : var_obs_;
    if (orthogonal_) {  // the fixed effects' covariance, carried back to their own coordinates
        const auto p = T_.rows();
        Eigen::MatrixXd S(p, p);
        for (Eigen::Index a = 0; a < p; ++a)
            for (Eigen::Index b = 0; b <= a; ++b) {
                const Eigen::Index at = inverse_pos_[static_cast<std::size_t>(fixed_pos_[static_cast<std::size_t>(a * p + b)])];
                S(a, b) = S(b, a) = rounded(inverse_at(at));
            }
        var_x_.head(p) = (T_ * S * T_.transpose()).diagonal();
    }
    var_x_ = var_x_.cwiseMax(0.0);
    for (Eigen::Index i : fixed_nodes_) var_x_[i] = 0.0;
}

Eigen::VectorXd LaplaceModel::eta_mean() const {
    const Eigen::VectorXd offset = problem_.offset.size() ? problem_.offset : Eigen::VectorXd::Zero(problem_.Z.rows());
    return offset + problem_.Z * x_original_;
}

}  // namespace velmor::inference
