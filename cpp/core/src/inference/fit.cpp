// The empirical-Bayes fit: the mode of the Laplace approximation of p(theta | y) by a
// quasi-Newton method on central-difference gradients, a Gaussian approximation of theta from
// the numerical Hessian there, and the latent and predictor marginals at the mode.
#include "diagnostics.hpp"
#include "laplace.hpp"
#include "line_basin.hpp"
#include "marginals.hpp"
#include "numeric.hpp"
#include "velmor/core/inference/model.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace velmor::inference {

namespace {

constexpr double kGradientStep = 1e-3;  // internal scale
constexpr double kMaxStep = 2.0;        // largest change of one theta per iteration
// Relative rounding of log p(theta | y) as the Laplace approximation evaluates it: a gain below
// this cannot be told from no gain.
constexpr double kRounding = 1e-12;
// A search that goes no further is at the mode when the Newton step its gradient predicts moves
// theta by less than this many posterior standard deviations, far below what the reported
// marginals show; the Newton step taken at the mode then removes most of it.
constexpr double kModeDistance = 1e-3;
// Two searches are at the same mode when they are closer than this many standard deviations of
// theta (by the curvature at the better one): a second mode so close would have no valley from
// the first, and two searches that converge to one mode end within about kModeDistance. A
// further search stops once it comes this close to a mode found before, or once the Newton step
// that the curvature of that mode takes from where it is lands this close (see bound_for).
constexpr double kSameMode = 1.0;
// A mode is named in the warnings only where it carries mass worth a word: log p(theta | y)
// there within this many units of the highest mode, its peak density at least e^-10 (about 5e-5)
// of the highest's. Modes farther below are counted in the log. A switched-off component makes a
// local mode at its precision's prior mode on nearly every model, tens to thousands of units
// below; a series with a smooth and a rough trend has modes a few units apart.
constexpr double kNamedDepth = 10.0;
// The quasi-Newton estimate of the inverse curvature is stale, and is rescaled to the second
// differences, once it is farther than this factor from them on average over the theta along
// which log p is concave: the curvature of log p(theta | y) can fall by orders of magnitude from a
// start far in its tails to the mode (an estimate left from the tails then takes steps too short
// to get there, and predicts gains too small to tell from the mode). Correlated hyperparameters
// keep the two within a factor of a few tens.
constexpr double kStaleCurvature = 1e3;

std::string format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Where a hyperparameter's prior density on the internal scale peaks, if it does: the log-gamma
// at log(a / b), the penalised-complexity prior at 2 log lambda, the normal at its mean.
std::optional<double> prior_mode(const Prior& prior) {
    switch (prior.kind) {
    case PriorKind::LogGamma:
        if (prior.a > 0 && prior.b > 0) return std::log(prior.a / prior.b);
        return std::nullopt;
    case PriorKind::PcPrec: {
        const double lambda = -std::log(prior.b) / prior.a;
        if (lambda > 0 && std::isfinite(lambda)) return 2.0 * std::log(lambda);
        return std::nullopt;
    }
    case PriorKind::Normal:
        return prior.a;
    }
    return std::nullopt;
}

// log p(theta | y) up to a constant, over the free hyperparameters.
class Posterior {
public:
    Posterior(LaplaceModel& model, Eigen::VectorXd theta, std::vector<int> free)
        : model_(model), theta_(std::move(theta)), free_(std::move(free)) {}

    double operator()(const Eigen::VectorXd& z) {
        Eigen::VectorXd t = full(z);
        ++evaluations;
        model_.set_rounding_allowance(allowance);
        const double l = model_.evaluate(t);
        if (!std::isfinite(l)) return -std::numeric_limits<double>::infinity();
        rounding = model_.evaluation_rounding();
        worst = std::max(worst, rounding);
        return l + log_prior(z);
    }

    // The rounding of log p that the search resolves at a mode (see LaplaceModel::resolved_rounding).
    double resolved() const { return model_.resolved_rounding(); }

    // log p(theta | y) at z + h e_j for each theta j: the forward half of the central differences.
    Eigen::VectorXd forward(const Eigen::VectorXd& z, double h = kGradientStep) {
        Eigen::VectorXd up(z.size());
        for (Eigen::Index j = 0; j < z.size(); ++j) {
            Eigen::VectorXd a = z;
            a[j] += h;
            up[j] = (*this)(a);
        }
        return up;
    }

    // Central differences; where one side fails (the Laplace approximation there does not
    // exist), the one-sided difference from the other; NaN where both fail. With `curvature`,
    // also the second differences of the same evaluations (NaN where a side fails). With `up`,
    // the forward half already evaluated (see forward).
    Eigen::VectorXd gradient(const Eigen::VectorXd& z, double value, double h = kGradientStep,
                             Eigen::VectorXd* curvature = nullptr, const Eigen::VectorXd* up = nullptr) {
        Eigen::VectorXd g(z.size());
        if (curvature) curvature->resize(z.size());
        for (Eigen::Index j = 0; j < z.size(); ++j) {
            Eigen::VectorXd a = z, b = z;
            a[j] += h;
            b[j] -= h;
            const double fa = up ? (*up)[j] : (*this)(a), fb = (*this)(b);
            if (std::isfinite(fa) && std::isfinite(fb)) g[j] = (fa - fb) / (2 * h);
            else if (std::isfinite(fa)) g[j] = (fa - value) / h;
            else if (std::isfinite(fb)) g[j] = (value - fb) / h;
            else g[j] = std::numeric_limits<double>::quiet_NaN();
            if (curvature) {
                const double c = (fa - 2 * value + fb) / (h * h);
                (*curvature)[j] = std::isfinite(c) ? c : std::numeric_limits<double>::quiet_NaN();
            }
        }
        return g;
    }

    double log_prior(const Eigen::VectorXd& z) const {
        double v = 0;
        for (std::size_t j = 0; j < free_.size(); ++j)
            v += inference::log_prior(model_.layout().all[static_cast<std::size_t>(free_[j])].prior, z[static_cast<Eigen::Index>(j)]);
        return v;
    }

    Eigen::VectorXd full(const Eigen::VectorXd& z) const {
        Eigen::VectorXd t = theta_;
        for (std::size_t j = 0; j < free_.size(); ++j) t[free_[j]] = z[static_cast<Eigen::Index>(j)];
        return t;
    }

