// The binomial's gradient and curvature in eta, to their own relative rounding at every eta: near
// p = 1 they are what 1 - p is, which p's rounding leaves nothing of.
#include "../src/inference/likelihood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace velmor::inference;

// y out of n trials at eta, against the closed forms in long double: p = 1 / (1 + e^-eta),
// q = 1 - p = 1 / (1 + e^eta), the gradient y - n p = y q - (n - y) p, the curvature n p q.
TEST(BinomialDerivatives, KeepTheirRelativeRoundingAtEveryEta) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (const double y : {0.0, 3.0, 20.0})
        for (double eta = -40; eta <= 40; eta += 2.5) {
            const Observation o{Likelihood::Binomial, y, 1.0, 20.0};
            const Derivatives found = derivatives(o, eta);
            const long double p = 1 / (1 + std::exp(-(long double)eta)), q = 1 / (1 + std::exp((long double)eta));
            const long double gradient = y * q - (20 - y) * p, curvature = 20 * p * q;
            EXPECT_NEAR(found.gradient, double(gradient), 8 * eps * std::fabs(double(gradient))) << y << " at " << eta;
            EXPECT_NEAR(found.curvature, double(curvature), 8 * eps * double(curvature)) << y << " at " << eta;
            EXPECT_NEAR(inverse_link_derivative(Likelihood::Binomial, eta), double(p * q), 8 * eps * double(p * q)) << eta;
        }
}

}  // namespace
