// Pieces that the report's concepts share: annotations, optional libraries, mappings, paths.
#include "dunmere.hpp"

#include "velmor/core/report/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmor::ext::dunmere {

namespace {

py::object subscript(py::handle generic, py::handle argument) { return generic[argument]; }
py::object subscript(py::handle generic, std::initializer_list<py::handle> arguments) {
    py::tuple items(arguments.size());
    std::size_t i = 0;
    for (py::handle x : arguments) items[i++] = py::reinterpret_borrow<py::object>(x);
    return generic[items];
}

}  // namespace

Annotations make_annotations(pykit::Module& mod) {
    py::module_ builtins = pykit::import("builtins");
    py::object any = mod.g("Any"), str = builtins.attr("str"), path_like = mod.g("os").attr("PathLike");
    Annotations t;
    t.any = any;
    t.boolean = builtins.attr("bool");
    t.integer = builtins.attr("int");
    t.text = str;
    t.none = py::none();
    t.entry = subscript(mod.g("Union"), {str, path_like, any});
    t.collected = subscript(mod.g("Dict"), {str, any});
    t.results = subscript(mod.g("Mapping"), {str, any});
    t.out_dir = subscript(mod.g("Union"), {str, path_like});
    t.include = subscript(mod.g("Sequence"), str);
    t.names = subscript(mod.g("Optional"), t.include);
    t.figsize = subscript(mod.g("Optional"), subscript(mod.g("Tuple"), {builtins.attr("float"), builtins.attr("float")}));
    t.frame = py::str("pd.DataFrame");
    t.optional_frame = subscript(mod.g("Optional"), t.frame);
    t.path = mod.g("Path");
    t.paths = subscript(mod.g("List"), t.path);
    t.argv = t.names;
    return t;
}

py::object require_pyplot(const pykit::Args& a) {
    py::object plt = a.g("plt");
    if (plt.is_none()) pykit::raise(PyExc_RuntimeError, kNeedMatplotlib);
    return plt;
}

py::object mapping_entry(const pykit::Args& a, py::handle results, const char* key) {
    if (!py::isinstance(results, a.g("Mapping"))) return py::none();
    return results.attr("get")(key);
}

bool is_filled_mapping(const pykit::Args& a, py::handle value) {
    return py::isinstance(value, a.g("Mapping")) && pykit::truth(value);
}

bool member(py::handle item, py::handle container) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void make_output_dir(const pykit::Args& a, py::handle out_dir) {
    a.g("os").attr("makedirs")(out_dir, py::arg("exist_ok") = true);
}

py::object output_path(const pykit::Args& a, py::handle out_dir, const std::string& file_name) {
    return a.g("Path")(out_dir).attr("joinpath")(file_name);
}

std::optional<std::string> image_format_error(const pykit::Args& a, py::handle fmt) {
    py::object plt = a.g("plt");
    if (plt.is_none()) return std::nullopt;
    // The formats that savefig can write, whichever backend draws on screen.
    py::dict formats = plt.attr("FigureCanvasBase").attr("get_supported_filetypes")();
    if (formats.contains(fmt.attr("lower")())) return std::nullopt;
    py::list known = py::module_::import("builtins").attr("sorted")(formats);
    return "Unsupported image format " + pykit::repr(fmt) + "; matplotlib writes " +
           py::str(", ").attr("join")(known).cast<std::string>() + ".";
}

void require_image_format(const pykit::Args& a, py::handle fmt) {
    if (auto problem = image_format_error(a, fmt)) pykit::raise(PyExc_ValueError, *problem);
}