    int evaluations = 0;
    // The rounding of log p that the evaluations may have (see LaplaceModel::set_rounding_allowance;
    // 0: what the search resolves at a mode), and the estimates of the last evaluation's and of
    // the largest since `worst` was set to 0.
    double allowance = 0;
    double rounding = 0, worst = 0;

private:
    LaplaceModel& model_;
    Eigen::VectorXd theta_;
    std::vector<int> free_;
};

struct Optimum {
    Eigen::VectorXd z;
    double value = 0;
    Eigen::VectorXd gradient;
    Eigen::MatrixXd inverse_hessian;  // quasi-Newton estimate of the covariance
    int iterations = 0;
    ModeStatus status = ModeStatus::IterationLimit;
    std::vector<std::pair<Eigen::VectorXd, double>> path;  // the points it stood at, from its start
    bool joined = false;    // stopped next to the mode of an earlier search
    // Stopped above the gradient tolerance where its quasi-Newton curvature puts the mode: its
    // step shorter than kModeDistance, or its gain below the rounding of log p(theta | y).
    bool resolved = false;
};

// The mode of an earlier search: log p(theta | y) there, its negative Hessian and the inverse.
struct Neighbour {
    Eigen::VectorXd z;
    double value = 0;
    Eigen::MatrixXd hessian, covariance;
    // The points where the search that found it stood, from its start on, and log p there.
    std::vector<std::pair<Eigen::VectorXd, double>> path;
};

double largest(const Eigen::VectorXd& v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

// The squared distance from a to b in posterior standard deviations, by the negative Hessian H.
double distance2(const Eigen::VectorXd& a, const Eigen::VectorXd& b, const Eigen::MatrixXd& H) {
    const Eigen::VectorXd d = a - b;
    return d.dot(H * d);
}

// Whether z, where log p(theta | y) is `value`, is next to the mode n: within kSameMode standard
// deviations of it, and no higher (a point above n does not climb to it).
bool next_to(const Eigen::VectorXd& z, double value, const Neighbour& n) {
    return distance2(z, n.z, n.hessian) <= kSameMode * kSameMode &&
           value <= n.value + kRounding * (1 + std::fabs(n.value));
}

// Whether a search at z, where log p(theta | y) is `value` and its gradient g, is bound for the
// mode n: next to it, or below it where the Newton step that n's curvature takes from z, no
// longer than kMaxStep along any theta (the first step of a search that begins with that
// curvature), lands within kSameMode standard deviations of it. That needs the gradient at z to
// agree with n's quadratic model to within a standard deviation, which holds in the
// neighbourhood where that model describes log p; a longer step, which the search would not take
// at once, could step over another mode on the way.
bool bound_for(const Neighbour& n, const Eigen::VectorXd& z, double value, const Eigen::VectorXd& g) {
    if (next_to(z, value, n)) return true;
    const Eigen::VectorXd step = n.covariance * g;
    return value < n.value && largest(step) <= kMaxStep && distance2(z + step, n.z, n.hessian) <= kSameMode * kSameMode;
}

// Whether a search at z, where log p(theta | y) is `value` and its forward differences over
// kGradientStep are `up`, is bound for the mode n by bound_for with the forward differences'
// gradient: their truncation error, h/2 times the curvature (n's, where n's quadratic model holds
// and the test can pass), moves the Newton step by h/2 along each theta at most, which the test
// leaves as margin. A search needs the other half of the central differences only where it goes on.
bool bound_by_forward(const Neighbour& n, const Eigen::VectorXd& z, double value, const Eigen::VectorXd& up,
                      double rounding) {
    if (!up.allFinite()) return false;
    const Eigen::VectorXd g = (up.array() - value) / kGradientStep;
    const Eigen::VectorXd error =
        (0.5 * kGradientStep * n.hessian.diagonal().cwiseAbs()).array() + 2 * rounding / kGradientStep;
    const Eigen::VectorXd step = n.covariance * g;
    const double margin = std::sqrt(std::max(error.dot(n.covariance.cwiseAbs() * error), 0.0));
    return value < n.value && largest(step) + largest(n.covariance.cwiseAbs() * error) <= kMaxStep &&
           std::sqrt(distance2(z + step, n.z, n.hessian)) + margin <= kSameMode;
}

// The modes that the search from the initial values found, which every further search knows from
// its start. A further search is told of no other: so what each concludes, and the fit, depends
// neither on the order in which they run nor on how many run at once.
using Known = std::vector<Neighbour>;

// With one hyperparameter, whether the search at z, where log p(theta | y) is `value` with slope
// g and curvature c, is bound for the mode n (see walks_to in line_basin.hpp): the walk takes the
// search's own steps (line_step, at most kMaxStep) towards n, reading the slope at each point from
// a one-sided difference and the curvature from the change of the slope, until its next step
// comes next to n or reaches the chain of points along which the search that found n rose to it,
// log p rising towards n at every point, below n. That costs two evaluations of log p per step
// where the search takes three (its value and central difference).
bool bound_along_line(Posterior& f, const Eigen::VectorXd& z, double value, double g, double c, const Neighbour& n) {
    LineMode mode{n.z[0], n.value, kSameMode / std::sqrt(n.hessian(0, 0)), {}};
    for (const auto& [at, v] : n.path) mode.path.push_back({at[0], v});
    return walks_to([&](double t) { return f(Eigen::VectorXd::Constant(1, t)); }, z[0], value, g, c, mode, kMaxStep,
                    kGradientStep);
}

std::string point(const Eigen::VectorXd& z) {
    std::string out;
    for (Eigen::Index j = 0; j < z.size(); ++j) out += (j ? ", " : "") + format("%.6g", z[j]);
    return "(" + out + ")";
}

// Quasi-Newton (BFGS) ascent of log p(theta | y) from z, with `inverse_hessian` (when given) as
// the first estimate of the inverse curvature. A trial point where the Laplace approximation
// fails counts as no ascent, so the step shrinks; when no step along the quasi-Newton direction
// ascends, the search restarts once along the gradient before it gives up. The step is not
// halved below a gain that log p(theta | y) cannot resolve, and the search stops where the step
// its quasi-Newton curvature predicts is shorter than kModeDistance standard deviations: from
// there on the differences chase their own rounding (settle() judges the stop with the
// numerical Hessian). A further search (with `known`, the modes of the search from the initial
// values) stops (joined) once it is bound for one of them (see next_to, bound_for,
// bound_by_forward and, with one hyperparameter, bound_along_line). Without `stop_resolved` the
// search goes on past that point, to the gradient tolerance or until no step ascends. The
// curvature estimate is rescaled to the second differences where it has gone stale (see
// kStaleCurvature), and in a further search kept at them along each theta (see on_curvature).
// With more than one theta a further search also walks a theta out of a tail of log p(theta | y)
// (walk, from a start with `walk_first` at its prior's mode first along that one, walk_tail),
// steps by the curvature of a known mode where that brings it nearer (approach), and allows its
// evaluations the rounding that its differences resolve where it stands (central).
Optimum maximise(Posterior& f, Eigen::VectorXd z, const Eigen::MatrixXd* inverse_hessian, const Known* known,
                 const Options& options, const Progress& progress, bool stop_resolved = true,
                 Eigen::Index walk_first = -1) {
    const Eigen::Index d = z.size();
    Optimum out;
    // A further search with more than one theta begins by allowing its evaluations any rounding
    // that leaves their factorisation regular, and then as much as the differences at the point
    // before resolve (see central): far from a mode, where its gradient and curvature are large,
    // double precision then serves where what the search resolves at a mode would take
    // double-double (a start far out in a precision's tail, whose conditioning is past it).
    struct Reset {
        Posterior& f;
        ~Reset() { f.allowance = 0; }
    } reset{f};
    f.allowance = known && d > 1 ? std::numeric_limits<double>::infinity() : 0.0;
    double value = f(z);
    double value_rounding = f.rounding;
    if (!std::isfinite(value))
        throw InferenceError("the Laplace approximation failed at the initial values of the hyperparameters");
    out.path.emplace_back(z, value);
    out.z = z;
    out.value = value;
    auto next_to_known = [&](const Eigen::VectorXd& at, double at_value) {
        return known && std::any_of(known->begin(), known->end(),
                                    [&](const Neighbour& n) { return next_to(at, at_value, n); });
    };
    if (next_to_known(z, value)) {
        out.joined = true;
        return out;
    }
    // The log's line of an iteration that ended at `where`, with the gradient there when it has one.
    auto iteration_line = [&](int at, const Eigen::VectorXd& where, double where_value, const Eigen::VectorXd* slope,
                              const std::string& note) {
        std::ostringstream line;
        line << "  iteration " << at + 1 << ": log p(theta | y) = " << format("%.10g", where_value) << ", theta =";
        for (Eigen::Index j = 0; j < d; ++j) line << ' ' << format("%.6g", where[j]);
        if (slope) line << ", largest gradient " << format("%.3g", largest(*slope));
        line << note;
        return line.str();
    };
    int it = 0;
    // A walk of a further search along theta `along` from z towards `to` (which may be infinite),
    // the other theta held: its points lie at most kMaxStep apart, the last at `to`, one
    // evaluation each, and log p(theta | y) must rise at every one; the walk ends at the last
    // that rose, or next to a known mode (joined). A mode on the way shows as a fall at some
    // point, as it would to the search's own steps of kMaxStep; only one whose rise and fall
    // both fit between two points escapes it. Whether it moved.
    auto walk = [&](Eigen::Index along, double to) {
        constexpr int kWalkPoints = 25;
        Eigen::VectorXd at = z;
        double at_value = value, at_rounding = value_rounding;
        for (int k = 0; k < kWalkPoints && !out.joined && at[along] != to; ++k) {
            Eigen::VectorXd next = at;
            next[along] = std::clamp(to, at[along] - kMaxStep, at[along] + kMaxStep);
            const double v = f(next);
            if (!(v > at_value + kRounding * (1 + std::fabs(at_value)) + at_rounding + f.rounding)) break;
            at = next;
            at_value = v;
            at_rounding = f.rounding;
            out.path.emplace_back(at, at_value);
            out.joined = next_to_known(at, at_value);
        }
        if (at == z) return false;
        z = at;
        value = at_value;
        value_rounding = at_rounding;
        return true;
    };
    // A further start with one theta at its prior's mode (a component switched off) first walks
    // that theta towards the highest known mode's, before its gradient, which from a start far
    // out in a precision's tail costs 2d + 1 evaluations where the factorisation is at its worst.
    if (known && !known->empty() && d > 1 && walk_first >= 0 && walk_first < d) {
        const Neighbour& top = *std::max_element(known->begin(), known->end(), [](const Neighbour& a, const Neighbour& b) {
            return a.value < b.value;
        });
        if (walk(walk_first, top.z[walk_first])) {
            ++it;
            if (progress)
                progress(iteration_line(it - 1, z, value, nullptr, ", a walk along theta " + std::to_string(walk_first + 1)));
        }
        if (out.joined) {
            out.z = z;
            out.value = value;
            out.iterations = it;
            return out;
        }
    }
    // A further search takes the forward half of the differences at each point first, and stops
    // where they show it bound for a known mode (see bound_by_forward). With more than one theta,
    // where the Newton step that the known mode's curvature takes from there, no longer than
    // kMaxStep along any theta, ascends and lands at most half as many of its standard deviations
    // from it as the search stands, the search takes that step (the step of a search whose
    // curvature estimate is that mode's, where the gradient agrees with the mode's quadratic
    // model that far) and looks again, without the other half: from a point 5 standard deviations
    // from the mode, one such step and one look end it, where its own step and its gradient there
    // left it just outside one standard deviation. With one theta the walk to the mode decides
    // (see bound_along_line). Joined, Central where the search needs the central differences
    // (`up` holds their forward half at `at`), Moved where it took such steps before that.
    enum class Approach { Joined, Central, Moved };
    // `announce`, where given, is called once before the first such step.
    auto approach = [&](Eigen::VectorXd& at, double& at_value, double& at_rounding, Eigen::VectorXd& up,
                        const std::function<void()>& announce = {}) {
        bool moved = false;
        for (;;) {
            f.worst = at_rounding;
            up = f.forward(at);
            if (std::any_of(known->begin(), known->end(),
                            [&](const Neighbour& n) { return bound_by_forward(n, at, at_value, up, f.worst); }))
                return Approach::Joined;
            if (d == 1 || !up.allFinite() || it + 1 >= options.max_optimiser_iterations) break;
            const Eigen::VectorXd slope = (up.array() - at_value) / kGradientStep;
            Eigen::VectorXd step;
            for (const Neighbour& n : *known) {
                const Eigen::VectorXd s = n.covariance * slope;
                if (at_value < n.value && largest(s) <= kMaxStep &&
                    distance2(at + s, n.z, n.hessian) <= 0.25 * distance2(at, n.z, n.hessian)) {
                    step = s;
                    break;
                }
            }
            if (step.size() == 0) break;
            const double v = f(at + step);
            if (!(v >= at_value + 1e-4 * slope.dot(step))) break;
            if (!moved && announce) announce();
            at += step;
            at_value = v;
            at_rounding = f.rounding;
            out.path.emplace_back(at, at_value);
            moved = true;
            ++it;
            if (progress)
                progress(iteration_line(it - 1, at, at_value, nullptr, ", a step by the curvature of the mode found before"));
            if (next_to_known(at, at_value)) return Approach::Joined;
        }
        return moved ? Approach::Moved : Approach::Central;
    };
    // The rounding of log p(theta | y) that the central differences at a point with gradient g and
    // curvature c resolve: a thousandth of what they show along each theta (of h |g_j| for the
    // gradient, of h^2 |c_j| / 4 for the second differences, which take it four times), so that
    // neither the step nor the curvature estimate moves by more than that share; where the
    // gradient is small (next to a mode) that is less than the search resolves at a mode, which
    // then holds (every evaluation resolves that much).
    auto need = [&](const Eigen::VectorXd& grad, const Eigen::VectorXd& c) {
        constexpr double kShare = 1e-3;
        if (!grad.allFinite() || !c.allFinite()) return f.resolved();
        double least = std::numeric_limits<double>::infinity();
        for (Eigen::Index j = 0; j < d; ++j)
            least = std::min({least, kGradientStep * std::fabs(grad[j]),
                              kGradientStep * kGradientStep * std::fabs(c[j]) / 4});
        return std::max(f.resolved(), kShare * least);
    };
    Eigen::VectorXd curvature, up;
    // The central differences at `at` (their forward half `up` taken there with an allowance, or
    // none), checked against need: where the evaluations' rounding passed what they resolve, the
    // value and the differences are taken again without an allowance. The evaluations after them
    // are allowed a tenth of what these resolve (the gradient falls on the way to a mode).
    auto central = [&](const Eigen::VectorXd& at, double& at_value, double& at_rounding, Eigen::VectorXd* half) {
        Eigen::VectorXd grad = f.gradient(at, at_value, kGradientStep, &curvature, half);
        if (f.allowance > 0) {
            if (!(std::max(at_rounding, f.worst) <= need(grad, curvature))) {
                f.allowance = 0;
                at_value = f(at);
                at_rounding = f.rounding;
                grad = f.gradient(at, at_value, kGradientStep, &curvature);
            }
            f.allowance = 0.1 * need(grad, curvature);
        }
        return grad;
    };
    if (known && approach(z, value, value_rounding, up) == Approach::Joined) {
        out.joined = true;
        out.z = z;
        out.value = value;
        out.iterations = it;
        return out;
    }
    if (!known) f.worst = value_rounding;
    Eigen::VectorXd g = central(z, value, value_rounding, known ? &up : nullptr);
    if (!g.allFinite())
        throw InferenceError("the Laplace approximation failed next to the initial values of the hyperparameters");
    // With one hyperparameter, walks to the known modes (see bound_along_line) from where the
    // search stands with its gradient and curvature, towards the nearest mode that way above it,
    // each mode once.
    std::vector<const Neighbour*> walked;
    auto walks_to_mode = [&]() {
        if (!known || d != 1 || !curvature.allFinite()) return false;
        const Neighbour* nearest = nullptr;
        for (const Neighbour& n : *known) {
            const double toward = n.z[0] - z[0];
            if (toward * g[0] > 0 && n.value > value &&
                (!nearest || std::fabs(toward) < std::fabs(nearest->z[0] - z[0])))
                nearest = &n;
        }
        if (!nearest || std::find(walked.begin(), walked.end(), nearest) != walked.end()) return false;
        walked.push_back(nearest);
        return bound_along_line(f, z, value, g[0], curvature[0], *nearest);
    };
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(d, d);
    Eigen::MatrixXd Hinv = I;
    bool scaled = false, steepest = true;
    // The second differences of the gradient's evaluations give the curvature along each theta
    // for free: the first estimate of the inverse Hessian where log p is concave along each, and
    // with one hyperparameter the Newton step at every point.
    auto newton = [&](const Eigen::VectorXd& c) {
        if (!((c.array() < 0).all() && c.allFinite())) return false;
        Hinv = (-c).cwiseInverse().asDiagonal();
        scaled = true;
        return true;
    };
    if (inverse_hessian && inverse_hessian->allFinite()) {
        Hinv = *inverse_hessian;
        scaled = true;
    } else {
        newton(curvature);
    }
    // The estimate against the second differences along each theta where log p is concave: when
    // they are a factor kStaleCurvature apart on (geometric) average, the estimate is rescaled to
    // them, its correlations kept.
    auto rescale = [&](const Eigen::VectorXd& c) {
        if (!scaled || !c.allFinite()) return false;
        double log_ratio = 0.0;
        int concave = 0;
        for (Eigen::Index j = 0; j < d; ++j)
            if (c[j] < 0 && Hinv(j, j) > 0) {
                log_ratio += std::log(Hinv(j, j) * -c[j]);
                ++concave;
            }
        if (concave == 0 || std::fabs(log_ratio / concave) < std::log(kStaleCurvature)) return false;
        Hinv *= std::exp(-log_ratio / concave);
        return true;
    };
    // A further search keeps the estimate along each theta at the second differences there, where
    // log p is concave along it, and where it is not at the step of kMaxStep along it (no mode
    // lies where log p is convex, and the search goes as far as its cap there), its correlations
    // kept: it starts far out in the tail of one precision, where the curvature along that theta
    // falls by orders of magnitude on the way to the mode and the others' barely changes, and an
    // estimate that learns it from the steps lagged behind along the one and crept along the
    // others (on a gaussian model of five hyperparameters, 108 iterations of its six further
    // searches where 30 do; on the guide's first model, a poisson one of two, 13 where 8 do).
    auto on_curvature = [&](const Eigen::VectorXd& c, const Eigen::VectorXd& grad) {
        if (!c.allFinite()) return;
        for (Eigen::Index j = 0; j < d; ++j) {
            if (!(Hinv(j, j) > 0)) continue;
            double target = 0;
            if (c[j] < 0) target = 1.0 / -c[j];
            else if (grad[j] != 0) target = kMaxStep / std::fabs(grad[j]);
            if (!(target > 0)) continue;
            const double scale = std::sqrt(target / Hinv(j, j));
            Hinv.row(j) *= scale;
            Hinv.col(j) *= scale;
            scaled = true;
        }
    };
    // At the mode: the gradient is below the tolerance, or (on large problems, where log p(theta
    // | y) is a big number) the gain that a quasi-Newton step predicts is below its rounding.
    auto at_mode = [&](const Eigen::VectorXd& grad, double v) {
        return largest(grad) < options.optimiser_tolerance ||
               (scaled && 0.5 * grad.dot(Hinv * grad) <= 1e-15 * (1 + std::fabs(v)));
    };
    // A further search walks a theta that lies far out in a tail of log p(theta | y) along it (see
    // walk) towards where that tail's own shape puts the maximum along it: log p(theta | y) along
    // a precision's log theta is about a theta - b e^theta in its tails (the precision's power and
    // its quadratic form), whose maximiser lies at theta + log(1 - g / c) from a point with slope
    // g and curvature c, where the Newton step -g / c is about 1 on the far side (a search from a
    // precision at its prior's mode crept down by 1 per iteration, 2d + 1 evaluations each) and
    // no guide on the near one. Where that shape has no maximum (g / c >= 1) or log p is convex
    // along the theta, the walk goes on while log p rises. The theta walked is the one with the
    // steepest slope among those whose maximum along them lies beyond kMaxStep; the search then
    // goes on from where the walk ended, with its gradient there.
    auto walk_tail = [&]() -> bool {
        if (!curvature.allFinite()) return false;
        Eigen::Index along = -1;
        double reach = 0;
        for (Eigen::Index j = 0; j < d; ++j) {
            if (!(g[j] != 0)) continue;
            double r = std::copysign(std::numeric_limits<double>::infinity(), g[j]);
            if (curvature[j] < 0 && g[j] / curvature[j] < 1) {
                r = std::log1p(-g[j] / curvature[j]);
                if (!(std::fabs(r) > kMaxStep)) continue;
            }
            if (along < 0 || std::fabs(g[j]) > std::fabs(g[along])) {
                along = j;
                reach = r;
            }
        }
        if (along < 0 || !walk(along, z[along] + reach)) return false;
        ++it;
        if (progress) progress(iteration_line(it - 1, z, value, nullptr, ", a walk along theta " + std::to_string(along + 1)));
        if (!out.joined && !(out.joined = approach(z, value, value_rounding, up) == Approach::Joined))
            g = central(z, value, value_rounding, &up);
        return true;
    };
    while (it < options.max_optimiser_iterations) {
        if (at_mode(g, value)) {
            out.status = ModeStatus::Converged;
            break;
        }
        if (known && (std::any_of(known->begin(), known->end(),
                                  [&](const Neighbour& n) { return bound_for(n, z, value, g); }) ||
                      walks_to_mode())) {
            out.joined = true;
            break;
        }
        if (stop_resolved && scaled && g.dot(Hinv * g) <= kModeDistance * kModeDistance) {
            out.resolved = true;
            out.status = ModeStatus::Stalled;
            break;
        }
        if (known && d > 1 && walk_tail()) {
            if (out.joined) break;
            if (!g.allFinite()) {  // as after a step: stop short of the new point's neighbourhood
                out.status = ModeStatus::Stalled;
                break;
            }
            continue;
        }
        if (known) on_curvature(curvature, g);
        Eigen::VectorXd p = Hinv * g;
        if (!(p.dot(g) > 0)) {
            Hinv = I;
            scaled = false;
            p = g;
        }
        steepest = Hinv == I;
        const double big = largest(p);
        if (big > kMaxStep) {
            // A further search caps each theta's step on its own, where that still ascends: a
            // start with a precision at its prior's mode lies far out in an exponential tail along
            // that theta (a Newton step of about 1 each iteration), while the steps of the others,
            // whose curvature there says little, hit the cap; scaling the whole step to their cap
            // left the far theta moving by a few hundredths per iteration (69 iterations in place
            // of 16 on a gaussian model of five hyperparameters). The search from the initial
            // values keeps the scaled step, and with it its path and the mode it reaches.
            const Eigen::VectorXd clamped = p.cwiseMax(-kMaxStep).cwiseMin(kMaxStep);
            if (known && clamped.dot(g) > 0) p = clamped;
            else p *= kMaxStep / big;
        }
        double alpha = 1.0, next = f(z + p);
        const double resolution = kRounding * (1 + std::fabs(value));
        for (int k = 0; k < 50 && !(next >= value + 1e-4 * alpha * g.dot(p)) && alpha * g.dot(p) > resolution; ++k) {
            alpha *= 0.5;
            next = f(z + alpha * p);
        }
        if (!(next >= value)) {
            if (steepest) {  // no ascent even along the gradient: as good as it gets
                out.status = ModeStatus::Stalled;
                break;
            }
            Hinv = I;
            scaled = false;
            ++it;
            continue;
        }
        const Eigen::VectorXd s = alpha * p;
        Eigen::VectorXd z_next = z + s;
        out.path.emplace_back(z_next, next);
        // No gradient needed where the search stops there.
        double next_rounding = f.rounding;
        Approach approached = Approach::Central;
        // Where steps by a known mode's curvature follow, this step's line comes before theirs.
        const Eigen::VectorXd stepped = z_next;
        const double stepped_value = next;
        bool told = false;
        const auto tell = [&] {
            ++it;
            told = true;
            if (progress) progress(iteration_line(it - 1, stepped, stepped_value, nullptr, ""));
        };
        if (next_to_known(z_next, next) ||
            (known && (approached = approach(z_next, next, next_rounding, up, tell)) == Approach::Joined)) {
            z = z_next;
            value = next;
            if (!told) ++it;
            out.joined = true;
            break;
        }
        if (!known) f.worst = next_rounding;
        const Eigen::VectorXd g_next = central(z_next, next, next_rounding, known ? &up : nullptr);
        if (!g_next.allFinite()) {  // the neighbourhood of the new point fails: stop short of it
            out.status = ModeStatus::Stalled;
            break;
        }
        z = z_next;
        const Eigen::VectorXd y = g - g_next;  // gradient change of the function minimised, -log p
        const double sy = s.dot(y);
        if (approached == Approach::Moved) {  // s is not the way from the gradient before
        } else if (d == 1 && newton(curvature)) {
        } else if (rescale(curvature)) {
            if (progress) progress("    the curvature changed by orders of magnitude: its estimate is rescaled");
        } else if (sy > 1e-12 * s.norm() * y.norm()) {
            if (!scaled) {
                Hinv *= sy / y.squaredNorm();
                scaled = true;
            }
            const double rho = 1.0 / sy;
            Hinv = (I - rho * s * y.transpose()) * Hinv * (I - rho * y * s.transpose()) + rho * s * s.transpose();
        }
        const double change = next - value;
        value = next;
        value_rounding = next_rounding;
        g = g_next;
        if (!told) {
            ++it;
            if (progress) progress(iteration_line(it - 1, z, value, &g, ""));
        }
        if (largest(s) < 1e-10 && std::fabs(change) < 1e-13 * (1 + std::fabs(value))) {
            out.status = at_mode(g, value) ? ModeStatus::Converged : ModeStatus::Stalled;
            break;
        }
    }
    out.z = z;
    out.value = value;
    out.gradient = g;
    out.inverse_hessian = Hinv;
    out.iterations = it;
    if (at_mode(g, value)) out.status = ModeStatus::Converged;
    // A stop that the gain its curvature predicts calls the mode, above the gradient tolerance,
    // is judged with the numerical Hessian like one whose step is too short to matter.
    if (out.status == ModeStatus::Converged && !(largest(g) < options.optimiser_tolerance)) out.resolved = true;
    return out;
}

// The negative Hessian of log p(theta | y) by central differences: the second differences along
// each theta, and each cross term from the differences along the diagonal i + j and those along
// i and j, f(+i+j) + f(-i-j) - f(+i) - f(-i) - f(+j) - f(-j) + 2 f(0) = 2 h_i h_j H_ij + O(h^4):
// two evaluations per pair where the four corners take four, with the same order of truncation
// error.
Eigen::MatrixXd negative_hessian(Posterior& f, const Eigen::VectorXd& z, double value, const Eigen::VectorXd& steps) {
    const Eigen::Index d = z.size();
    Eigen::MatrixXd H(d, d);
    Eigen::VectorXd up(d), down(d);
    for (Eigen::Index i = 0; i < d; ++i) {
        Eigen::VectorXd a = z, b = z;
        a[i] += steps[i];
        b[i] -= steps[i];
        up[i] = f(a);
        down[i] = f(b);
        H(i, i) = -(up[i] - 2 * value + down[i]) / (steps[i] * steps[i]);
    }
    for (Eigen::Index i = 0; i < d; ++i)
        for (Eigen::Index j = 0; j < i; ++j) {
            Eigen::VectorXd pp = z, mm = z;
            pp[i] += steps[i]; pp[j] += steps[j];
            mm[i] -= steps[i]; mm[j] -= steps[j];
            const double diagonal = f(pp) + f(mm) - up[i] - down[i] - up[j] - down[j] + 2 * value;
            H(i, j) = H(j, i) = -diagonal / (2 * steps[i] * steps[j]);
        }
    return H;
}

// Where a search ended, judged with the numerical Hessian there.
struct Mode {
    Eigen::VectorXd z;
    double value = 0;
    ModeStatus status = ModeStatus::IterationLimit;
    double gradient = 0;       // largest component where the search stopped
    Eigen::MatrixXd hessian;   // negative Hessian, made positive definite where it was not
    Eigen::MatrixXd covariance;
    bool definite = true;      // the negative Hessian was positive definite as computed
};

// The numerical Hessian at the end of a search, the judgement whether the search is at the
// mode, and for a mode one Newton step on that Hessian.
Mode settle(Posterior& posterior, const Optimum& opt, const Options& options, const Progress& progress) {
    auto say = [&](const std::string& line) {
        if (progress) progress(line);
    };
    const Eigen::Index d = opt.z.size();
    Mode m;
    m.z = opt.z;
    m.value = opt.value;
    m.status = opt.status;
    Eigen::VectorXd steps(d);
    for (Eigen::Index j = 0; j < d; ++j)
        steps[j] = std::clamp(0.2 * std::sqrt(std::max(opt.inverse_hessian(j, j), 0.0)), 1e-3, 0.05);
    Eigen::MatrixXd H = negative_hessian(posterior, m.z, m.value, steps);
    Eigen::LLT<Eigen::MatrixXd> llt(H);
    m.definite = llt.info() == Eigen::Success && H.allFinite();
    if (!m.definite) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H.allFinite() ? H : Eigen::MatrixXd::Identity(d, d));
        Eigen::VectorXd ev = es.eigenvalues().cwiseAbs();
        const double floor = std::max(1e-6 * ev.maxCoeff(), 1e-8);
        ev = ev.cwiseMax(floor);
        H = es.eigenvectors() * ev.asDiagonal() * es.eigenvectors().transpose();
    }
    m.hessian = H;
    Eigen::MatrixXd cov = H.inverse();
    m.covariance = 0.5 * (cov + cov.transpose());
    Eigen::VectorXd gradient = opt.gradient;
    if (!(largest(opt.gradient) < options.optimiser_tolerance)) {
        // The gradient reads above the tolerance, yet the search goes no further, or calls the
        // mode on its own estimate of the curvature. Only the numerical Hessian decides: where
        // it is not negative definite no distance in standard deviations means anything, and
        // the point is no mode. It is at the mode when the Newton step that gradient predicts
        // is too small to matter: within
        // kModeDistance standard deviations of theta, or with a gain below what the
        // evaluations of log p(theta | y) resolve. That holds on the problem's own scale:
        // log p(theta | y) and the rounding of its differences grow with the data, its
        // curvature with them. Where the curvature is large, the central differences'
        // truncation error (of order h^2) alone can keep the gradient up; where the gradient
        // does not pass, Richardson extrapolation from h and h/2 removes that error (at the
        // price of more rounding) and is judged too.
        auto resolved = [&](const Eigen::VectorXd& g) {
            const double decrement = g.dot(m.covariance * g);
            return g.allFinite() && (largest(g) < options.optimiser_tolerance ||
                                     decrement <= kModeDistance * kModeDistance ||
                                     0.5 * decrement <= kRounding * (1 + std::fabs(m.value)));
        };
        bool at = m.definite && resolved(opt.gradient);
        if (!at && m.definite) {
            const Eigen::VectorXd half = posterior.gradient(m.z, m.value, 0.5 * kGradientStep);
            const Eigen::VectorXd refined = (4 * half - opt.gradient) / 3;
            if ((at = resolved(refined))) gradient = refined;
        }
        if (at) {
            m.status = ModeStatus::Converged;
            say(format("  the search stopped with a gradient of %.3g, %.3g standard deviations from the mode: at the mode",
                       largest(gradient), std::sqrt(std::max(gradient.dot(m.covariance * gradient), 0.0))));
        } else if (m.status == ModeStatus::Converged) {
            m.status = ModeStatus::Stalled;
            say(format("  the search stopped with a gradient of %.3g where the numerical Hessian does not confirm a mode",
                       largest(gradient)));
        }
    }
    m.gradient = largest(gradient);
    if (m.status == ModeStatus::Converged && m.definite) {
        // One Newton step on the numerical Hessian takes the mode from the optimiser's
        // tolerance to the precision of the differences.
        const Eigen::VectorXd delta = m.covariance * gradient;
        if (delta.allFinite() && largest(delta) <= 0.1) {
            const double v = posterior(m.z + delta);
            const bool taken = v >= m.value - 1e-12 * (1 + std::fabs(m.value));
            if (taken) {
                m.z += delta;
                m.value = v;
            }
            say(format("  Newton step on the numerical Hessian: largest change %.3g, log p(theta | y) = %.10g",
                       largest(delta), v) + (taken ? "" : ", not taken"));
        }
    }
    return m;
}

