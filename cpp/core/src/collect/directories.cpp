/*
 * Parses and builds the names of numbered directories. Run numbers stay as digit strings, so their
 * length is unbounded, while results counters have exactly ten digits and fit 32 bits.
 */
#include "velmor/core/collect/directories.hpp"

#include <cstdio>

namespace velmor::collect {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

constexpr std::string_view results_prefix = "results.files-";

}  // namespace

std::optional<std::string> run_number(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size()) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    // The bare prefix is run 0. After a dash, leading zeros are stripped, so -007 gives 7 and -000
    // gives 0, while a dash alone is refused.
    if (rest.empty()) return std::string("0");
    if (rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    if (!all_digits(rest)) return std::nullopt;
    const auto first = rest.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(rest.substr(first));
}

int compare_run_numbers(std::string_view a, std::string_view b) {
    // Without leading zeros the longer number is the larger, so 10 beats 9 although it sorts first
    // as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<std::uint32_t> results_counter(std::string_view name) {
    if (name.size() != results_prefix.size() + 10 || name.substr(0, results_prefix.size()) != results_prefix) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(results_prefix.size());
    if (!all_digits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Ten digits can reach 9999999999, which needs the 64-bit value until this check has passed.
    if (value > max_results_counter) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::string results_dir_name(std::uint32_t counter) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "results.files-%010u", counter);
    return buf;
}

}  // namespace velmor::collect
