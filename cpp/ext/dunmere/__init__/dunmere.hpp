// velmor.dunmere: the report tool (summary tables and marginal plots of a fit).
//
// The module is split by concept; each file defines one register_<concept> function that binds
// that concept's functions, and module.cpp calls them in load order. Every name a function
// uses at run time (np, pd, plt, os, Path, Mapping and the module's own functions) is looked up
// on the module when the function runs, so replacing it there changes what the function does.
#pragma once

#include <pykit/pykit.hpp>

#include <optional>
#include <string>

namespace velmor::ext::dunmere {

namespace py = pybind11;

inline constexpr const char* kNeedMatplotlib = "matplotlib is required for plotting.";
inline constexpr const char* kNeedPandas = "pandas is required to export summary tables.";

// The module's annotation objects (typing constructs), built once while the module loads.
struct Annotations {
    py::object any, boolean, integer, text, none;
    py::object entry;          // Union[str, os.PathLike, Any]
    py::object collected;      // Dict[str, Any]
    py::object results;        // Mapping[str, Any]
    py::object out_dir;        // Union[str, os.PathLike]
    py::object include;        // Sequence[str]
    py::object names;          // Optional[Sequence[str]]
    py::object figsize;        // Optional[Tuple[float, float]]
    py::object frame;          // 'pd.DataFrame'
    py::object optional_frame; // Optional['pd.DataFrame']
    py::object paths;          // List[Path]
    py::object path;           // Path
    py::object argv;           // Optional[Sequence[str]]
};

Annotations make_annotations(pykit::Module& mod);

// `plt` of the module, or a RuntimeError naming matplotlib when it could not be imported.
py::object require_pyplot(const pykit::Args& a);

// results.get(key) when `results` is a mapping (by type, not by its methods); else None.
py::object mapping_entry(const pykit::Args& a, py::handle results, const char* key);

// True when `value` is a non-empty mapping.
bool is_filled_mapping(const pykit::Args& a, py::handle value);

// `item in container`, by the interpreter's membership test.
bool member(py::handle item, py::handle container);

// os.makedirs(out_dir, exist_ok=True).
void make_output_dir(const pykit::Args& a, py::handle out_dir);

// Path(out_dir) / file_name.
py::object output_path(const pykit::Args& a, py::handle out_dir, const std::string& file_name);

// Why matplotlib cannot write images of the format `fmt`, or nothing when it can (or when
// matplotlib is absent: the plotting call refuses then anyway). `fmt` ends up in file names,
// so nothing but a format name that matplotlib knows may pass.
std::optional<std::string> image_format_error(const pykit::Args& a, py::handle fmt);
// The same as a ValueError.
void require_image_format(const pykit::Args& a, py::handle fmt);

// The resolution that images are saved at unless the caller gives one.
inline constexpr int kDefaultDpi = 150;

// The figure of one element's image: 5.0 by 3.2 inches (750 by 480 pixels at 150 dpi).
inline constexpr double kElementWidthInches = 5.0;
inline constexpr double kElementHeightInches = 3.2;

// Why matplotlib cannot draw a figure the report would make: a sentence that names what was
// asked ("matplotlib cannot draw png images of 5 by 3.2 inches at 3 dots per inch"), the
// option that set it, and the library's own error (None when the figure is beyond any image
// size it counts).
struct Refusal {
    enum class Option { Cols, Dpi } option;
    py::object sentence;
    py::object cause;
};

// Whether matplotlib writes the format `fmt` (one it knows) through its Agg renderer: the raster
// formats (png, jpg, tif, ...). Vector formats (pdf, svg, ps) are written at any resolution.
bool raster_format(py::handle fmt);

// Whether matplotlib can draw the per-element images (kElementWidthInches by
// kElementHeightInches) as `fmt` at `dpi`; nothing when it can or when `fmt` is a vector format.
std::optional<Refusal> element_refusal(py::handle fmt, py::handle dpi);

// Whether matplotlib can lay out a grid figure of `ncols` columns (an int, below one counting as
// one) for n panels at the figure's own resolution (the style's figure.dpi), and, when `dpi` is
// given, draw it as `fmt` at `dpi`; nothing when it can. A grid that cannot be laid out is
// refused for its columns; one that cannot be drawn at `dpi` for its resolution when it can be
// drawn at kDefaultDpi, else for its columns.
std::optional<Refusal> grid_refusal(std::size_t n, py::handle ncols, py::handle fmt = py::none(),
                                    py::handle dpi = py::none());

// The requested column count (an int). Counts beyond the machine's integers saturate: they are
// refused as too wide (or count as one column, below one) before anything is drawn.
long long requested_columns(py::handle ncols);

// ValueError("<parameter>=<value>: <sentence>.") from the refusal's cause: a library function's
// refusal, naming its own parameter (ncols or dpi).
[[noreturn]] void raise_refusal(const Refusal& refusal, py::handle ncols, py::handle dpi);

// Closes a figure with plt.close when it goes out of scope, also while an error propagates
// (the error is kept; a failure of closing then is dropped). close() closes it now.
class FigureCloser {
public:
    FigureCloser(py::object plt, py::object figure) : plt_(std::move(plt)), figure_(std::move(figure)) {}
    FigureCloser(const FigureCloser&) = delete;
    FigureCloser& operator=(const FigureCloser&) = delete;
    ~FigureCloser();
    void close();

private:
    py::object plt_, figure_;
};

void register_loading(pykit::Module& mod, const Annotations& t);
void register_tables(pykit::Module& mod, const Annotations& t);
void register_plots(pykit::Module& mod, const Annotations& t);
void register_element_files(pykit::Module& mod, const Annotations& t);
void register_command_line(pykit::Module& mod, const Annotations& t);

}  // namespace velmor::ext::dunmere
