// Names of run directories and numbered results directories (docs/engine-results.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::collect {

// The run number of a directory `name` that is exactly `prefix`, or `prefix` followed by "-"
// and one or more ASCII digits: the digits without leading zeros ("0" for the bare prefix).
// Nothing for any other name. Names and prefix are compared byte for byte.
std::optional<std::string> run_number(std::string_view name, std::string_view prefix);

// Orders two run numbers as returned by run_number (no leading zeros) by value: <0, 0, >0.
int compare_run_numbers(std::string_view a, std::string_view b);

// The highest counter of a numbered results directory.
inline constexpr std::uint32_t max_results_counter = 1000000;

// The counter of a name "results.files-" followed by exactly ten ASCII digits, when it is at
// most max_results_counter; nothing otherwise.
std::optional<std::uint32_t> results_counter(std::string_view name);

// "results.files-" followed by `counter` in ten zero-padded digits.
std::string results_dir_name(std::uint32_t counter);

}  // namespace velmor::collect
