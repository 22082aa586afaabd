// The Laplace approximation of a latent Gaussian model for given hyperparameters: the
// conditional mode of the latent field (constrained Newton iterations on a fixed sparsity
// pattern), the Gaussian approximation there, and log p(y | theta).
#pragma once

#include "cholesky.hpp"
#include "likelihood.hpp"
#include "structure.hpp"
#include "wide.hpp"
#include "velmor/core/inference/model.hpp"

#include <Eigen/Dense>

#include <chrono>
#include <memory>
#include <vector>

namespace velmor::inference {

// Where each hyperparameter lives; theta holds all of them in Problem order.
struct HyperLayout {
    std::vector<Hyperparameter> all;
    std::vector<int> family_theta;  // per family: index into theta, or -1
    std::vector<int> block_theta;   // per block
    static HyperLayout of(const Problem& problem);
};

double log_prior(const Prior& prior, double theta);

// Adds the wall time of its scope to a counter.
class Stopwatch {
public:
    explicit Stopwatch(double& seconds) : seconds_(seconds), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() { seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

private:
    double& seconds_;
    std::chrono::steady_clock::time_point start_;
};

// The rows of a sparse matrix (H or Z) laid out for the sums over observations of the posterior
// precision and of the variances. The dense columns (met by a quarter of the rows or more, as
// the fixed effects' are) are kept as a small dense row per observation; each row's other
// entries as a list, with the pairs (a, b), a > b, of those entries, their product and the
// position of (a, b) in the lower pattern of the posterior precision. The positions of the
// pairs of an entry with itself and with a dense column come from tables by column.
struct RowPairs {
    std::vector<Eigen::Index> entry_start;  // rows + 1
    std::vector<int> entry_column;
    std::vector<double> entry_value;
    std::vector<Eigen::Index> start;  // rows + 1: the pairs of the listed entries
    std::vector<int> position;
    std::vector<double> product;
    Eigen::Index dense = 0;            // number of dense columns
    std::vector<int> dense_column;
    std::vector<double> dense_values;  // rows x dense, row after row (0 where a row has no entry)
    std::vector<int> dense_position;   // of their pairs (s, t), t <= s, s after s; -1 where no row has both
    std::vector<int> diagonal_position;  // of (a, a), by column
    std::vector<int> cross_position;     // of (a, dense column s) at a * dense + s; -1 where no row has both
    std::vector<int> listed_columns;     // the columns with listed entries
};

class LaplaceModel {
public:
    explicit LaplaceModel(const Problem& problem);

    const HyperLayout& layout() const { return layout_; }
    // What the fit should report about the model as set up, e.g. flat priors that had to be
    // made proper.
    const std::vector<std::string>& warnings() const { return warnings_; }
    Eigen::Index latent_size() const { return nx_; }
    Eigen::Index observations() const { return m_; }

    // A second starting point of the hyperparameter search, taken from the data: the variance
    // of the responses on the scale of the linear predictor, shared equally among the model's
    // variance components (the noise of each gaussian likelihood and every random block), and
    // each free precision set so that its component has that share (a block's share in units
    // of its typical_variance). Fixed hyperparameters keep their values in `theta`; so does
    // everything when the responses have no spread.
    Eigen::VectorXd data_start(const Eigen::VectorXd& theta) const;

    // log p(y | theta) by the Laplace approximation, or NaN when the inner iterations fail.
    // The mode found becomes the starting point of the next call.
    double evaluate(const Eigen::VectorXd& theta);

    // The state of the last successful evaluate().
    const Eigen::VectorXd& mode() const { return x_original_; }
    const Eigen::VectorXd& observed_predictor() const { return eta_; }  // observed offset + H x at the mode
    int newton_iterations() const { return newton_iterations_; }
    // Whether the last successful evaluate() ended in the double-double factorisation (see factorize).
    bool double_double() const { return extended_; }
    // The threads of the passes over the observations (0 or less: one per core), and how many
    // of them such a pass uses on this model.
    void set_threads(int threads) { threads_ = threads; }
    int observation_threads() const;
    // The expected size of the rounding of the last successful evaluate()'s log p(y | theta):
    // that of the log-determinant of the posterior precision (see
    // PatternLdlt::log_determinant_rounding), which dominates where it is ill-conditioned; in
    // double-double where the evaluation took that (see factorize).
    double log_likelihood_rounding() const;
    // The rounding of log p(y | theta) that the hyperparameter search resolves: past it,
    // factorize takes double-double.
    double resolved_rounding() const;
    // A larger rounding of log p(y | theta) that the evaluations to come may have: where the
    // search stands far from a mode, the differences it takes resolve far less than at one (0:
    // resolved_rounding()). factorize takes double-double only past it, and the inner iterations
    // stop where double precision's rounding keeps them from going on once their decrement is
    // within it.
    void set_rounding_allowance(double allowance) { allowance_ = allowance; }
    // The expected size of the rounding of the last successful evaluate()'s log p(y | theta):
    // log_likelihood_rounding(), and where the inner iterations stopped short of their decrement
    // tolerance (within an allowance) what that leaves.
    double evaluation_rounding() const { return std::max(log_likelihood_rounding(), stop_rounding_); }
    // Where the time of the evaluations and compute_variances() went so far.
    const Timing& timing() const { return timing_; }

