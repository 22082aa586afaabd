// Latent Gaussian models: the problem a caller describes and the fit the engine returns.
//
// The latent field x stacks the fixed effects beta (in `Problem::fixed` order) and then every
// random block (in `Problem::blocks` order); a block with r replicates occupies n * r
// consecutive positions, replicate j at [start + j n, start + (j + 1) n). The linear predictor is
//
//     eta  = offset + Z x                      (n_eta values)
//     eta* = A eta + observation_offset        (m values, only when A is given)
//
// and observation i depends on eta*_i when A is given, else on eta_i (then m == n_eta).
//
// Inference is empirical Bayes: the hyperparameters theta (internal scale) are set to the mode
// of the Laplace approximation of p(theta | y); given theta the latent field has the Gaussian
// approximation at its conditional mode. Every reported latent marginal is that Gaussian.
//
// Compatibility: fields are only ever added to these types, with defaults that keep the
// earlier meaning.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cmath>
#include <functional>
#include "velmor/core/error.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::inference {

// An invalid problem (the message names the field) or a numerical failure of the fit: a value
// error.
class InferenceError : public Error {
public:
    explicit InferenceError(const std::string& what) : Error(Kind::Value, what) {}
};

using SparseMatrix = Eigen::SparseMatrix<double>;  // column-major

// ---------------------------------------------------------------------------------------------
// Hyperparameters

enum class PriorKind {
    LogGamma,  // precision tau ~ Gamma(shape a, rate b); theta = log tau
    PcPrec,    // penalised-complexity prior on a precision: P(1 / sqrt(tau) > u) = alpha, a = u, b = alpha
    Normal,    // theta ~ N(mean a, precision b), on the internal scale
};

struct Prior {
    PriorKind kind = PriorKind::LogGamma;
    double a = 1.0;
    double b = 5e-5;

    static Prior loggamma(double shape, double rate) { return {PriorKind::LogGamma, shape, rate}; }
    static Prior pc_prec(double u, double alpha) { return {PriorKind::PcPrec, u, alpha}; }
    static Prior normal(double mean, double precision) { return {PriorKind::Normal, mean, precision}; }
};

// How the user-scale value follows from the internal theta.
enum class Transform {
    Exp,  // precision = exp(theta)
};

struct Hyperparameter {
    std::string name;      // in the fit's messages, e.g. "Log precision for the Gaussian observations"
    double initial = 4.0;  // internal scale
    bool fixed = false;    // held at `initial`
    Prior prior;
    Transform transform = Transform::Exp;
};

// ---------------------------------------------------------------------------------------------
// Likelihoods and observations

enum class Likelihood {
    Gaussian,  // identity link; y ~ N(eta, 1 / (tau * scale)); hyperparameter log tau
    Poisson,   // log link; y ~ Poisson(E * exp(eta))
    Binomial,  // logit link; y ~ Binomial(Ntrials, 1 / (1 + exp(-eta)))
};

struct Family {
    Likelihood likelihood = Likelihood::Gaussian;
    Hyperparameter precision;  // gaussian only: the log precision of the observations
};

// Per-observation vectors; an empty vector means the default for every observation.
struct Observations {
    Eigen::VectorXd y;         // response; NaN marks a missing response (no likelihood term)
    std::vector<int> family;   // index into Problem::families (default 0)
    Eigen::VectorXd exposure;  // poisson E > 0 (default 1)
    Eigen::VectorXd trials;    // binomial Ntrials >= y (default 1)
    Eigen::VectorXd scale;     // gaussian precision multiplier > 0 (default 1)
    Eigen::VectorXd weights;   // multiplies the log-likelihood term, >= 0 (default 1)
};

// ---------------------------------------------------------------------------------------------
// Latent field

// A Gaussian prior N(mean, 1 / precision). Precision 0 is a flat prior, the improper density 1:
// fitted exactly when the likelihood identifies the fixed effects with flat priors (their
// columns of the observed design are linearly independent), else with precision 1e-9 and a
// warning. log p(y | theta) then integrates the flat coefficients against that density 1.
struct FixedEffect {
    std::string name;
    double mean = 0.0;
    double precision = 0.001;  // >= 0
};

enum class BlockModel {
    Iid,      // structure I
    Rw1,      // first-order random walk on 1..n (cyclic: around the circle)
    Rw2,      // second-order random walk on 1..n (cyclic: around the circle)
    Besag,    // intrinsic conditional autoregression on `graph`
    Generic,  // the given `structure` matrix
};

// Linear constraints A x = e, one row per constraint. The columns of A cover one replicate of
// a block (n columns: applied to every replicate) or the whole block (n * replicates columns).
struct Constraints {
    Eigen::MatrixXd A;
    Eigen::VectorXd e;  // empty: zeros
};

