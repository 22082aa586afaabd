/*
 * Computes normal, logistic, incomplete gamma and incomplete beta functions, along with Gaussian
 * quadrature rules. Much of the code picks, by the size of the argument, the formula that
 * converges quickly and loses no digits to cancellation or overflow. The incomplete functions
 * choose between a series or continued fraction and its complement. Quadrature rules are built
 * once per size and kind, then shared between threads for the life of the program; the rest keeps
 * no state.
 */
#include "numeric.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velmor::inference::numeric {

// erfc keeps the lower tail accurate: z = -10 gives about 7.6e-24, where 0.5 * (1 + erf(z / sqrt
// 2)) would round to 0.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

double normal_log_pdf(double z) { return -0.5 * kLog2Pi - 0.5 * z * z; }

// Wichura's algorithm AS 241 (rational approximations, about 1e-16 relative accuracy).
double normal_quantile(double p) {
    // The negated test also catches NaN; the two ends return their limits.
    if (!(p > 0 && p < 1)) {
        if (p == 0) return -std::numeric_limits<double>::infinity();
        if (p == 1) return std::numeric_limits<double>::infinity();
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        // The constant is 0.425 squared, so r falls from 0.180625 at the median to 0 at p = 0.075
        // and p = 0.925.
        const double r = 0.180625 - q * q;
        return q *
               (((((((2509.0809287301226727 * r + 33430.575583588128105) * r + 67265.770927008700853) * r +
                    45921.953931549871457) * r + 13731.693765509461125) * r + 1971.5909503065514427) * r +
                 133.14166789178437745) * r + 3.387132872796366608) /
               (((((((5226.495278852545925 * r + 28729.085735721942674) * r + 39307.89580009271061) * r +
                    21213.794301586595867) * r + 5394.1960214247511077) * r + 687.1870074920579083) * r +
                 42.313330701600911252) * r + 1.0);
    }
    // Both tails use the smaller tail probability, and the sign is put back at the return. The
    // switch at r = 5 lies at a tail of exp(-25), about 1.4e-11.
    double r = q < 0 ? p : 1.0 - p;
    r = std::sqrt(-std::log(r));
    double value;
    if (r <= 5.0) {
        r -= 1.6;
        value = (((((((7.7454501427834140764e-4 * r + 0.0227238449892691845833) * r + 0.24178072517745061177) * r +
                     1.27045825245236838258) * r + 3.64784832476320460504) * r + 5.7694972214606914055) * r +
                  4.6303378461565452959) * r + 1.42343711074968357734) /
                (((((((1.05075007164441684324e-9 * r + 5.475938084995344946e-4) * r + 0.0151986665636164571966) * r +
                     0.14810397642748007459) * r + 0.68976733498510000455) * r + 1.6763848301838038494) * r +
                  2.05319162663775882187) * r + 1.0);
    } else {
        r -= 5.0;
        value = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r + 0.0012426609473880784386) * r +
                     0.026532189526576123093) * r + 0.29656057182850489123) * r + 1.7848265399172913358) * r +
                  5.4637849111641143699) * r + 6.6579046435011037772) /
                (((((((2.04426310338993978564e-15 * r + 1.4215117583164458887e-7) * r + 1.8463183175100546818e-5) * r +
                     7.868691311456132591e-4) * r + 0.0148753612908506148525) * r + 0.13692988092273580531) * r +
                  0.59983220655588793769) * r + 1.0);
    }
    return q < 0 ? -value : value;
}

double log1p_exp(double x) {
    // Past 35 the correction exp(-x) is below the rounding of x; below -35, log1p(t) equals t to
    // about the same precision.
    if (x > 35) return x;
    if (x < -35) return std::exp(x);
    return std::log1p(std::exp(x));
}