    // Marginal variances of the latent field, of the observed predictor (H x) and of eta (Z x),
    // under the Gaussian approximation of the last evaluate(), constraints included.
    void compute_variances();
    const Eigen::VectorXd& latent_variance() const { return var_x_; }
    const Eigen::VectorXd& observed_predictor_variance() const { return var_obs_; }
    Eigen::VectorXd eta_mean() const;
    const Eigen::VectorXd& eta_variance() const { return var_eta_; }

    // Observation i under theta; `missing` when its response is NaN.
    Observation observation(Eigen::Index i, const Eigen::VectorXd& theta) const;
    bool missing(Eigen::Index i) const { return missing_[static_cast<std::size_t>(i)]; }
    double weight(Eigen::Index i) const { return weight_[static_cast<std::size_t>(i)]; }
    int family(Eigen::Index i) const { return family_[static_cast<std::size_t>(i)]; }
    // The offset of eta*: A times the offsets of eta plus the observation offsets (else those of eta).
    const Eigen::VectorXd& observed_offset() const { return obs_offset_; }

private:
    void set_precisions(const Eigen::VectorXd& theta);
    // Whether observation i carries information: a response, a positive weight and, for the
    // binomial, at least one trial.
    bool informative(Eigen::Index i) const;
    // The triangular factor R of these fixed effects' columns of H over the informative
    // observations, each column scaled to unit norm there (scale: 1 / its norm): the columns times
    // diag(scale) are Q R with Q orthonormal. Householder QR of blocks of rows stacked under the
    // factor so far, so that no matrix of observations x columns is formed and the conditioning
    // of the columns is not squared. `empty` when a column is 0 over those observations. With
    // `precisions` (one per column), the rows sqrt(precision) e_j' of their Gaussian priors are
    // stacked under the observations' (scaled alike): the factor of the least-squares form of
    // the posterior precision X'X + diag(precisions).
    struct DesignFactor {
        Eigen::MatrixXd R;
        Eigen::VectorXd scale;
        bool empty = false;
    };
    DesignFactor design_factor(const std::vector<Eigen::Index>& columns, const Eigen::VectorXd* precisions = nullptr) const;
    // The rows of these fixed effects' columns of H (in order), for the observations `rows`.
    Eigen::MatrixXd design_rows(const std::vector<Eigen::Index>& columns, const std::vector<Eigen::Index>& rows) const;
    // Nearly collinear fixed effects: x_f = T x'_f with the columns H_f T orthonormal over the
    // informative observations. The latent field is held in those coordinates internally.
    void orthogonalise_fixed(const std::vector<Eigen::Index>& fixed);
    Eigen::VectorXd to_original(const Eigen::VectorXd& x) const;
    // The likelihood's part of the Newton system at a point x: H' diag(c) H as values on P's
    // pattern and the right-hand side H' (g + c H x), with g and c each observation's weighted
    // gradient and curvature (-second derivative) of its log-likelihood in eta.
    struct NewtonSystem {
        std::vector<double> values;
        Eigen::VectorXd rhs;
        std::vector<double> curvature;  // c of each observation (0 without a response)
        std::vector<double> response;   // g + c h'x of each observation that P holds (0 for the others)
    };
    // log prior (quadratic) + log likelihood at x, with eta and the Newton system there, in one
    // pass over the observations.
    double objective(const Eigen::VectorXd& x, Eigen::VectorXd* eta, NewtonSystem* system) const;
    double likelihood_terms(const Eigen::VectorXd& x, Eigen::VectorXd* eta, NewtonSystem* system) const;
    // The pass over observations [begin, end) for N dense columns: their log-likelihood, and
    // their part of eta and of the system in `values` and `rhs`.
    template <int N>
    double observation_rows(const Eigen::VectorXd& x, int chunk, Eigen::Index begin, Eigen::Index end, double* eta,
                            double* values, double* rhs, double* curvature, double* response, bool* finite) const;
    // The likelihood's part of P, sum_i c_i h_i h_i' over the observations that are not heavy,
    // in double-double into `v` (P's pattern).
    void add_likelihood_wide(const std::vector<double>& curvature, Wide* v) const;
    // Where evaluate(theta) starts: the last mode, moved to first order in the change of theta.
    Eigen::VectorXd predicted_start(const Eigen::VectorXd& theta) const;
    Eigen::VectorXd apply_prior(const Eigen::VectorXd& x) const;  // Q x
    double prior_quadratic(const Eigen::VectorXd& x) const;       // x' Q x
    bool factorize(const NewtonSystem& system);  // assembles P and factorises the bordered matrix
    void assemble(const NewtonSystem& system);   // P: the priors' precision and the system's values
    // The priors' and the pins' part of P added to its values `v` (P's pattern), in double or,
    // for the factorisation in double-double, with each block's entries from its unscaled
    // structure: tau times the scale factors times small integers, without rounding, so that a
    // walk's rows sum to 0 exactly however far its precision exceeds the noise's.
    template <class Value>
    void add_priors(Value* v) const;
    // Sets block_factor_ and block_unit_ of block b where its entries are its unscaled
    // structure's scaled (an intrinsic block, whose raised diagonal is off), to their rounding.
    void set_exact_entries(std::size_t b);
    // compute_variances() from the selected inverse of ldlt_ (double) or of wide_ (Wide).
    template <class Value>
    void selected_variances();
    // The bordered matrix in double-double (wide_values_), from the system and the pins of the
    // last assemble(), and its factorisation.
    bool factorize_wide(const NewtonSystem& system);
    // d' P0 d, in the arithmetic of the last factorisation.
    double newton_decrement(const Eigen::VectorXd& d) const;
    // A bound on how far 1/2 log |P| moves, to first order, between x and x + d (eta the
    // predictor at x): where the likelihood's curvature changes far faster than the posterior
    // sd (a count of 0 under a nearly flat walk, whose predictor's sd may be 1e5 while its
    // curvature changes by e per unit), a mode within 1e-9 sds in every direction can still
    // leave log p(y | theta) off by much more than the search resolves.
    double log_determinant_shift(const Eigen::VectorXd& d, const Eigen::VectorXd& eta) const;
    // The point of the constraint set that maximises -1/2 w' P0 w + rhs' w, where the rows of C
    // take the values `values` (e_ for the constraint set itself); needs factorize.
    // With `responses` the heavy observations' rows take their responses (the Newton target),
    // else 0 (the covariance).
    // With `wide_rhs` (after a factorisation in double-double), rhs in double-double.
    Eigen::VectorXd constrained_solve(const Eigen::VectorXd& rhs, const Eigen::VectorXd& values, bool responses = false,
                                      const std::vector<Wide>* wide_rhs = nullptr) const;
    // The Newton target: the point of the constraint set that maximises the quadratic model of
    // the objective at the point where `system` was taken (see constrained_solve). After a
    // factorisation in double-double its right-hand side is summed in double-double too: a
    // rounded sum over the observations along a coordinate of large variance (a walk's free
    // direction beside a long stretch without responses) would move the target by that variance
    // times the rounding.
    Eigen::VectorXd newton_target(const NewtonSystem& system) const;
    void constrain(Eigen::VectorXd& x) const;  // needs factorize
    // The covariance of the Gaussian approximation (constraints and free directions included)
    // times v; needs factorize.
    Eigen::VectorXd covariance_times(const Eigen::VectorXd& v) const;
    // Takes the blocks whose prior can go without the raised diagonal off it (see
    // BlockPrior::intrinsic), gives the raised diagonal as their prior to the free directions
    // that the likelihood does not identify (with a warning), and sets F_, E_, the pins' blocks
    // and groups and the free directions' priors.
    void set_intrinsic();
    // The warnings of set_intrinsic: per block with free directions, how many fell back on the
    // raised diagonal, how many of those were too many to test, and the replicates they are in.
    void set_fallback_warnings(const std::vector<std::size_t>& with_free, const std::vector<int>& fallen,
                               const std::vector<int>& too_large, const std::vector<std::vector<int>>& fallen_replicates);
    // The group of the rows, pins and free directions of block b's replicate r at `node` (of one
    // replicate): one per replicate and part of it (see BlockPrior::part).
    int part_group(std::size_t b, int r, Eigen::Index node) const;
    // The nodes whose values the constraints fix (see fixed_nodes_).
    void set_fixed_nodes();
    // The gaussian observations whose precision multiplier is too large beside the others' to be
    // added into P (see kHeavyObservation), and the curvature of one under the current theta.
    void set_heavy_observations();
    double heavy_curvature(Eigen::Index i) const;
    // The latent field in the coordinates of the fit: the free directions' coefficients u after
    // the other values, H and Z with the columns H F and Z F, the rows F' after the constraints.
    void add_free_coordinates();
    // The bordered matrix that factorize() factorises (see there): its pattern in the order of
    // elimination and where P's values and the pins go in it.
    void set_bordered();
    // Whether the columns of H of these fixed effects and H F are linearly independent over the
    // observations that carry information (see there); TooLarge when the columns of H F that
    // observations couple are too many together to test; `verdict` the answer for each column
    // of F.
    enum class Identified { Yes, No, TooLarge };
    Identified identified(const std::vector<Eigen::Index>& fixed, const SparseMatrix& F,
                          std::vector<Identified>& verdict) const;
    // The pairs of a matrix's rows, from its transpose (whose columns are those rows).
    RowPairs row_pairs(const SparseMatrix& transposed) const;
    // Throws unless every position of the tables lies in P's values (or is -1 where a pair that
    // no row holds is skipped) and every column in [0, columns).
    void check_positions(const RowPairs& rows, Eigen::Index columns) const;
    // The pattern of the lower triangle of M'M (its values 1), from M and its transpose.
    SparseMatrix lower_gram_pattern(const SparseMatrix& M, const SparseMatrix& transposed) const;
    Eigen::Index position(Eigen::Index i, Eigen::Index j) const;