namespace {

// The figures' smallest text, as font properties: the least of the panel titles' and the tick
// labels' sizes in the style in force.
py::object smallest_text() {
    py::object rc = pykit::import("matplotlib").attr("rcParams");
    py::object properties = pykit::import("matplotlib.font_manager").attr("FontProperties");
    py::object smallest;
    double least = 0.0;
    for (const char* key : {"axes.titlesize", "xtick.labelsize", "ytick.labelsize"}) {
        py::object font = properties(py::arg("size") = rc[py::str(key)]);
        const double points = font.attr("get_size_in_points")().cast<double>();
        if (!smallest || points < least) {
            smallest = font;
            least = points;
        }
    }
    return smallest;
}

// The refusal of matplotlib's Agg renderer (the renderer of every raster image, and the one
// pyplot lays figures out with) to draw `width` by `height` inches at `dpi`: its error when it
// refuses the resolution (not positive) or the size in pixels (too many in either direction);
// with `text`, also its error when the figures' smallest text gets no pixel per em at that
// resolution; None when the size is beyond any count of pixels. Nothing when it draws them.
// The renderer is asked for one row and one column of the image, so that asking costs a line
// of pixels and not the image; a refused size is asked once more whole, for the library's own
// account of it (the renderer refuses a size before it takes any memory for it).
std::optional<py::object> agg_refusal(double width, double height, py::handle dpi, bool text) {
    py::object resolution;
    try {
        resolution = py::float_(py::reinterpret_borrow<py::object>(dpi));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return py::none();
    }
    auto w = velmor::report::figure_pixels(width, resolution.cast<double>());
    auto h = velmor::report::figure_pixels(height, resolution.cast<double>());
    if (!w || !h) return py::none();
    // A resolution below zero gives sizes below zero, which the renderer takes for no size at
    // all; it refuses the resolution itself.
    w = std::max(*w, 0);
    h = std::max(*h, 0);
    py::object renderer = pykit::import("matplotlib.backends.backend_agg").attr("RendererAgg");
    py::object row;
    try {
        row = renderer(*w, 1, resolution);
        renderer(1, *h, resolution);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        try {
            renderer(*w, *h, resolution);
        } catch (py::error_already_set& whole) {
            if (!pykit::is_ordinary(whole)) throw;
            return whole.value();
        }
        return e.value();
    }
    if (!text) return std::nullopt;
    try {
        row.attr("get_text_width_height_descent")("0", smallest_text(), py::arg("ismath") = false);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return e.value();
    }
    return std::nullopt;
}

py::str inches(double x) { return py::str(pykit::format_double(x, "g")); }

// The column count (an int) as a width in panels: below one counts as one; a count beyond the
// machine's integers is still that wide.
double column_count(py::handle ncols) {
    const double v = PyLong_AsDouble(ncols.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return requested_columns(ncols) > 0 ? HUGE_VAL : 1.0;
    }
    return std::max(1.0, v);
}

}  // namespace

bool raster_format(py::handle fmt) {
    py::object canvas =
        pykit::import("matplotlib.backend_bases").attr("get_registered_canvas_class")(fmt.attr("lower")());
    if (canvas.is_none()) return false;
    py::object agg = pykit::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    const int raster = PyObject_IsSubclass(canvas.ptr(), agg.ptr());
    if (raster < 0) throw py::error_already_set();
    return raster == 1;
}

std::optional<Refusal> element_refusal(py::handle fmt, py::handle dpi) {
    if (!raster_format(fmt)) return std::nullopt;
    auto cause = agg_refusal(kElementWidthInches, kElementHeightInches, dpi, true);
    if (!cause) return std::nullopt;
    py::object sentence = py::str("matplotlib cannot draw {} images of {} by {} inches at {} dots per inch")
                              .format(fmt, inches(kElementWidthInches), inches(kElementHeightInches), dpi);
    return Refusal{Refusal::Option::Dpi, sentence, *cause};
}

std::optional<Refusal> grid_refusal(std::size_t n, py::handle ncols, py::handle fmt, py::handle dpi) {
    const auto shape = velmor::report::grid_shape(n, requested_columns(ncols));
    const double width = velmor::report::kPanelWidthInches * column_count(ncols);
    const double height = velmor::report::kPanelHeightInches * static_cast<double>(shape.rows);
    // pyplot makes figures at the style's resolution and lays them out by drawing them there.
    py::object figure_dpi = pykit::import("matplotlib").attr("rcParams")[py::str("figure.dpi")];
    if (auto cause = agg_refusal(width, height, figure_dpi, false)) {
        py::object sentence =
            py::str("matplotlib cannot lay out a grid of {} columns, {} by {} inches, at the figure's {} dots per inch")
                .format(ncols, inches(width), inches(height), inches(figure_dpi.cast<double>()));
        return Refusal{Refusal::Option::Cols, sentence, *cause};
    }
    if (dpi.is_none() || !raster_format(fmt)) return std::nullopt;
    if (auto cause = agg_refusal(width, height, dpi, true)) {
        // The resolution is at fault when the grid draws at the default one; else its columns.
        const bool columns = agg_refusal(width, height, py::int_(kDefaultDpi), true).has_value();
        py::object sentence = py::str("matplotlib cannot draw a {} grid of {} columns, {} by {} inches, at {} dots per inch")
                                  .format(fmt, ncols, inches(width), inches(height), dpi);
        return Refusal{columns ? Refusal::Option::Cols : Refusal::Option::Dpi, sentence, *cause};
    }
    return std::nullopt;
}

void raise_refusal(const Refusal& refusal, py::handle ncols, py::handle dpi) {
    const bool cols = refusal.option == Refusal::Option::Cols;
    py::object message = py::str("{}={}: {}.").format(cols ? "ncols" : "dpi", cols ? ncols : dpi, refusal.sentence);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    if (!refusal.cause.is_none()) error.attr("__cause__") = refusal.cause;
    pykit::raise_instance(error);
}

long long requested_columns(py::handle ncols) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(ncols.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

FigureCloser::~FigureCloser() {
    if (!figure_) return;
    py::error_scope keep_error;
    try {
        plt_.attr("close")(figure_);
    } catch (...) {
    }
}

void FigureCloser::close() {
    plt_.attr("close")(figure_);
    figure_ = py::object();
}

}  // namespace velmor::ext::dunmere
