#include "velmor/core/marginals/cubic_spline.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmor::marginals {

CubicSpline::CubicSpline(std::vector<double> x, std::vector<double> f)
    : x_(std::move(x)), f_(std::move(f)), m_(x_.size(), 0.0) {
    const std::size_t n = x_.size();
    if (n < 2 || f_.size() != n) throw std::invalid_argument("a spline needs at least 2 knots and a value at each");
    if (n == 2) return;
    auto h = [&](std::size_t i) { return x_[i + 1] - x_[i]; };
    auto chord = [&](std::size_t i) { return (f_[i + 1] - f_[i]) / h(i); };
    if (n == 3) {
        std::fill(m_.begin(), m_.end(), 2 * (chord(1) - chord(0)) / (x_[2] - x_[0]));
        return;
    }
    // Rows i = 1 .. n-2 of h_{i-1} M_{i-1} + 2 (h_{i-1} + h_i) M_i + h_i M_{i+1} = 6 (d_i - d_{i-1}),
    // d_i the chord slopes. Not-a-knot at x_1 gives M_0 = (1 + h_0/h_1) M_1 - (h_0/h_1) M_2, and
    // likewise at x_{n-2}; putting these into the first and last rows leaves a tridiagonal
    // system in M_1 .. M_{n-2}, solved by elimination. Its rows stay diagonally dominant.
    const std::size_t k = n - 2;  // unknowns M_1 .. M_{n-2}, stored at 0 .. k-1
    std::vector<double> sub(k), diag(k), sup(k), rhs(k);
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t i = r + 1;
        sub[r] = h(i - 1);
        diag[r] = 2 * (h(i - 1) + h(i));
        sup[r] = h(i);
        rhs[r] = 6 * (chord(i) - chord(i - 1));
    }
    {
        const double h0 = h(0), h1 = h(1);
        diag[0] += h0 * (1 + h0 / h1);
        sup[0] -= h0 * h0 / h1;
    }
    {
        const double hl = h(n - 2), hp = h(n - 3);  // last and last-but-one intervals
        diag[k - 1] += hl * (1 + hl / hp);
        sub[k - 1] -= hl * hl / hp;
    }
    for (std::size_t r = 1; r < k; ++r) {
        const double w = sub[r] / diag[r - 1];
        diag[r] -= w * sup[r - 1];
        rhs[r] -= w * rhs[r - 1];
    }
    m_[k] = rhs[k - 1] / diag[k - 1];
    for (std::size_t r = k - 1; r-- > 0;) m_[r + 1] = (rhs[r] - sup[r] * m_[r + 2]) / diag[r];
    m_[0] = (1 + h(0) / h(1)) * m_[1] - h(0) / h(1) * m_[2];
    m_[n - 1] = (1 + h(n - 2) / h(n - 3)) * m_[n - 2] - h(n - 2) / h(n - 3) * m_[n - 3];
}

std::size_t CubicSpline::interval_of(double t) const {
    const auto it = std::upper_bound(x_.begin() + 1, x_.end() - 1, t);
    return static_cast<std::size_t>(it - x_.begin()) - 1;
}

double CubicSpline::on_interval(std::size_t i, double t) const {
    const double h = x_[i + 1] - x_[i], a = x_[i + 1] - t, b = t - x_[i];
    return (m_[i] * a * a * a + m_[i + 1] * b * b * b) / (6 * h) + (f_[i] / h - m_[i] * h / 6) * a +
           (f_[i + 1] / h - m_[i + 1] * h / 6) * b;
}

double CubicSpline::operator()(double t, int deriv) const {
    if (std::isnan(t)) return t;
    const std::size_t last = x_.size() - 1;
    if (t < x_[0] || t > x_[last]) {
        // The tangent line at the nearer end.
        const std::size_t end = t < x_[0] ? 0 : last;
        if (deriv == 2) return 0.0;
        const double slope = (*this)(x_[end], 1);
        return deriv == 1 ? slope : f_[end] + slope * (t - x_[end]);
    }
    const std::size_t i = interval_of(t);
    const double h = x_[i + 1] - x_[i], a = x_[i + 1] - t, b = t - x_[i];
    switch (deriv) {
        case 0:
            return on_interval(i, t);
        case 1:
            return (m_[i + 1] * b * b - m_[i] * a * a) / (2 * h) + (f_[i + 1] - f_[i]) / h - (m_[i + 1] - m_[i]) * h / 6;
        case 2:
            return (m_[i] * a + m_[i + 1] * b) / h;
        default:
            throw std::invalid_argument("spline derivative order must be 0, 1 or 2");
    }
}

std::vector<double> CubicSpline::stationary_points(std::size_t i) const {
    // S'(x_i + b) = A b^2 + B b + C on [0, h].
    const double h = x_[i + 1] - x_[i];
    const double A = (m_[i + 1] - m_[i]) / (2 * h);
    const double B = m_[i];
    const double C = (f_[i + 1] - f_[i]) / h - (m_[i + 1] - m_[i]) * h / 6 - m_[i] * h / 2;
    std::vector<double> roots;
    auto keep = [&](double b) {
        if (b >= 0 && b <= h) roots.push_back(x_[i] + b);
    };
    if (A == 0) {
        if (B != 0) keep(-C / B);
        return roots;
    }
    const double disc = B * B - 4 * A * C;
    if (disc < 0) return roots;
    // The form that avoids cancellation between B and the root of the discriminant.
    const double q = -0.5 * (B + std::copysign(std::sqrt(disc), B));
    keep(q / A);
    if (q != 0) keep(C / q);
    return roots;
}

}  // namespace velmor::marginals