    const Problem& problem_;
    HyperLayout layout_;
    // The latent field (nx values), the free directions (nf), the observations, the constraints
    // (k rows, not counting the nf rows F' of the free directions).
    Eigen::Index nx_ = 0, nf_ = 0, m_ = 0, k_ = 0;
    Eigen::Index nw_ = 0;  // nx + nf: the latent field w = (x~, u) of the fit, x = x~ + F u
    SparseMatrix H_;   // m x nw, rows are the observations
    SparseMatrix Z_;   // problem Z in the internal coordinates (only with A)
    bool orthogonal_ = false;
    Eigen::MatrixXd T_;  // fixed effects: original = T_ internal (upper triangular)
    double log_det_T_ = 0;
    std::vector<Eigen::Index> fixed_pos_;  // with orthogonal_: P position of (a, b), a >= b, at a * p + b
    SparseMatrix Ht_;  // nx x m
    Eigen::VectorXd obs_offset_;
    std::vector<BlockPrior> blocks_;
    std::vector<Eigen::Index> block_start_;
    Eigen::VectorXd prior_mean_;
    std::vector<double> fixed_precision_;  // per fixed effect; 0: flat
    std::vector<std::string> warnings_;
    SparseMatrix C_;   // k x nw, then the rows of F_
    Eigen::VectorXd e_;
    // The nodes whose values the constraints fix (their unit vectors lie in the row space of C):
    // variance 0, not the rounding of a difference of variances.
    std::vector<Eigen::Index> fixed_nodes_;
    double logdet_cc_ = 0;
    // The pins of the blocks with intrinsic priors (BlockPrior::Intrinsic): one unit column per
    // pinned node and replicate, and the block of each. P holds g at those nodes (tau_b pin_b and
    // the likelihood's precision there, see assemble), which keeps it regular along the null
    // spaces that the constraints remove; the posterior precision is P0 = P - E g E', which the
    // fit uses exactly (see factorize).
    SparseMatrix E_;  // nw x pins
    std::vector<int> pin_block_;
    // The group of each constraint row, pin and free direction: one per replicate of a block
    // and part of it (its own constraint rows, pins and free directions), one for a block's rows
    // over all its replicates. A group's rows and pins are eliminated after its nodes (see
    // set_bordered).
    std::vector<int> row_group_, pin_group_, free_group_;
    std::vector<int> first_group_;  // of each block
    int groups_ = 0;
    Eigen::VectorXd pin_scale_;      // of each pin at tau = 1
    Eigen::VectorXd pin_precision_;  // g of the last assembly
    // The free directions of the blocks with intrinsic priors, one orthonormal column per
    // direction and replicate (nx rows); C_ holds them as rows after the constraints (see factorize).
    SparseMatrix F_;
    // The block of each free direction, and the precision of its coefficient's prior at tau = 1:
    // 0 (flat) where the likelihood identifies it, else the block's raised diagonal.
    std::vector<int> free_block_;
    Eigen::VectorXd free_prior_;

