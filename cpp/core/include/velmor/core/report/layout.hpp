// Layout of the report tool's figures and the names of its per-element image files.
//
// A grid figure holds n panels in rows of `cols`, filled row by row: element i (from 0) sits in
// row i / cols, column i % cols, and the panels after the n-th stay empty. Each panel is 4.0 by
// 2.8 inches, so a default-sized grid of r rows measures 4.0 * cols by 2.8 * r inches.
//
// Per-element files are named after a sanitised element name (the stem). Different names can
// sanitise to the same stem ("a b" and "a/b" both give "a_b"); within one call each stem is
// handed out once and later claimants get "_2", "_3", ... so that no image replaces another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmor::report {

inline constexpr double kPanelWidthInches = 4.0;
inline constexpr double kPanelHeightInches = 2.8;

struct GridShape {
    std::size_t rows = 0;
    std::size_t cols = 1;
};

// Rows and columns for n panels with `cols` columns requested; fewer than one column counts as one.
GridShape grid_shape(std::size_t n, long long cols);

// The stems of the files written so far by one call.
class StemRegistry {
public:
    // `stem` itself when no earlier element took it, else the first free `stem_k` for k = 2, 3, ...
    std::string claim(std::string_view stem);

private:
    std::unordered_set<std::string> taken_;
};

}  // namespace velmor::report
