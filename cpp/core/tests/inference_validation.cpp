// A problem that does not fit is refused with a message naming the field.
#include "inference_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace velmor::inference;
using namespace inference_fixtures;

// The valid starting point that each case below spoils: four Poisson counts, an intercept and an
// rw1 block of three nodes. families[0] is set without being added first, so a default-constructed
// Problem must already hold one family.
Problem small_problem() {
    Problem p;
    p.families[0].likelihood = Likelihood::Poisson;
    p.fixed = {{"(Intercept)", 0, 0.001}};
    RandomBlock b;
    // The expected messages quote this name, as in blocks[0] ('time'), so renaming the block
    // breaks those cases.
    b.name = "time";
    b.model = BlockModel::Rw1;
    b.n = 3;
    p.blocks = {b};
    // One column for the intercept and three for the nodes give Z 4 columns; observations 0 and 3
    // share node 0.
    p.Z = design(Eigen::MatrixXd::Ones(4, 1), {0, 1, 2, 0}, 3);
    p.observations.y = Eigen::Vector4d(1, 0, 3, 2);
    return p;
}

// gtest builds the test's name from `name`, so it must be unique and hold only letters, digits and
// underscores. `message` may be just a part of the full text.
struct BadCase {
    std::string name;
    std::function<void(Problem&)> spoil;
    std::string message;
};

class Validation : public ::testing::TestWithParam<BadCase> {};

TEST_P(Validation, NamesTheField) {
    Problem p = small_problem();
    GetParam().spoil(p);
    try {
        (void)fit(p);
        // FAIL records the failure and returns without throwing, so the handler below sees only
        // what fit threw. An exception of another type passes it by and fails the test in gtest.
        FAIL() << "accepted";
    } catch (const InferenceError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Observation indices in the messages count from 0. In z_columns a second fixed effect raises the
// latent size to 2 + 3 = 5 while Z keeps 1 + 3 = 4 columns. In binomial_above_trials only y[2] = 3
// exceeds its 2 trials. The row of ones in dependent_constraints has the right width and cannot be
// dependent alone: it repeats the sum-to-zero constraint of the rw1 block.
INSTANTIATE_TEST_SUITE_P(
    Inference, Validation,
    ::testing::Values(
        BadCase{"z_columns", [](Problem& p) { p.fixed.push_back({"x", 0, 1}); }, "Z has 4 columns; expected latent_size() = 5"},
        BadCase{"negative_count", [](Problem& p) { p.observations.y[1] = -1; }, "observations.y must be >= 0 for a poisson likelihood at observation 1"},
        BadCase{"exposure_length", [](Problem& p) { p.observations.exposure = Eigen::VectorXd::Ones(3); }, "observations.exposure has 3 values; expected 4"},
        BadCase{"zero_exposure", [](Problem& p) { p.observations.exposure = Eigen::Vector4d(1, 1, 0, 1); }, "observations.exposure must be > 0 at observation 2"},
        BadCase{"binomial_above_trials", [](Problem& p) { p.families[0].likelihood = Likelihood::Binomial; p.observations.trials = Eigen::Vector4d(2, 2, 2, 2); }, "observations.y must lie in [0, trials]"},
        BadCase{"family_index", [](Problem& p) { p.observations.family = {0, 0, 1, 0}; }, "observations.family is out of range at observation 2"},
        BadCase{"negative_fixed_prior", [](Problem& p) { p.fixed[0].precision = -1; }, "fixed[0] ('(Intercept)') needs a finite mean and precision >= 0"},
        BadCase{"loggamma", [](Problem& p) { p.blocks[0].precision.prior = Prior::loggamma(0, 1); }, "blocks[0] ('time').precision: loggamma prior"},
        BadCase{"constraint_columns", [](Problem& p) { p.blocks[0].extra.A = Eigen::MatrixXd::Ones(1, 4); }, "blocks[0] ('time').extra.A has 4 columns; expected 3 or 3"},
        BadCase{"besag_graph", [](Problem& p) { p.blocks[0].model = BlockModel::Besag; }, "blocks[0] ('time').graph must be 3 x 3"},
        BadCase{"observation_matrix", [](Problem& p) { p.A = sparse(Eigen::MatrixXd::Ones(4, 5)); }, "A has 5 columns; expected the rows of Z, 4"},
        BadCase{"observation_offset_without_A", [](Problem& p) { p.observation_offset = Eigen::VectorXd::Zero(4); }, "observation_offset is given without A"},
        BadCase{"observation_offset_length", [](Problem& p) { p.A = sparse(Eigen::MatrixXd::Identity(4, 4)); p.observation_offset = Eigen::VectorXd::Zero(3); }, "observation_offset has 3 values; expected 4"},
        BadCase{"quantile", [](Problem& p) { p.options.quantiles = {0.5, 1.0}; }, "options.quantiles must lie in (0, 1)"},
        BadCase{"dependent_constraints", [](Problem& p) { p.blocks[0].extra.A = Eigen::MatrixXd::Ones(1, 3); }, "block 'time': the constraints are linearly dependent"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
