// Pieces that the report's concepts share: annotations, optional libraries, mappings, paths.
#include "dunmere.hpp"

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

std::optional<std::string> dpi_error(py::handle dpi) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(dpi.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && v >= kMinDpi && v <= kMaxDpi) return std::nullopt;
    return "dpi must be an integer from " + std::to_string(kMinDpi) + " to " + std::to_string(kMaxDpi) +
           " dots per inch, got " + pykit::repr(dpi) + ".";
}

void require_dpi(const pykit::Args& a) {
    if (auto problem = dpi_error(a["dpi"])) pykit::raise(PyExc_ValueError, *problem);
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
