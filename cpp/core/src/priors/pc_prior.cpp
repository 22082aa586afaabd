#include "velmor/core/priors/pc_prior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmor::priors {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Step of the central difference of the interpolated distance.
constexpr double kDerivativeStep = 1e-4;
// Points with the smallest phi are dropped before the fit: the distance there is dominated by
// rounding in the log-determinants. Fewer go when the fit would otherwise lack points.
constexpr std::size_t kDroppedPoints = 6;

std::vector<double> expit_of(const std::vector<double>& x) {
    std::vector<double> phi(x.size());
    std::transform(x.begin(), x.end(), phi.begin(), expit);
    return phi;
}

}  // namespace

double logit(double p) { return std::log(p) - std::log1p(-p); }
double expit(double t) { return 1.0 / (1.0 + std::exp(-t)); }

std::vector<double> linspace(double first, double last, std::size_t count) {
    std::vector<double> v(count);
    if (count == 1) v[0] = first;
    if (count < 2) return v;
    const double step = (last - first) / double(count - 1);
    for (std::size_t i = 0; i < count; ++i) v[i] = first + double(i) * step;
    v[count - 1] = last;
    return v;
}

std::vector<double> graph_phi_grid() {
    std::vector<double> x = linspace(-15.0, 0.0, 40);
    for (int k = 1; k <= 12; ++k) x.push_back(double(k));
    return expit_of(x);
}

std::vector<double> eigen_phi_grid() { return expit_of(linspace(-15.0, 12.0, 1000)); }

DistancePoint graph_distance(std::int64_t n, double f, double phi, double log_det_q1, double log_det_qc) {
    const double nd = double(n);
    DistancePoint p;
    p.aa = (nd * phi) * f;
    p.bb = (nd * std::log((1.0 - phi) / phi) + log_det_qc) - (log_det_q1 - nd * std::log(phi));
    // aa and bb equal within the rounding of the terms that make them: the distance is 0.
    const double terms = std::fabs(p.aa) + std::fabs(nd * std::log((1.0 - phi) / phi)) + std::fabs(log_det_qc) +
                         std::fabs(log_det_q1) + std::fabs(nd * std::log(phi));
    if (std::fabs(p.aa - p.bb) <= 4.0 * std::numeric_limits<double>::epsilon() * terms) p.bb = p.aa;
    p.d = p.aa >= p.bb ? std::sqrt(p.aa - p.bb) : kNaN;
    return p;
}

