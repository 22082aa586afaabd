// Fit criteria from the Gaussian approximation of each observed predictor's marginal: DIC,
// CPO and PIT, predictive ordinates and WAIC.
#pragma once

#include "laplace.hpp"

namespace velmor::inference {

// `mean` and `sd` are the posterior mean and standard deviation of each observation's
// predictor, `theta` the hyperparameters they were computed at.
void compute_diagnostics(const LaplaceModel& model, const Eigen::VectorXd& theta, const Eigen::VectorXd& mean,
                         const Eigen::VectorXd& sd, const Options& options, Fit& fit);

}  // namespace velmor::inference
