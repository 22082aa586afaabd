/*
 * Turns each observed predictor's Gaussian marginal N(mean[i], sd[i]^2) into the fit criteria that
 * the options ask for. One pass over the observations takes all posterior expectations from a
 * single Gauss-Hermite loop, then derives the deviance parts, the predictive ordinates and,
 * through leave_one_out, the CPO and PIT values. Totals are formed after that pass, and WAIC is
 * built from the same ordinates. Missing observations keep NaN in the per-observation vectors and
 * add nothing to the totals. Sums of densities that could underflow are carried as logs through
 * log_sum_exp.
 */
#include "diagnostics.hpp"

#include "numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::inference {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kNodes = 32;

// The third argument is a variance, not a standard deviation, and must be positive.
double log_normal(double x, double mean, double var) {
    return -0.5 * numeric::kLog2Pi - 0.5 * std::log(var) - 0.5 * (x - mean) * (x - mean) / var;
}

// Scaling by the largest term keeps the sum from underflowing: for {-1000, -1000} both
// exponentials would be 0, but here s = 2 and the result is -1000 + log 2 = -999.31.
double log_sum_exp(const std::vector<double>& terms) {
    double top = -std::numeric_limits<double>::infinity();
    for (double t : terms) top = std::max(top, t);
    // With no terms, or all of them -inf, top stays -inf and is returned; going on would compute
    // -inf - (-inf) = NaN.
    if (!std::isfinite(top)) return top;
    double s = 0.0;
    for (double t : terms) s += std::exp(t - top);
    return top + std::log(s);
}

struct LeaveOut {
    double cpo = kNaN, pit = kNaN, failure = 0;
};

// P(Y <= y | y_-i) = integral of F(y | eta) N(eta; mean, var): composite Gauss-Legendre over
// mean -+ 8 sd, with panels narrow enough for the transition of F, whose width is about
// 1 / sqrt(curvature).
double pit_integral(const Observation& o, double mean, double var, double curvature) {
    const double sd = std::sqrt(var);
    const double width = curvature > 0 ? std::min(sd, 1.0 / std::sqrt(curvature)) : sd;
    const double lo = mean - 8 * sd, hi = mean + 8 * sd;
    // A panel spans at most half the width unless the cap of 2000 binds, which happens once the
    // width is below 0.016 sd. With sd = 1, curvature 100 gives width 0.1 and about 320 panels;
    // curvature 1 or less gives about 32.
    const int panels = std::clamp(static_cast<int>(std::ceil((hi - lo) / (0.5 * width))), 8, 2000);
    const numeric::Rule& gl = numeric::gauss_legendre(8);
    const double h = (hi - lo) / panels;
    double sum = 0.0;
    for (int p = 0; p < panels; ++p) {
        const double centre = lo + (p + 0.5) * h;
        for (std::size_t k = 0; k < gl.nodes.size(); ++k) {
            const double eta = centre + 0.5 * h * gl.nodes[k];
            sum += 0.5 * h * gl.weights[k] * cdf(o, eta) * std::exp(log_normal(eta, mean, var));
        }
    }
    // Quadrature error can carry the sum slightly past 1, which is no probability.
    return std::clamp(sum, 0.0, 1.0);
}

// Removes observation i from the Gaussian approximation of its predictor's marginal: the
// likelihood term enters that approximation as a quadratic with curvature c and slope g at the
// mode, so the leave-out law has precision 1/s^2 - c and mean m - g / (1/s^2 - c).
LeaveOut leave_one_out(const Observation& o, double weight, double m, double s) {
    LeaveOut out;
    const Derivatives d = derivatives(o, m);
    const double post_prec = 1.0 / (s * s);
    // With s = 0.5, weight 1, curvature 3 and gradient 0.6, the posterior precision 4 drops to 1,
    // so the leave-out variance is 1 and its mean m - 0.6.
    const double prec = post_prec - weight * d.curvature;
    const numeric::Rule& gh = numeric::gauss_hermite(kNodes);
    std::vector<double> terms(gh.nodes.size());
    // The threshold is relative, so it does not depend on the predictor's scale; it also turns
    // away a tiny positive difference that is mostly cancellation error.
    if (prec > 1e-8 * post_prec) {
        const double var = 1.0 / prec;
        const double mean = m - weight * d.gradient / prec;
        if (o.likelihood == Likelihood::Gaussian) {
            // A Gaussian likelihood convolved with the Gaussian leave-out law is Gaussian with the
            // variances added, so no quadrature is needed.
            const double total = var + 1.0 / o.precision;
            out.cpo = std::exp(log_normal(o.y, mean, total));
            out.pit = numeric::normal_cdf((o.y - mean) / std::sqrt(total));
            return out;
        }
        // Integrate under the posterior marginal, where the ratio below is smooth.
        for (std::size_t k = 0; k < gh.nodes.size(); ++k) {
            const double eta = m + s * gh.nodes[k];
            // Dividing by the posterior density corrects for nodes placed under the posterior
            // instead of the leave-out law. With weight 1 and an exactly quadratic log density,
            // everything but the node weight is constant over the nodes.
            terms[k] = std::log(gh.weights[k]) + log_density(o, eta) + log_normal(eta, mean, var) - log_normal(eta, m, s * s);
        }
        out.cpo = std::exp(log_sum_exp(terms));
        out.pit = pit_integral(o, mean, var, d.curvature);
        return out;
    }
    // No proper leave-out law: the harmonic-mean identity under the posterior marginal.
    out.failure = 1;
    std::vector<double> pit_terms(gh.nodes.size());
    for (std::size_t k = 0; k < gh.nodes.size(); ++k) {
        const double eta = m + s * gh.nodes[k];
        const double l = log_density(o, eta);
        // These terms sum to E[1 / p(y | eta)], the reciprocal of the CPO.
        terms[k] = std::log(gh.weights[k]) - l;
        // The floor keeps the logarithm finite where the distribution function is 0.
        pit_terms[k] = std::log(gh.weights[k]) - l + std::log(std::max(cdf(o, eta), 1e-300));
    }
    const double log_inv_cpo = log_sum_exp(terms);
    out.cpo = std::exp(-log_inv_cpo);
    // The PIT is E[F / p] / E[1 / p], taken as a difference of logs so that large reciprocals
    // cancel before the exponential.
    out.pit = std::clamp(std::exp(log_sum_exp(pit_terms) - log_inv_cpo), 0.0, 1.0);
    return out;
}

}  // namespace