double logistic(double x) {
    // Each branch exponentiates a number that is not positive, so nothing overflows; at x = 800,
    // exp(x) / (1 + exp(x)) would be inf / inf.
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

LogisticPair logistic_pair(double x) {
    const double t = std::exp(-std::fabs(x));  // the smaller of the two odds
    const double small = t / (1.0 + t), large = 1.0 / (1.0 + t);
    return x >= 0 ? LogisticPair{large, small} : LogisticPair{small, large};
}

namespace {

// P(a, x) by its power series, for x < a + 1.
double gamma_p_series(double a, double x) {
    // Each term is the last times x / (a + n), and x < a + 1 keeps that ratio below 1 from the
    // start. For a = 1 the sum is (exp(x) - 1) / x, and the factor at the return makes it 1 -
    // exp(-x).
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 10000; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz), for x >= a + 1.
double gamma_q_fraction(double a, double x) {
    // Stands in for a denominator that reaches zero, so the recurrence can go on without dividing
    // by it.
    const double tiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 10000; ++i) {
        // For a = 1 the first an is 0, so h stays 1 / x and the result is exp(-x), the exact value
        // of Q(1, x).
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    // The prefactor is summed in logs, since its power and gamma function could each overflow
    // alone.
    return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

// Continued fraction of the incomplete beta function (modified Lentz).
double beta_fraction(double x, double a, double b) {
    const double tiny = 1e-300;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 10000; ++m) {
        const int m2 = 2 * m;
        // Each pass applies two coefficients of the fraction, the even one here and the odd one
        // below; convergence is tested after the pair.
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h;
}

}  // namespace

// x = 0 must return early because both expansions take log(x). The split at a + 1 gives each
// expansion the range in which it converges quickly.
double gamma_q(double a, double x) {
    if (x <= 0) return 1.0;
    if (x < a + 1.0) return 1.0 - gamma_p_series(a, x);
    return gamma_q_fraction(a, x);
}

double beta_i(double x, double a, double b) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    const double front =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    // Uses I_x(a, b) = 1 - I_{1-x}(b, a) to keep the fraction where it converges quickly. front is
    // unchanged by that swap, so it serves both returns. For a = 2, b = 6 the split is at 3 / 10.
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(x, a, b) / a;
    return 1.0 - front * beta_fraction(1.0 - x, b, a) / b;
}

namespace {

// Golub-Welsch: nodes are the eigenvalues of the Jacobi matrix of the orthogonal polynomials,
// weights the squared first components of the eigenvectors times the total mass.
Rule golub_welsch(int n, bool hermite) {
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(n, n);
    for (int k = 1; k < n; ++k) {
        // Recurrence coefficients of the Hermite polynomials for the normal weight, or of the
        // Legendre polynomials. The diagonal stays zero because both weights are symmetric. Two
        // Legendre points give 1 / sqrt(3), hence nodes at -0.577 and 0.577 with weight 1 each.
        const double off = hermite ? std::sqrt(double(k)) : k / std::sqrt(4.0 * k * k - 1.0);
        J(k, k - 1) = J(k - 1, k) = off;
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(J);
    // The normal density integrates to 1, and the constant weight on [-1, 1] to 2.
    const double mass = hermite ? 1.0 : 2.0;
    Rule rule;
    for (int k = 0; k < n; ++k) {
        // Eigen sorts the eigenvalues in increasing order, so the nodes ascend.
        rule.nodes.push_back(es.eigenvalues()[k]);
        const double v = es.eigenvectors()(0, k);
        rule.weights.push_back(mass * v * v);
    }
    return rule;
}

// The returned reference outlives the lock: std::map does not move its elements on insertion, and
// no rule is erased or changed. A missing rule is built while the lock is held, so other callers
// wait for it.
const Rule& cached(int points, bool hermite) {
    static std::mutex lock;
    static std::map<std::pair<int, bool>, Rule> rules;
    if (points < 1) throw std::invalid_argument("quadrature rule needs at least one point");
    std::lock_guard<std::mutex> guard(lock);
    // The kind is part of the key, so Hermite and Legendre rules of equal size stay apart.
    auto key = std::make_pair(points, hermite);
    auto it = rules.find(key);
    if (it == rules.end()) it = rules.emplace(key, golub_welsch(points, hermite)).first;
    return it->second;
}

}  // namespace

const Rule& gauss_hermite(int points) { return cached(points, true); }
const Rule& gauss_legendre(int points) { return cached(points, false); }

}  // namespace velmor::inference::numeric