    // observations
    std::vector<char> missing_;
    std::vector<double> weight_;
    std::vector<int> family_;
    std::vector<Likelihood> obs_kind_;
    std::vector<double> obs_y_, obs_n_, obs_scale_, obs_weight_;
    double constant_ = 0;  // the terms of the log-likelihood that do not change, summed with their weights
    bool non_gaussian_ = false;  // some observation's curvature depends on its predictor
    // Over those observations, per column j of H: sum_i |h_ij| and max_i |h_ij|; and the most
    // entries of one of their rows outside the dense columns (see log_determinant_shift).
    Eigen::VectorXd moving_sums_, moving_largest_;
    Eigen::Index moving_row_listed_ = 0;
    int threads_ = 1;

    // posterior precision on a fixed pattern
    SparseMatrix P_;  // lower triangle
    std::vector<Eigen::Index> diag_pos_;
    std::vector<std::vector<Eigen::Index>> block_pos_;  // per block: positions of R's lower entries, replicate after replicate
    std::vector<std::vector<double>> block_val_;        // per block: R's lower entries (one replicate)
    RowPairs h_pairs_;
    RowPairs z_pairs_;  // only with an observation matrix
    std::vector<Eigen::Index> inverse_pos_;  // P position -> selected-inverse position
    bool inverse_pos_extended_ = false;      // of wide_ (else of ldlt_)
    // The bordered matrix (see factorize), lower triangle in the order of elimination: order_ of
    // each of its rows (w, then the pins, the constraints and the rows F'), where each of P's
    // values goes and where the pins' two entries go.
    SparseMatrix B_;
    Eigen::VectorXi order_;
    std::vector<int> pivot_sign_;  // of each pivot, in the order of elimination
    std::vector<Eigen::Index> b_of_p_, pin_entry_;
    // The heavy observations: their rows of the bordered matrix after those of C (see
    // factorize), a flag per observation, where each one's diagonal goes, and the sum of the
    // logs of their curvatures at the last factorisation.
    std::vector<Eigen::Index> heavy_;
    std::vector<char> heavy_row_;
    std::vector<Eigen::Index> heavy_entry_;
    double heavy_log_curvature_ = 0;
    std::unique_ptr<PatternLdlt> ldlt_;
    // The factorisation in double-double, for a bordered matrix whose conditioning exceeds what
    // double precision resolves (see factorize): the pattern's analysis (made when first needed),
    // the values of P and of the bordered matrix, and whether the last factorisation is this one.
    // `force_extended_`: the inner iterations of this evaluation asked for it.
    std::unique_ptr<WideLdlt> wide_;
    std::vector<Wide> wide_p_, wide_values_;
    bool extended_ = false, force_extended_ = false;
    double factor_rounding_ = 0;  // half the last factorisation's log_determinant_rounding()
    double allowance_ = 0;      // see set_rounding_allowance
    double stop_rounding_ = 0;  // see evaluation_rounding
    double allowed_rounding() const { return std::max(resolved_rounding(), allowance_); }
    // Per block, for each of block_val_'s entries: the product of its nodes' scale factors and its
    // entry of the unscaled structure (see add_priors); empty where the block's entries are used
    // as they are.
    std::vector<std::vector<double>> block_factor_, block_unit_;
    // The values of B_ that the last factorisation (ldlt_, or wide_ from them) took, where that
    // succeeded (see factorize).
    std::vector<double> factorised_values_;
    bool factorised_ = false;
    mutable std::vector<NewtonSystem> system_buffers_;  // per extra thread: its part of a system
    mutable std::vector<std::vector<double>> column_records_;  // per thread: see observation_rows()
    mutable Timing timing_;

    // current hyperparameters
    std::vector<double> block_tau_, family_tau_, family_log_tau_;
    Eigen::VectorXd theta_;

    // state
    Eigen::VectorXd x_, eta_;  // x_ is w, in the internal coordinates
    Eigen::VectorXd x_original_;
    bool have_start_ = false;
    bool at_mode_ = false;  // ldlt_ holds the factorisation at x_ under theta_
    Eigen::VectorXd eta_work_, eta_try_;  // reused between evaluations
    NewtonSystem system_, system_try_;
    int newton_iterations_ = 0;
    Eigen::VectorXd var_x_, var_obs_, var_eta_;
};

}  // namespace velmor::inference
