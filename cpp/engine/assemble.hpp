// From Model.ini and its data files to the inference problem, with what the results writer
// needs to name and lay out every block.
#pragma once

#include "velmor/core/engine_io/model_ini.hpp"
#include "velmor/core/inference/model.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::engine {

// A model, prior or option that the bundled engine does not fit. The message names it
// ("likelihood 'weibull'"); the program prints it after "not supported by the bundled engine: ".
class Unsupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the results directory reports, from the problem section.
struct Outputs {
    bool hyperparameters = true;       // hyperpar
    bool predictor = false;            // the predictor section's compute
    bool marginal_likelihood = true;   // mlik
};

struct FixedBlock {
    std::string directory;  // the section name, e.g. fixed.effect0000000001
    std::string label;
};

// How a random effect is laid out in the results (the inference problem holds its model).
struct RandomLayout {
    std::string directory;  // the section name, e.g. random.effect0000000002
    std::string label;
    std::string model;
    int n = 0;     // size of one replicate
    int nrep = 1;
    std::vector<double> ids;                         // the value each position of one replicate stands for
    std::optional<std::vector<std::string>> names;   // from id.names
};

// One hyperparameter of the problem, in the inference library's order (the gaussian families'
// precisions, then the blocks' precisions).
struct HyperTag {
    std::string user;      // "Precision for x"
    std::string internal;  // "Log precision for x"
};

struct Assembled {
    velmor::inference::Problem problem;
    Outputs outputs;
    std::vector<FixedBlock> fixed;
    std::vector<RandomLayout> blocks;
    std::vector<HyperTag> hyper_tags;
    std::int64_t n_eta = 0;         // length of the linear predictor
    std::int64_t m = 0;             // rows of A, 0 without A
    std::vector<double> total_offset;  // the offset of every reported predictor element
    std::filesystem::path results_template;  // result_dir, resolved
    std::vector<std::string> notes;  // lines for the log: settings that were read but have no effect
};

// Reads the model description at `ini_path` (already parsed as `ini`) and every data file it
// names. Throws Unsupported for a model outside the supported set and
// velmor::engine_io::InputError for files that cannot be read as their format says.
Assembled assemble(const velmor::engine_io::ModelIni& ini, const std::filesystem::path& ini_path);

}  // namespace velmor::engine
