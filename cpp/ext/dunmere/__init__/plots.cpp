// Marginal densities of the fixed effects: one panel style, a grid figure of panels, and the
// grid saved as one image.
#include "dunmere.hpp"

#include "velmor/core/report/layout.hpp"

#include <optional>

namespace velmor::ext::dunmere {

namespace {

using pykit::arg;
using pykit::kwarg;

// The one panel style of the report's density plots.
constexpr const char* kCurveColour = "#0d6efd";
constexpr double kCurveWidth = 1.6;
constexpr double kFillAlpha = 0.12;
constexpr double kGridAlpha = 0.2;
constexpr double kGridWidth = 0.8;

constexpr const char* kNoMarginals = "No marginals.fixed available to plot.";
constexpr const char* kNoneRequested = "Requested names not found in marginals.fixed.";

py::object plot_xy(pykit::Args& a) {
    py::object np = a.g("np"), ax = a["ax"];
    py::object x = np.attr("asarray")(a["xy"][py::str("x")], py::arg("dtype") = a.g("float"));
    py::object y = np.attr("asarray")(a["xy"][py::str("y")], py::arg("dtype") = a.g("float"));
    ax.attr("plot")(x, y, py::arg("lw") = kCurveWidth, py::arg("color") = kCurveColour);
    ax.attr("fill_between")(x, 0, y, py::arg("color") = kCurveColour, py::arg("alpha") = kFillAlpha,
                            py::arg("linewidth") = 0);
    ax.attr("set_title")(a["label"]);
    ax.attr("grid")(true, py::arg("alpha") = kGridAlpha, py::arg("linestyle") = ":",
                    py::arg("linewidth") = kGridWidth);
    return py::none();
}

// The (name, table) pairs of the fixed-effect marginals of `results`, in their order, kept
// when `names` is None or holds the name; nothing when there are no marginals to draw.
std::optional<py::list> selected_marginals(const pykit::Args& a, py::handle results, py::handle names) {
    py::object margs = mapping_entry(a, results, "marginals.fixed");
    if (!is_filled_mapping(a, margs)) return std::nullopt;
    py::list items = a.g("list")(margs.attr("items")());
    if (names.is_none()) return items;
    py::object wanted = a.g("set")(names);
    py::list kept;
    for (py::handle item : items) {
        if (member(item[py::int_(0)], wanted)) kept.append(item);
    }
    return kept;
}

py::object plot_fixed_marginals(pykit::Args& a) {
    py::object plt = require_pyplot(a);
    std::optional<py::list> selected = selected_marginals(a, a["results"], a["names"]);
    if (!selected) pykit::raise(PyExc_ValueError, kNoMarginals);
    py::list items = *selected;
    const std::size_t n = items.size();
    if (n == 0) pykit::raise(PyExc_ValueError, kNoneRequested);

    const auto shape = velmor::report::grid_shape(n, requested_columns(a["ncols"]));
    py::object figsize = a["figsize"];
    if (figsize.is_none()) {
        // A grid too large to lay out is refused before its panels are made.
        if (auto refusal = grid_refusal(n, a["ncols"])) raise_refusal(*refusal, a["ncols"], py::none());
        figsize = py::make_tuple(velmor::report::kPanelWidthInches * static_cast<double>(shape.cols),
                                 velmor::report::kPanelHeightInches * static_cast<double>(shape.rows));
    }
    py::tuple made = plt.attr("subplots")(py::arg("nrows") = shape.rows, py::arg("ncols") = shape.cols,
                                          py::arg("figsize") = figsize, py::arg("squeeze") = false);
    py::object fig = made[0], axes = made[1];
    auto panel = [&](std::size_t i) { return axes[py::make_tuple(i / shape.cols, i % shape.cols)]; };

    py::object plot = a.g("_plot_xy");
    for (std::size_t i = 0; i < n; ++i) {
        py::handle item = items[i];
        plot(panel(i), item[py::int_(1)], item[py::int_(0)]);
    }
    for (std::size_t k = n; k < shape.rows * shape.cols; ++k) panel(k).attr("axis")("off");
    fig.attr("tight_layout")();
    return fig;
}

// Whether `names` can be gone through twice: None, or a collection that is not its own iterator.
bool reiterable(py::handle names) {
    if (names.is_none()) return true;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(names.ptr()));
    if (!it) throw py::error_already_set();
    return !it.is(names);
}

py::object save_fixed_marginals_grid(pykit::Args& a) {
    require_image_format(a, a["fmt"]);
    if (!a.g("plt").is_none() && reiterable(a["names"])) {
        // A grid that matplotlib cannot lay out or draw at `dpi` is refused before anything is
        // written. Marginals that are missing are the plotting call's to refuse.
        std::optional<py::list> selected = selected_marginals(a, a["results"], a["names"]);
        if (selected && !selected->empty()) {
            if (auto refusal = grid_refusal(selected->size(), a["ncols"], a["fmt"], a["dpi"])) {
                raise_refusal(*refusal, a["ncols"], a["dpi"]);
            }
        }
    }
    py::handle out_dir = a["out_dir"];
    make_output_dir(a, out_dir);
    py::object fig = a.g("plot_fixed_marginals")(a["results"], py::arg("names") = a["names"],
                                                 py::arg("ncols") = a["ncols"]);
    // Closed however saving ends, so that a process writing many reports does not keep every
    // grid in memory.
    FigureCloser figure(a.g("plt"), fig);
    py::object path = output_path(a, out_dir, "marginals_fixed_grid." + pykit::utf8(a["fmt"]));
    fig.attr("savefig")(path, py::arg("dpi") = a["dpi"]);
    figure.close();
    return path;
}

}  // namespace