Neighbour neighbour(const Mode& m, std::vector<std::pair<Eigen::VectorXd, double>> path) {
    return {m.z, m.value, m.hessian, m.covariance, std::move(path)};
}

// A mode at the gradient tolerance more than kNamedDepth below one that a search before found:
// it is neither the result nor named, so it needs no numerical Hessian; the quasi-Newton
// estimate of the curvature tells it apart from the other modes. Empty where that estimate is
// not positive definite.
std::optional<Mode> low_mode(const Optimum& opt, const Known* known, const Options& options) {
    if (!known || known->empty() || opt.status != ModeStatus::Converged ||
        !(largest(opt.gradient) < options.optimiser_tolerance))
        return std::nullopt;
    const double top = std::max_element(known->begin(), known->end(), [](const Neighbour& a, const Neighbour& b) {
                           return a.value < b.value;
                       })->value;
    if (!(opt.value < top - kNamedDepth)) return std::nullopt;
    const Eigen::LLT<Eigen::MatrixXd> llt(opt.inverse_hessian);
    if (llt.info() != Eigen::Success || !opt.inverse_hessian.allFinite()) return std::nullopt;
    Mode m;
    m.z = opt.z;
    m.value = opt.value;
    m.status = ModeStatus::Converged;
    m.gradient = largest(opt.gradient);
    m.covariance = opt.inverse_hessian;
    m.hessian = llt.solve(Eigen::MatrixXd::Identity(opt.z.size(), opt.z.size()));
    return m;
}

