// Per-observation log-likelihoods as functions of the observed linear predictor.
#pragma once

#include "velmor/core/inference/model.hpp"

namespace velmor::inference {

// One observation with everything but the predictor fixed. `precision` is the gaussian
// family's precision (unused otherwise); the weight is applied by the caller.
struct Observation {
    Likelihood likelihood;
    double y;
    double exposure = 1.0;
    double trials = 1.0;
    double precision = 1.0;  // gaussian: tau * scale
};

struct Derivatives {
    double value;     // log p(y | eta)
    double gradient;  // d/d eta
    double curvature; // -d^2/d eta^2 (>= 0: every supported likelihood is log-concave in eta)
};

double log_density(const Observation& o, double eta);
Derivatives derivatives(const Observation& o, double eta);
// The largest value of log p(y | eta) over eta (the saturated model).
double saturated_log_density(const Observation& o);
// P(Y <= y | eta).
double cdf(const Observation& o, double eta);
// E[Y | eta].
double response_mean(const Observation& o, double eta);

// The inverse link of a family and its derivative.
double inverse_link(Likelihood l, double eta);
double inverse_link_derivative(Likelihood l, double eta);

}  // namespace velmor::inference