void register_plots(pykit::Module& mod, const Annotations& t) {
    mod.def("_plot_xy",
            pykit::Signature{arg("ax"), arg("xy").annotate(t.frame), arg("label").str().annotate(t.text)}.returns(
                t.none),
            plot_xy,
            "Draws the density xy[\"y\"] over xy[\"x\"] on the axes `ax`, shaded down to zero, with\n"
            "`label` as the panel title.");

    mod.def("plot_fixed_marginals",
            pykit::Signature{arg("results").annotate(t.results), kwarg("names").annotate(t.names) = py::none(),
                             kwarg("ncols").integer().annotate(t.integer) = 3,
                             kwarg("figsize").tuple().none_ok().annotate(t.figsize) = py::none()}
                .returns(t.any),
            plot_fixed_marginals,
            "A figure with one panel per fixed-effect marginal of `results` (those named in `names`,\n"
            "in the order of the results), in rows of `ncols` panels, each panel 4.0 by 2.8 inches\n"
            "unless `figsize` is given. A grid wider or taller than matplotlib can lay out is a\n"
            "ValueError naming ncols. The figure stays open; the caller closes it.");

    mod.def("save_fixed_marginals_grid",
            pykit::Signature{arg("results").annotate(t.results), kwarg("out_dir").annotate(t.out_dir),
                             kwarg("names").annotate(t.names) = py::none(),
                             kwarg("ncols").integer().annotate(t.integer) = 3,
                             kwarg("fmt").str().annotate(t.text) = "png",
                             kwarg("dpi").integer().annotate(t.integer) = kDefaultDpi}
                .returns(t.path),
            save_fixed_marginals_grid,
            "Saves the figure of plot_fixed_marginals as marginals_fixed_grid.<fmt> in `out_dir`\n"
            "at `dpi` dots per inch, closes it and returns the path. `fmt` is an image format that\n"
            "matplotlib writes (png, pdf, svg, ...). A grid that matplotlib cannot lay out (ncols) or\n"
            "draw at `dpi` is a ValueError naming the parameter, raised before anything is written.");
}

}  // namespace velmor::ext::dunmere