struct RandomBlock {
    std::string name;
    BlockModel model = BlockModel::Iid;
    int n = 0;           // nodes per replicate
    int replicates = 1;
    bool cyclic = false;       // rw1, rw2
    bool scale_model = false;  // scale the structure so that the geometric mean of its marginal
                               // variances (under its null-space constraints) is 1
    // The model's own sum-to-zero constraints, per replicate: rw1 and rw2 one (default on),
    // besag one per connected component of two or more nodes (default on), iid and generic
    // none (the flag is ignored). Unset means the default.
    std::optional<bool> sum_to_zero;
    SparseMatrix graph;      // besag: n x n, a nonzero off-diagonal entry (i, j) makes i, j neighbours
    SparseMatrix structure;  // generic: n x n symmetric positive semi-definite R; Q = tau R
    int rank_deficiency = 0;  // generic only: the dimension of the null space of R
    // Raised diagonal: Q = tau (R + diagonal I). NaN (or 0) selects the engine's default: none
    // for rw1, rw2 and besag whose constraints lie in the null space of R, which have their
    // intrinsic prior exactly (N(0, (tau R)^+) on the range of R, the flat density 1 along the
    // null-space directions no constraint removes, when the likelihood identifies those), as for
    // generic whose extra constraints span the null space of R, and a relative jitter of 1e-9
    // times the mean diagonal of R for other structures with a null space;
    // 0 otherwise. Larger values (say 1e-4) shrink the smoothest directions of long random walks.
    double diagonal = std::numeric_limits<double>::quiet_NaN();
    Constraints extra;
    Hyperparameter precision;  // log precision tau
};

// ---------------------------------------------------------------------------------------------
// Options and the problem

struct Options {
    std::vector<double> quantiles{0.025, 0.5, 0.975};  // in (0, 1)
    bool dic = false;
    bool cpo = false;  // also PIT and the failure flags
    bool po = false;   // predictive ordinates
    bool waic = false;
    bool marginal_densities = true;             // fixed effects, blocks, hyperparameters
    bool predictor_marginal_densities = false;  // linear predictor and fitted values
    bool predictor_summaries = true;  // Fit::predictor and Fit::fitted; false leaves them empty
    int density_points = 75;                    // points of every density grid (>= 5)
    int max_optimiser_iterations = 200;
    double optimiser_tolerance = 1e-5;  // on the largest gradient component of log p(theta | y)
    int threads = 1;  // threads for the work over observations and hyperparameter points; 0: one per core
};

struct Problem {
    std::vector<Family> families{Family{}};
    Observations observations;
    std::vector<FixedEffect> fixed;
    std::vector<RandomBlock> blocks;
    SparseMatrix Z;           // n_eta x latent_size()
    Eigen::VectorXd offset;   // n_eta (empty: zeros)
    SparseMatrix A;           // m x n_eta; 0 x 0 when there is no observation matrix
    // m values added to A eta, beyond A times `offset` (empty: zeros); only with A.
    Eigen::VectorXd observation_offset;
    // Family whose inverse link gives the fitted value of each reported predictor element (the
    // layout of Fit::predictor). Empty: the observation's family for observed elements, family
    // 0 for the elements of eta when A is given.
    std::vector<int> fitted_family;
    Options options;

    Eigen::Index latent_size() const;
    Eigen::Index block_start(std::size_t block) const;  // first latent position of a block
    bool has_A() const { return A.rows() > 0 || A.cols() > 0; }
};

// Throws InferenceError naming the first field that does not fit.
void validate(const Problem& problem);

// ---------------------------------------------------------------------------------------------
// Results

struct Density {
    std::vector<double> x, y;  // increasing x
};

// Marginal summaries of a set of scalar elements.
struct MarginalSet {
    Eigen::VectorXd mean, sd, mode;
    Eigen::MatrixXd quantiles;     // element x probability, in Options::quantiles order
    std::vector<Density> density;  // one per element, or empty when densities were not asked

    Eigen::Index size() const { return mean.size(); }
};

struct HyperparameterResult {
    std::string name;
    bool fixed = false;
    double mode = 0.0;       // internal scale (the initial value when fixed)
    MarginalSet internal;    // one element: Gaussian on the internal scale
    MarginalSet user;        // one element: the same law on the user scale
};

// Per-observation vectors are NaN where the response is missing.
struct Dic {
    double mean_deviance = 0, deviance_mean = 0, p_eff = 0, dic = 0;
    double mean_deviance_sat = 0, deviance_mean_sat = 0, p_eff_sat = 0, dic_sat = 0;
    Eigen::VectorXd local_mean_deviance;      // E[-2 log p(y_i | eta_i)]
    Eigen::VectorXd local_deviance_mean;      // -2 log p(y_i | E[eta_i])
    Eigen::VectorXd local_mean_deviance_sat;  // the same less the saturated deviance
    Eigen::VectorXd local_deviance_mean_sat;
    Eigen::VectorXd sign;                     // sign of y_i - E[fitted_i]
    std::vector<int> family;                  // 0-based family of each observation
};

struct Cpo {
    Eigen::VectorXd cpo;      // p(y_i | y_-i)
    Eigen::VectorXd pit;      // P(Y_i <= y_i | y_-i)
    Eigen::VectorXd failure;  // 1 where removing observation i left no proper Gaussian, else 0
};

struct PredictiveOrdinates {
    Eigen::VectorXd po;        // p(y_i | y) under the posterior of eta_i
    Eigen::VectorXd log_var;   // posterior variance of log p(y_i | eta_i) (the WAIC penalty term)
};