// A search from z: maximise() and settle(). Where maximise() stopped on its quasi-Newton
// estimate of the mode and the numerical Hessian does not confirm it, the search goes on once
// from there, with that Hessian's curvature in place of its own estimate: where it is negative
// definite its inverse; where it is not (a ridge or a flat direction of log p(theta | y), where no
// distance in standard deviations means anything) with its eigenvalues made positive, and then
// to the gradient tolerance. A further search (with `known`) may stop bound for a known mode, and
// ends at a low mode without settle() (see low_mode).
struct Search {
    Mode mode;
    bool joined = false;
    int iterations = 0;
    std::vector<std::pair<Eigen::VectorXd, double>> path;  // where maximise() stood, in turn
};

Search search(Posterior& posterior, const Eigen::VectorXd& z, const Known* known, const Options& options,
              const Progress& progress, Eigen::Index walk_first = -1) {
    Search out;
    Optimum opt = maximise(posterior, z, nullptr, known, options, progress, true, walk_first);
    out.iterations = opt.iterations;
    out.path = opt.path;
    if ((out.joined = opt.joined)) return out;
    if (std::optional<Mode> low = low_mode(opt, known, options)) {
        if (progress) progress(format("  a mode more than %g below one found before", kNamedDepth));
        out.mode = *low;
        return out;
    }
    out.mode = settle(posterior, opt, options, progress);
    if (opt.resolved && out.mode.status != ModeStatus::Converged) {
        if (progress) progress("  the numerical Hessian puts the mode farther: the search goes on");
        opt = maximise(posterior, out.mode.z, &out.mode.covariance, known, options, progress, out.mode.definite);
        out.iterations += opt.iterations;
        out.path.insert(out.path.end(), opt.path.begin(), opt.path.end());
        if ((out.joined = opt.joined)) return out;
        out.mode = settle(posterior, opt, options, progress);
    }
    return out;
}

