// Summaries of Gaussian marginals and of their images under monotone increasing maps.
#pragma once

#include "velmor/core/inference/model.hpp"

namespace velmor::inference {

enum class Map {
    Identity,
    Exp,
    Logistic,
};

Map map_of(Likelihood likelihood);  // the inverse link
Map map_of(Transform transform);

struct SummaryOptions {
    const std::vector<double>* probabilities;
    bool densities;
    int density_points;
};

// Sizes `set` for n elements.
void reserve(MarginalSet& set, Eigen::Index n, const SummaryOptions& options);

// Element i of `set` becomes the law of map(X), X ~ N(mean, sd^2) (sd 0: a point mass, whose
// density is left empty).
void summarise(MarginalSet& set, Eigen::Index i, double mean, double sd, Map map, const SummaryOptions& options);

}  // namespace velmor::inference
