// Layout of the report tool's figures and the names of its per-element image files.
//
// A grid figure holds n panels in rows of `cols`, filled row by row: element i (from 0) sits in
// row i / cols, column i % cols, and the panels after the n-th stay empty. Each panel is 4.0 by
// 2.8 inches, so a default-sized grid of r rows measures 4.0 * cols by 2.8 * r inches, however
// few panels it holds. What bounds the column count is the size of the figure, which the
// plotting library must be able to draw (see figure_pixels).
//
// Per-element files are named after a sanitised element name (the stem). Different names can
// sanitise to the same stem ("a b" and "a/b" both give "a_b"). The stems of one block are shared
// out over the whole list of its elements, so that an element's file name depends only on its
// name and that list (not on which elements a call draws), and no image replaces another.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmor::report {

inline constexpr double kPanelWidthInches = 4.0;
inline constexpr double kPanelHeightInches = 2.8;

struct GridShape {
    std::size_t rows = 0;
    std::size_t cols = 1;
};

// Rows and columns for n panels with `cols` columns requested; fewer than one column counts as one.
GridShape grid_shape(std::size_t n, long long cols);

// The pixels that `inches` of a figure take at `dpi` dots per inch, counted as the plotting
// library counts them (the product truncated toward zero); nothing when the product is not
// finite or exceeds the int that the library's image sizes are.
std::optional<int> figure_pixels(double inches, double dpi);

// The file stems of a block's elements, in element order. `stems[i]` is the sanitised name of
// element i and `exact[i]` tells whether that name is the element's own name unchanged. Of the
// elements of one stem, the one whose name it is keeps it, else the first; each other element
// gets the first "<stem>_k" (k = 2, 3, ...) that is no element's stem and not yet handed out,
// in element order.
std::vector<std::string> element_stems(const std::vector<std::string>& stems, const std::vector<bool>& exact);

}  // namespace velmor::report