// A further start of the search, and where it was taken from.
struct Start {
    Eigen::VectorXd z;
    std::string origin;
    Eigen::Index at_prior_mode = -1;  // the theta put at its prior's mode, if any
};

// The further starts: values taken from the data, and that start with each free hyperparameter
// in turn at its prior's mode (a component switched off, where a missed mode mostly lies).
std::vector<Start> further_starts(const LaplaceModel& model, const Eigen::VectorXd& theta, const std::vector<int>& free) {
    const HyperLayout& layout = model.layout();
    const auto d = static_cast<Eigen::Index>(free.size());
    const Eigen::VectorXd from_data = model.data_start(theta);
    Eigen::VectorXd start(d);
    for (Eigen::Index j = 0; j < d; ++j) start[j] = from_data[free[static_cast<std::size_t>(j)]];
    std::vector<Start> starts{{start, "a start taken from the data"}};
    for (Eigen::Index j = 0; j < d; ++j) {
        const Hyperparameter& h = layout.all[static_cast<std::size_t>(free[static_cast<std::size_t>(j)])];
        const std::optional<double> mode = prior_mode(h.prior);
        if (!mode) continue;
        Eigen::VectorXd corner = start;
        corner[j] = *mode;
        std::string name = h.name.empty() ? "theta " + std::to_string(j + 1) : "the " + h.name;
        if (!h.name.empty()) name[4] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[4])));
        starts.push_back({corner, "a start taken from the data with " + name + " at its prior's mode", j});
    }
    return starts;
}