void compute_diagnostics(const LaplaceModel& model, const Eigen::VectorXd& theta, const Eigen::VectorXd& mean,
                         const Eigen::VectorXd& sd, const Options& options, Fit& fit) {
    const Eigen::Index m = model.observations();
    const numeric::Rule& gh = numeric::gauss_hermite(kNodes);
    const Eigen::VectorXd nan = Eigen::VectorXd::Constant(m, kNaN);

    Dic dic;
    Cpo cpo;
    PredictiveOrdinates po;
    if (options.dic) {
        dic.local_mean_deviance = dic.local_deviance_mean = nan;
        dic.local_mean_deviance_sat = dic.local_deviance_mean_sat = dic.sign = nan;
        dic.family.resize(static_cast<std::size_t>(m));
    }
    if (options.cpo) cpo.cpo = cpo.pit = cpo.failure = nan;
    if (options.po || options.waic) po.po = po.log_var = nan;

    for (Eigen::Index i = 0; i < m; ++i) {
        // Recorded before the missing test, so missing observations have a family too.
        if (options.dic) dic.family[static_cast<std::size_t>(i)] = model.family(i);
        if (model.missing(i)) continue;
        const Observation o = model.observation(i, theta);
        const double w = model.weight(i);
        const double mi = mean[i], si = sd[i];
        double e_log = 0, e_log2 = 0, e_density = 0, e_response = 0;
        for (std::size_t k = 0; k < gh.nodes.size(); ++k) {
            // The rule is used as one for the standard normal: nodes are scaled by si and shifted
            // by mi, and the weights need no further factor.
            const double eta = mi + si * gh.nodes[k];
            const double l = log_density(o, eta);
            e_log += gh.weights[k] * l;
            e_log2 += gh.weights[k] * l * l;
            e_density += gh.weights[k] * std::exp(l);
            e_response += gh.weights[k] * response_mean(o, eta);
        }
        if (options.dic) {
            const double sat = saturated_log_density(o);
            const double at_mean = log_density(o, mi);
            dic.local_mean_deviance[i] = -2.0 * w * e_log;
            dic.local_deviance_mean[i] = -2.0 * w * at_mean;
            // The saturated term shifts both deviances equally, so it cancels in the effective
            // number of parameters and changes only the deviance levels.
            dic.local_mean_deviance_sat[i] = -2.0 * w * (e_log - sat);
            dic.local_deviance_mean_sat[i] = -2.0 * w * (at_mean - sat);
            const double r = o.y - e_response;
            dic.sign[i] = r > 0 ? 1.0 : (r < 0 ? -1.0 : 0.0);
            dic.mean_deviance += dic.local_mean_deviance[i];
            dic.deviance_mean += dic.local_deviance_mean[i];
            dic.mean_deviance_sat += dic.local_mean_deviance_sat[i];
            dic.deviance_mean_sat += dic.local_deviance_mean_sat[i];
        }
        if (options.po || options.waic) {
            po.po[i] = e_density;
            // The difference of two nearly equal numbers can round below 0 when the log density
            // barely varies.
            po.log_var[i] = std::max(0.0, e_log2 - e_log * e_log);
        }
        if (options.cpo) {
            const LeaveOut lo = leave_one_out(o, w, mi, si);
            cpo.cpo[i] = lo.cpo;
            cpo.pit[i] = lo.pit;
            cpo.failure[i] = lo.failure;
        }
    }
    if (options.dic) {
        // For example, a mean deviance of 105 and a deviance at the mean of 102 give 3 effective
        // parameters and a DIC of 108.
        dic.p_eff = dic.mean_deviance - dic.deviance_mean;
        dic.dic = dic.mean_deviance + dic.p_eff;
        dic.p_eff_sat = dic.mean_deviance_sat - dic.deviance_mean_sat;
        dic.dic_sat = dic.mean_deviance_sat + dic.p_eff_sat;
        fit.dic = std::move(dic);
    }
    if (options.cpo) fit.cpo = std::move(cpo);
    if (options.waic) {
        Waic waic;
        waic.local_p_eff = po.log_var;
        // An ordinate of 0.2 with log variance 0.1 gives -2 (log 0.2 - 0.1) = 3.42.
        waic.local_waic = -2.0 * (po.po.array().log() - po.log_var.array());
        for (Eigen::Index i = 0; i < m; ++i) {
            // A missing observation's NaN would otherwise spread to both totals.
            if (std::isnan(waic.local_waic[i])) continue;
            waic.waic += waic.local_waic[i];
            waic.p_eff += waic.local_p_eff[i];
        }
        fit.waic = std::move(waic);
    }
    // Moved out last, because the WAIC block above still reads these vectors; when only WAIC was
    // asked for they are dropped.
    if (options.po) fit.po = std::move(po);
}

}  // namespace velmor::inference
