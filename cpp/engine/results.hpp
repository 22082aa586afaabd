// The results directory of a fit, in the formats the collection module reads.
#pragma once

#include "assemble.hpp"

#include "velmor/core/inference/model.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::engine {

// Creates the directory named by `result_template` with its "%10.10d" replaced by the smallest
// counter, from 0, whose directory does not exist yet. Throws engine_io::InputError when the
// template has no counter, or the directory cannot be created.
std::filesystem::path create_results_directory(const std::filesystem::path& result_template);

struct RunReport {
    std::string version;              // first line of .gitid
    std::vector<std::string> timing;  // lines of cpu-intern
};

// Writes every file of the fit into `dir` and then the marker `.ok`. Throws on failure; the
// caller removes the directory then.
void write_results(const std::filesystem::path& dir, const Assembled& model, const velmor::inference::Fit& fit,
                   const RunReport& report);

}  // namespace velmor::engine