// What a further search came to: its progress (told after the first search's) and, where it
// converged on its own, the mode.
struct Outcome {
    std::vector<std::string> lines;
    std::optional<Mode> mode;
    int iterations = 0;
};

// The further search from `start`, knowing the modes of the search from the initial values. Where
// it starts or comes next to one of them, or is bound for one, stops short of a mode, or the
// Laplace approximation fails at its start, it is left out.
Outcome further_search(Posterior& posterior, const Start& start, const Known& known, const Options& options) {
    Outcome out;
    const Progress progress = [&](const std::string& line) { out.lines.push_back(line); };
    progress("optimising the hyperparameters from " + start.origin + ", theta = " + point(start.z));
    try {
        const Search s = search(posterior, start.z, &known, options, progress, start.at_prior_mode);
        out.iterations = s.iterations;
        if (s.joined) {
            progress("  bound for a mode found before");
        } else if (s.mode.status != ModeStatus::Converged) {
            progress("  that search stopped short of a mode and is left out");
        } else {
            out.mode = s.mode;
        }
    } catch (const InferenceError&) {
        progress("  the Laplace approximation fails at that start or next to it; it is left out");
    }
    return out;
}

// The further searches on threads of their own, each with its own copy of the model. The threads
// start with the fit and set up their models while the search from the initial values runs (the
// only work they do beside it); start() hands them its modes and they take the starts in turn,
// the calling thread too (finish()), which then waits for them and passes on an error other than
// a failed Laplace approximation. A crew not started is told to stop, and waited for, when it goes.
class Crew {
public:
    Crew(const Problem& problem, const Eigen::VectorXd& theta, const std::vector<int>& free,
         const std::vector<Start>& starts, std::vector<Outcome>& outcomes, int workers)
        : problem_(problem), theta_(theta), free_(free), starts_(starts), outcomes_(outcomes), order_(starts.size()) {
        // The starts farthest from the start taken from the data (the first) are taken first:
        // their searches are the longest. The order changes when each search ends, not where.
        for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = k;
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
            return largest(starts[a].z - starts[0].z) > largest(starts[b].z - starts[0].z);
        });
        for (int w = 0; w < workers; ++w) workers_.emplace_back([this] { guarded([this] { work(); }); });
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stopped_ = true;
        }
        ready_.notify_all();
        join();
    }

    // The modes of the search from the initial values, and the threads each search's passes over
    // the observations take.
    void start(const Known& known, int threads) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            known_ = &known;
            threads_ = threads;
        }
        ready_.notify_all();
    }

    // Takes the starts left on this thread too, with `posterior`, then waits for the searches;
    // the Laplace approximations of the crew's own.
    int finish(Posterior& posterior) {
        guarded([&] { take(posterior, *known_); });
        join();
        if (error_) std::rethrow_exception(error_);
        return evaluations_.load();
    }

