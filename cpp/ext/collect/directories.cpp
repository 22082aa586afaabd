// Finding the run directory and, in it, the results directory that carries the marker ".ok".
#include "collect.hpp"

#include "velmor/core/collect/directories.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::ext::collect {

namespace {

using pykit::arg;

// Goes through the whole listing and keeps the best candidate so far, since listdir promises no
// order. A missing directory gives None, but a listing that fails raises, unlike in
// resolve_results_dir.
py::object resolve_latest_model_dir(pykit::Args& a) {
    const py::object& entry = a["entry"];
    if (!isdir(a, entry)) return py::none();
    const std::string prefix = name_bytes(a["prefix"]);
    py::list names = a.g("os").attr("listdir")(entry);
    // The number is kept as text, so a long run of digits is not bound by the range of an integer
    // type.
    std::optional<std::pair<std::string, py::object>> best;
    for (py::handle name : names) {
        auto number = velmor::collect::run_number(name_bytes(name), prefix);
        if (!number) continue;
        py::object path = join(a, entry, name);
        // Tested after the name, so only names that match cost a look at the file system; a plain
        // file with a matching name is passed over.
        if (!isdir(a, path)) continue;
        // Among equal numbers the name listed later wins.
        if (!best || velmor::collect::compare_run_numbers(*number, best->first) >= 0) {
            best.emplace(std::move(*number), std::move(path));
        }
    }
    return best ? best->second : entry;
}

// Only the presence of the marker counts; its content is not read.
bool holds_marker(const pykit::Args& a, py::handle dir) { return exists(a, join(a, dir, ".ok")); }

py::object resolve_results_dir(pykit::Args& a) {
    const py::object& base = a["base"];
    if (!isdir(a, base)) return py::none();
    // The order of the tests is the order of preference: base itself, then results.files, then the
    // numbered directories. The listing is not made when one of the first two carries the marker.
    if (holds_marker(a, base)) return base;
    py::object rf = join(a, base, "results.files");
    if (isdir(a, rf) && holds_marker(a, rf)) return rf;

    // The numbered directories, found by one listing instead of a test per counter; tried
    // in increasing counter order, as a scan from 0 would meet them.
    py::list names;
    if (!guarded([&] { names = a.g("os").attr("listdir")(base); })) return py::none();
    std::vector<std::pair<std::uint32_t, std::string>> numbered;
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        const std::string text = name_bytes(name);
        if (auto counter = velmor::collect::results_counter(text)) numbered.emplace_back(*counter, text);
    }
    // Pairs compare by counter first and by name second, which makes the outcome independent of
    // the listing order.
    std::sort(numbered.begin(), numbered.end());
    for (const auto& [counter, text] : numbered) {
        // Only what follows the 13 characters of "results.files" is appended to rf, so
        // "results.files-0000000012" adds "-0000000012". This requires results_counter to accept
        // only names with that beginning.
        py::object candidate = rf + py::str(text.substr(std::string("results.files").size()));
        // A numbered directory without the marker does not end the search; the next higher counter
        // is tried.
        if (isdir(a, candidate) && holds_marker(a, candidate)) return candidate;
    }
    return py::none();
}

}  // namespace

// The driver calls both functions by these names, the first only with allow_parent and the second
// on whatever run directory came out.
void register_directories(pykit::Module& mod) {
    mod.def("_resolve_latest_model_dir", {arg("entry").str(), arg("prefix").str() = "keld.model"},
            resolve_latest_model_dir,
            "The run directory under `entry`: its subdirectory named `prefix` or `prefix-<digits>`\n"
            "with the highest number, or `entry` itself when it has none; None when `entry` is\n"
            "not a directory.");
    mod.def("_resolve_results_dir_like_R", {arg("base").str()}, resolve_results_dir,
            "The results directory of the run directory `base`: the first of `base`,\n"
            "base/results.files and base/results.files-<ten-digit counter> (counters 0 to\n"
            "1000000, in order) that holds '.ok'; None when there is none.");
}

}  // namespace velmor::ext::collect