std::vector<double> eigen_distance(std::vector<double> ev, std::int64_t rankdef, double f,
                                   const std::vector<double>& phi) {
    const std::size_t n = ev.size();
    // Decreasing order with NaN first (they sort last ascending), then clipped at 0.
    std::sort(ev.begin(), ev.end(), [](double a, double b) {
        if (std::isnan(a)) return !std::isnan(b);
        if (std::isnan(b)) return false;
        return a > b;
    });
    const std::int64_t kept = std::clamp<std::int64_t>(std::int64_t(n) - rankdef, 0, std::int64_t(n));
    std::vector<double> gamma;
    gamma.reserve(n);
    for (std::int64_t i = 0; i < kept; ++i) {
        const double e = std::isnan(ev[std::size_t(i)]) ? kNaN : std::max(0.0, ev[std::size_t(i)]);
        gamma.push_back(1.0 / e - 1.0);
    }
    // The rankdef smallest are replaced by 0 (gamma = -1); a rankdef beyond n adds no values.
    for (std::size_t i = std::size_t(kept); i < n; ++i) gamma.push_back(-1.0);

    std::sort(gamma.begin(), gamma.end(), [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
    std::vector<double> value;
    std::vector<double> count;
    for (double g : gamma) {
        if (!value.empty() && value.back() == g) {
            count.back() += 1.0;
        } else {
            value.push_back(g);
            count.push_back(1.0);
        }
    }
    std::vector<double> d(phi.size());
    for (std::size_t k = 0; k < phi.size(); ++k) {
        const double p = phi[k];
        double bb = 0.0;
        for (std::size_t g = 0; g < value.size(); ++g) bb += count[g] * std::log1p(p * value[g]);
        const double aa = (double(n) * p) * f;
        d[k] = aa >= bb ? std::sqrt(aa - bb) : kNaN;
    }
    return d;
}

KeptPoints kept_points(const std::vector<double>& phi, const std::vector<double>& d) {
    // log d enters the fit: a distance of 0 would put minus infinity into it.
    std::vector<std::size_t> ok;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (std::isfinite(d[i]) && d[i] > 0.0) ok.push_back(i);
    const std::size_t skip = ok.size() > kDroppedPoints ? std::min(kDroppedPoints, ok.size() - kFewestFitPoints) : 0;
    KeptPoints p;
    for (std::size_t k = skip; k < ok.size(); ++k) {
        p.theta.push_back(logit(phi[ok[k]]));
        p.log_d.push_back(std::log(d[ok[k]]));
    }
    return p;
}

double interpolate(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
    if (std::isnan(x) || xp.empty()) return kNaN;
    if (x <= xp.front()) return fp.front();
    if (x >= xp.back()) return fp.back();
    const std::size_t j = std::size_t(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin());
    const double x0 = xp[j - 1], x1 = xp[j];
    const double w = (x - x0) / (x1 - x0);
    return fp[j - 1] + w * (fp[j] - fp[j - 1]);
}

double interpolated_distance(double t, const KeptPoints& p) { return std::exp(interpolate(t, p.theta, p.log_d)); }

double interpolated_distance_derivative(double t, const KeptPoints& p) {
    const double slope = (interpolate(t + kDerivativeStep, p.theta, p.log_d) -
                          interpolate(t - kDerivativeStep, p.theta, p.log_d)) /
                         (2.0 * kDerivativeStep);
    return interpolated_distance(t, p) * slope;
}

std::vector<double> pc_log_prior(const std::vector<double>& theta, const std::vector<double>& d,
                                 const std::vector<double>& d_derivative, double lambda) {
    const std::size_t n = theta.size();
    // log(lambda) - lambda d_i + log|d'_i| is taken relative to the smallest distance d0, where
    // log(lambda) - lambda d0 cancels in the normalisation. lambda d_i itself reaches 1e16 from
    // rates of about 1e17 on, where adding the log trapezoid weights (about -7) to it is lost to
    // rounding; lambda (d_i - d0) keeps the differences between the points for every finite rate.
    double d0 = std::numeric_limits<double>::infinity();
    for (double v : d)
        if (v < d0) d0 = v;
    std::vector<double> lp(n);
    bool nan = false;
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        lp[i] = -(lambda * (d[i] - d0)) + std::log(std::fabs(d_derivative[i]));
        nan = nan || std::isnan(lp[i]);
        top = std::max(top, lp[i]);
    }
    if (nan) return std::vector<double>(n, kNaN);
    if (top == -std::numeric_limits<double>::infinity())
        throw Error(Error::Kind::Value, "The prior density is zero on the whole grid and cannot be normalised.");
    if (top == std::numeric_limits<double>::infinity()) {
        for (double& v : lp) v -= top;
        return lp;
    }
    // The largest term is subtracted before the weights are added: log Z = top + log(sum_i w_i
    // exp(lp_i - top)), with the trapezoid weights w.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double left = i > 0 ? theta[i] - theta[i - 1] : 0.0;
        const double right = i + 1 < n ? theta[i + 1] - theta[i] : 0.0;
        lp[i] -= top;
        sum += 0.5 * (left + right) * std::exp(lp[i]);
    }
    if (!(sum > 0.0))  // the largest terms sit where the grid has no width
        throw Error(Error::Kind::Value, "The prior density is zero on the whole grid and cannot be normalised.");
    const double log_sum = std::log(sum);
    for (double& v : lp) v -= log_sum;
    return lp;
}

double log_jacobian_theta(double theta) { return theta + 2.0 * std::log1p(std::exp(-theta)); }

const std::vector<std::int64_t>& periodic_sizes() {
    static const std::vector<std::int64_t> sizes = [] {
        std::vector<std::int64_t> v;
        for (std::int64_t a = 1; a <= 4096; a *= 2)
            for (std::int64_t b = a; b <= 4096; b *= 3)
                for (std::int64_t c = b; c <= 4096; c *= 5)
                    if (c >= 8) v.push_back(c);
        std::sort(v.begin(), v.end());
        return v;
    }();
    return sizes;
}

std::optional<std::int64_t> periodic_dimension(std::int64_t n) {
    if (n > kLargestRw2Size) return std::nullopt;
    const std::int64_t m = std::max<std::int64_t>(1, std::int64_t(std::floor(1.55 * double(n))));
    const auto& sizes = periodic_sizes();
    return *std::lower_bound(sizes.begin(), sizes.end(), m);
}

std::vector<double> rw2_torus_eigenvalues(std::int64_t r, std::int64_t c) {
    auto cosines = [](std::int64_t len) {
        std::vector<double> v(std::size_t(len), 0.0);
        for (std::int64_t k = 0; 2 * k <= len; ++k) {
            v[std::size_t(k)] = std::cos(2.0 * std::numbers::pi * double(k) / double(len));
            if (k > 0) v[std::size_t(len - k)] = v[std::size_t(k)];
        }
        return v;
    };
    const std::vector<double> cr = cosines(r), cc = cosines(c);
    const std::size_t N = std::size_t(r) * std::size_t(c);
    std::vector<double> mu(N);
    double inverse_sum = 0.0;
    for (std::int64_t k = 0; k < r; ++k)
        for (std::int64_t l = 0; l < c; ++l) {
            const double lap = 4.0 - 2.0 * (cr[std::size_t(k)] + cc[std::size_t(l)]);
            const double m = lap * lap;
            mu[std::size_t(k) * std::size_t(c) + std::size_t(l)] = m;
            if (k != 0 || l != 0) inverse_sum += 1.0 / m;
        }
    const double sigma2 = inverse_sum / double(N);
    for (double& m : mu) m = std::max(0.0, m * sigma2);
    mu[0] = 0.0;
    return mu;
}

}  // namespace velmor::priors