private:
    void work() {
        LaplaceModel model(problem_);
        const Known* known = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock_);
            ready_.wait(guard, [&] { return stopped_ || known_; });
            if (stopped_) return;
            known = known_;
            model.set_threads(threads_);
        }
        Posterior posterior(model, theta_, free_);
        take(posterior, *known);
        evaluations_ += posterior.evaluations;
    }
    void take(Posterior& posterior, const Known& known) {
        for (std::size_t taken = next_++; taken < starts_.size() && !failed_.load(); taken = next_++) {
            const std::size_t k = order_[taken];
            outcomes_[k] = further_search(posterior, starts_[k], known, problem_.options);
        }
    }
    // Runs `body`, keeping the first error of any thread and stopping the rest.
    template <class Body>
    void guarded(Body&& body) {
        try {
            body();
        } catch (...) {
            const std::lock_guard<std::mutex> guard(lock_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true);
        }
    }
    void join() {
        for (std::thread& t : workers_)
            if (t.joinable()) t.join();
    }

    const Problem& problem_;
    const Eigen::VectorXd& theta_;
    const std::vector<int>& free_;
    const std::vector<Start>& starts_;
    std::vector<Outcome>& outcomes_;
    std::vector<std::size_t> order_;  // of taking the starts
    std::atomic<std::size_t> next_{0};
    std::atomic<int> evaluations_{0};
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::condition_variable ready_;
    const Known* known_ = nullptr;  // set by start()
    int threads_ = 1;
    bool stopped_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> workers_;  // last: started once the rest is in place
};

// The highest of the first search's mode and those of the further searches, told in the order of
// their starts; a mode within kSameMode standard deviations of one before it is that one. The
// warning names the modes within kNamedDepth of the highest, where there are more than one; the
// others are counted in result.unnamed_modes.
Mode highest_mode(const Mode& first, const std::vector<Start>& starts, const std::vector<Outcome>& outcomes,
                  const std::function<void(const std::string&)>& say, Fit& result) {
    struct Found {
        Mode mode;
        std::string origin;
    };
    std::vector<Found> found{{first, "the initial values"}};
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const Outcome& o = outcomes[k];
        for (const std::string& line : o.lines) say(line);
        result.optimiser_iterations += o.iterations;
        if (!o.mode) continue;
        const auto same = std::find_if(found.begin(), found.end(), [&](const Found& f) {
            const Mode& top = o.mode->value > f.mode.value ? *o.mode : f.mode;
            return distance2(o.mode->z, f.mode.z, top.hessian) <= kSameMode * kSameMode;
        });
        if (same != found.end()) say("  at the mode found from " + same->origin);
        else found.push_back({*o.mode, starts[k].origin});
    }
    const auto top = std::max_element(found.begin(), found.end(),
                                      [](const Found& a, const Found& b) { return a.mode.value < b.mode.value; });
    const double floor = top->mode.value - kNamedDepth;
    std::vector<const Found*> named;
    for (const Found& f : found)
        if (f.mode.value >= floor) named.push_back(&f);
    result.unnamed_modes = static_cast<int>(found.size() - named.size());
    if (named.size() > 1) {
        std::string list;
        for (std::size_t k = 0; k < named.size(); ++k)
            list += std::string(k == 0 ? "" : k + 1 == named.size() ? " and " : ", ") +
                    format("%.10g", named[k]->mode.value) + " at theta = " + point(named[k]->mode.z) + " (from " +
                    named[k]->origin + ")";
        result.warnings.push_back("log p(theta | y) has more than one mode: " + list + "; the results are at the " +
                                  (named.size() == 2 ? "higher" : "highest") + " one");
    }
    return top->mode;
}

void summarise_set(MarginalSet& set, const Eigen::VectorXd& mean, const Eigen::VectorXd& var, Eigen::Index start,
                   Eigen::Index n, Map map, const SummaryOptions& so) {
    reserve(set, n, so);
    for (Eigen::Index i = 0; i < n; ++i) summarise(set, i, mean[start + i], std::sqrt(var[start + i]), map, so);
}

}  // namespace

