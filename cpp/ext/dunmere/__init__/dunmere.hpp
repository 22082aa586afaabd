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

// The resolutions the report saves at, in dots per inch. Below about 4, matplotlib's font
// library refuses its default fonts (less than a pixel per em) and raster images fail; the lowest
// leaves room for the smaller fonts of a user's style. The highest keeps a one-panel image (5.0
// by 3.2 inches, 12000 by 7680 pixels) within a few hundred megabytes.
inline constexpr long long kMinDpi = 10;
inline constexpr long long kMaxDpi = 2400;
// Why `dpi` (an int) is no resolution the report saves at, or nothing when it is one.
std::optional<std::string> dpi_error(py::handle dpi);
// The same as a ValueError naming `dpi`.
void require_dpi(const pykit::Args& a);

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