struct Waic {
    double waic = 0, p_eff = 0;
    Eigen::VectorXd local_waic, local_p_eff;
};

struct LogMarginalLikelihood {
    // log p(y) with theta integrated out numerically (Gauss-Hermite on the Gaussian
    // approximation of theta, 3 nodes per free hyperparameter; equals `gaussian` beyond 4).
    double integration = 0;
    // log p(y) with the Gaussian approximation of p(theta | y) integrated in closed form.
    double gaussian = 0;
    // log p(y | theta mode) by the Laplace approximation (exact for gaussian likelihoods).
    double at_mode = 0;
};

// Where the hyperparameter optimiser stopped.
enum class ModeStatus {
    Converged = 0,       // at the mode: the gradient tolerance was met, or the Newton step the gradient
                         // predicts is too short to matter (or there was nothing to optimise)
    IterationLimit = 1,  // options.max_optimiser_iterations ran out first
    Stalled = 2,         // no further ascent was found short of the mode
};

// Where the time of a fit went, in seconds of wall time.
struct Timing {
    double setup = 0;             // the model's matrices, the pattern of the posterior precision and its ordering
    // The inner iterations' passes over the observations, one per point of their line search:
    // the predictor, the likelihood terms and the likelihood's part of the Newton system there
    // (of the posterior precision and of the right-hand side), assembled in the same pass.
    double line_search = 0;
    double assembly = 0;          // the posterior precision from the priors and the likelihood's part
    double factorisation = 0;     // its sparse Cholesky factorisations and the constraints' solves
    double selected_inverse = 0;  // the marginal variances at the mode
    double total = 0;             // the whole fit
    // The hyperparameter search from the initial values, which runs before the searches from the
    // further starts, and the wall time that those added after it (negative when there were none).
    double first_search = 0;
    double further_starts = -1;
};

struct Fit {
    // Every hyperparameter in Problem order: the gaussian families' precisions (families in
    // order), then the blocks' precisions. Fixed ones are usually not reported.
    std::vector<HyperparameterResult> hyperparameters;
    Eigen::VectorXd theta_mode;        // the free hyperparameters, internal scale
    Eigen::MatrixXd theta_covariance;  // their covariance (inverse negative Hessian)
    Eigen::VectorXd x_mode;            // latent field at the mode

    MarginalSet fixed;
    std::vector<MarginalSet> blocks;  // n * replicates elements each
    // Linear predictor: when A is given, A eta (m elements) followed by eta (n_eta); otherwise
    // eta. `fitted` has the same layout, through each element's inverse link.
    Eigen::Index observed_predictor_size = 0;  // m when A is given, else 0
    MarginalSet predictor;
    MarginalSet fitted;
    Eigen::VectorXd total_offset;  // the offset of each predictor element, same layout

    LogMarginalLikelihood log_mlik;
    std::optional<Dic> dic;
    std::optional<Cpo> cpo;
    std::optional<PredictiveOrdinates> po;
    std::optional<Waic> waic;

    // log p(theta | y) up to its normalising constant at the mode: the Laplace approximation of
    // log p(y | theta) plus the log priors of the free hyperparameters (log_mlik.at_mode when
    // every hyperparameter is fixed).
    double log_posterior_mode = 0;
    ModeStatus mode_status = ModeStatus::Converged;
    // The largest absolute gradient component of log p(theta | y) where the optimiser stopped
    // (0 when every hyperparameter is fixed).
    double mode_gradient = 0;
    int optimiser_iterations = 0;
    int laplace_evaluations = 0;
    // Of those: the search from the initial values' (its numerical Hessian included) and those of
    // the searches from the further starts.
    int first_search_evaluations = 0;
    int further_search_evaluations = 0;
    std::vector<std::string> warnings;  // e.g. a Hessian that had to be made definite, a second mode
    // Modes of log p(theta | y) that the searches found more than 10 below the highest, not named
    // in the warnings.
    int unnamed_modes = 0;
    Timing timing;
};

// How the results meet the engine's result files (written by the engine program):
// - every latent, predictor and internal-scale hyperparameter marginal is Gaussian, so the
//   symmetric Kullback-Leibler divergence of each is 0;
// - "marginal-likelihood.dat": log_mlik.integration, then log_mlik.gaussian;
// - "dic.dat": mean_deviance, deviance_mean, p_eff, dic, mean_deviance_sat,
//   deviance_mean_sat, p_eff_sat, dic_sat; the local vectors in their files, sign and family;
// - "po.dat" triples: po and log_var (the WAIC term) per observed element; "cpo.dat",
//   "pit.dat" and "failure.dat" pairs from Cpo; NaN entries mark missing responses;
// - "misc/log-posterior-mode.dat": log_posterior_mode; "misc/mode-status.dat": the number of
//   mode_status.

// Progress lines for the log; may be empty.
using Progress = std::function<void(const std::string&)>;

// Fits the model. Throws InferenceError for an invalid problem or a failed fit.
Fit fit(const Problem& problem, const Progress& progress = {});

}  // namespace velmor::inference