Fit fit(const Problem& problem, const Progress& progress) {
    const auto started = std::chrono::steady_clock::now();
    auto say = [&](const std::string& line) {
        if (progress) progress(line);
    };
    LaplaceModel model(problem);
    const HyperLayout& layout = model.layout();
    const Options& options = problem.options;
    const auto nh = static_cast<Eigen::Index>(layout.all.size());
    Eigen::VectorXd theta(nh);
    std::vector<int> free;
    for (Eigen::Index j = 0; j < nh; ++j) {
        theta[j] = layout.all[static_cast<std::size_t>(j)].initial;
        if (!layout.all[static_cast<std::size_t>(j)].fixed) free.push_back(static_cast<int>(j));
    }
    const auto d = static_cast<Eigen::Index>(free.size());
    say("latent field of " + std::to_string(model.latent_size()) + " values, " + std::to_string(model.observations()) +
        " observations, " + std::to_string(d) + " free hyperparameters");

    Fit result;
    result.warnings = model.warnings();
    Posterior posterior(model, theta, free);
    Eigen::VectorXd z(d);
    for (Eigen::Index j = 0; j < d; ++j) z[j] = theta[free[static_cast<std::size_t>(j)]];
    Eigen::MatrixXd cov(d, d);
    double log_post_mode = 0;
    int further_evaluations = 0;
    double first_seconds = 0, further_seconds = -1;
    if (d > 0) {
        // log p(theta | y) may have more than one mode, and the initial values may lie in the
        // basin of a lower one: further searches start from the data and from each free
        // hyperparameter at its prior's mode (see further_starts), and the fit ends at the
        // highest mode found. They run once the search from the initial values has ended, on
        // every thread, and each knows its mode from its start: it stops as soon as it is bound
        // for it. With more than one thread they run side by side, each on a copy of the model
        // set up while the first search runs.
        const std::vector<Start> starts = further_starts(model, theta, free);
        std::vector<Outcome> outcomes(starts.size());
        const int threads = options.threads > 0 ? options.threads
                                                : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads - 1), starts.size()));
        std::optional<Crew> crew;
        if (workers > 0) crew.emplace(problem, theta, free, starts, outcomes, workers);
        say("optimising the hyperparameters from their initial values");
        const auto first_started = std::chrono::steady_clock::now();
        const Search first = search(posterior, z, nullptr, options, progress);
        const auto first_ended = std::chrono::steady_clock::now();
        first_seconds = std::chrono::duration<double>(first_ended - first_started).count();
        result.first_search_evaluations = posterior.evaluations;
        result.optimiser_iterations = first.iterations;
        Mode best = first.mode;
        if (best.status == ModeStatus::Converged && !starts.empty()) {
            const Known known{neighbour(best, first.path)};
            if (crew) {  // this thread takes starts beside the crew
                const int each = std::max(1, threads / (workers + 1));
                say("further searches from " + std::to_string(starts.size()) + " starts on " +
                    std::to_string(workers + 1) + " threads");
                crew->start(known, each);
                model.set_threads(each);
                further_evaluations = crew->finish(posterior);
                model.set_threads(options.threads);
            } else {
                for (std::size_t k = 0; k < starts.size(); ++k)
                    outcomes[k] = further_search(posterior, starts[k], known, options);
            }
            best = highest_mode(best, starts, outcomes, say, result);
            further_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_ended).count();
            result.further_search_evaluations = posterior.evaluations - result.first_search_evaluations + further_evaluations;
        }
        z = best.z;
        log_post_mode = best.value;
        cov = best.covariance;
        result.mode_status = best.status;
        result.mode_gradient = best.gradient;
        if (!best.definite)
            result.warnings.push_back("the Hessian at the hyperparameter mode was not negative definite; its eigenvalues were made positive");
        if (result.mode_status != ModeStatus::Converged)
            result.warnings.push_back("the hyperparameter optimiser stopped before its gradient tolerance");
    }
    result.theta_mode = z;
    result.theta_covariance = cov;

    // Marginal likelihood: theta integrated with 3 Gauss-Hermite nodes per dimension on its
    // Gaussian approximation (exact when log p(theta | y) is quadratic).
    if (d > 0) {
        Eigen::LLT<Eigen::MatrixXd> cl(cov);
        const Eigen::MatrixXd L = cl.matrixL();
        const double logdet_cov = 2.0 * L.diagonal().array().log().sum();
        const double gaussian = log_post_mode + 0.5 * double(d) * numeric::kLog2Pi + 0.5 * logdet_cov;
        result.log_mlik.gaussian = gaussian;
        result.log_mlik.integration = gaussian;
        if (d <= 4) {
            const double nodes[3] = {-std::sqrt(3.0), 0.0, std::sqrt(3.0)};
            const double weights[3] = {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0};
            const int count = static_cast<int>(std::pow(3, d));
            std::vector<double> terms;
            for (int c = 0; c < count; ++c) {
                Eigen::VectorXd u(d);
                double logw = 0.0;
                int code = c;
                for (Eigen::Index j = 0; j < d; ++j) {
                    u[j] = nodes[code % 3];
                    logw += std::log(weights[code % 3]) - numeric::normal_log_pdf(u[j]);
                    code /= 3;
                }
                const double v = u.isZero() ? log_post_mode : posterior(z + L * u);
                terms.push_back(logw + v);
            }
            double top = -std::numeric_limits<double>::infinity();
            for (double t : terms) top = std::max(top, t);
            if (std::isfinite(top)) {
                double s = 0;
                for (double t : terms) s += std::exp(t - top);
                result.log_mlik.integration = top + std::log(s) + 0.5 * logdet_cov;
            }
        }
    }

    // The state at the mode.
    theta = posterior.full(z);
    const double at_mode = model.evaluate(theta);
    if (!std::isfinite(at_mode)) throw InferenceError("the Laplace approximation failed at the hyperparameter mode");
    // The evaluation went to double-double where double's rounding passed what the search
    // resolves; rounding that passes it even there changes what the search decided. With every
    // hyperparameter fixed there was no search, and no mode: only the marginal likelihood is that
    // uncertain.
    if (const double rounding = model.log_likelihood_rounding(); rounding > model.resolved_rounding()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2g", rounding);
        result.warnings.push_back(std::string("log p(y | theta) at the ") +
                                  (d > 0 ? "hyperparameter mode" : "fixed hyperparameters") +
                                  " has an estimated rounding error of " + text +
                                  " (to first order: several times that where the rounding is all of it) from factorising its "
                                  "posterior precision, which is too ill-conditioned even for double-double arithmetic; " +
                                  (d > 0 ? "the mode and the marginal likelihood are" : "the marginal likelihood is") +
                                  " that uncertain");
    }
    result.log_mlik.at_mode = at_mode;
    if (d == 0) result.log_mlik.gaussian = result.log_mlik.integration = at_mode;
    result.log_posterior_mode = d > 0 ? log_post_mode : at_mode;
    result.laplace_evaluations = posterior.evaluations + further_evaluations + 1;
    say("computing marginals");
    model.compute_variances();
    result.x_mode = model.mode();

    const SummaryOptions latent{&options.quantiles, options.marginal_densities, options.density_points};
    const SummaryOptions pred{&options.quantiles, options.predictor_marginal_densities, options.density_points};
    const Eigen::VectorXd& var_x = model.latent_variance();
    summarise_set(result.fixed, result.x_mode, var_x, 0, static_cast<Eigen::Index>(problem.fixed.size()), Map::Identity, latent);
    for (std::size_t b = 0; b < problem.blocks.size(); ++b) {
        MarginalSet set;
        summarise_set(set, result.x_mode, var_x, problem.block_start(b),
                      Eigen::Index(problem.blocks[b].n) * problem.blocks[b].replicates, Map::Identity, latent);
        result.blocks.push_back(std::move(set));
    }

    // Predictor and fitted values.
    const Eigen::VectorXd& obs_mean = model.observed_predictor();
    const Eigen::VectorXd& obs_var = model.observed_predictor_variance();
    const Eigen::Index m = model.observations();
    Eigen::VectorXd pmean, pvar, poffset;
    const Eigen::VectorXd offset = problem.offset.size() ? problem.offset : Eigen::VectorXd::Zero(problem.Z.rows());
    if (problem.has_A()) {
        const Eigen::Index neta = problem.Z.rows();
        result.observed_predictor_size = m;
        pmean.resize(m + neta);
        pvar.resize(m + neta);
        poffset.resize(m + neta);
        pmean << obs_mean, model.eta_mean();
        pvar << obs_var, model.eta_variance();
        poffset << model.observed_offset(), offset;
    } else {
        pmean = obs_mean;
        pvar = obs_var;
        poffset = offset;
    }
    result.total_offset = poffset;
    const Eigen::Index np = options.predictor_summaries ? pmean.size() : 0;
    summarise_set(result.predictor, pmean, pvar, 0, np, Map::Identity, pred);
    reserve(result.fitted, np, pred);
    for (Eigen::Index i = 0; i < np; ++i) {
        int f = 0;
        if (!problem.fitted_family.empty()) f = problem.fitted_family[static_cast<std::size_t>(i)];
        else if (i < m) f = model.family(i);
        summarise(result.fitted, i, pmean[i], std::sqrt(pvar[i]),
                  map_of(problem.families[static_cast<std::size_t>(f)].likelihood), pred);
    }

    // Hyperparameters.
    int next_free = 0;
    for (Eigen::Index j = 0; j < nh; ++j) {
        const Hyperparameter& h = layout.all[static_cast<std::size_t>(j)];
        HyperparameterResult r;
        r.name = h.name;
        r.fixed = h.fixed;
        r.mode = theta[j];
        double sd = 0.0;
        if (!h.fixed) {
            sd = std::sqrt(cov(next_free, next_free));
            ++next_free;
        }
        const SummaryOptions so{&options.quantiles, options.marginal_densities && !h.fixed, options.density_points};
        reserve(r.internal, 1, so);
        reserve(r.user, 1, so);
        summarise(r.internal, 0, theta[j], sd, Map::Identity, so);
        summarise(r.user, 0, theta[j], sd, map_of(h.transform), so);
        result.hyperparameters.push_back(std::move(r));
    }

    if (options.dic || options.cpo || options.po || options.waic) {
        say("computing fit criteria");
        compute_diagnostics(model, theta, obs_mean, obs_var.cwiseSqrt(), options, result);
    }
    say(format("log marginal likelihood %.10g (at the mode %.10g)", result.log_mlik.integration, result.log_mlik.at_mode));
    result.timing = model.timing();
    result.timing.first_search = first_seconds;
    result.timing.further_starts = further_seconds;
    result.timing.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace velmor::inference
