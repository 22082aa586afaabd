// One image file per marginal density (fixed effects and hyperparameters), named after the
// element's sanitised name.
#include "dunmere.hpp"

#include "velmor/core/report/layout.hpp"

#include <optional>
#include <vector>

namespace velmor::ext::dunmere {

namespace {

using pykit::arg;
using pykit::kwarg;

struct ElementBlock {
    const char* key;     // entry of the collected results
    const char* prefix;  // file names: prefix + sanitised name + "." + fmt
};

constexpr ElementBlock kFixedElements{"marginals.fixed", "marginal_fixed_"};
constexpr ElementBlock kHyperElements{"marginals.hyperpar", "marginal_hyper_"};

// Letters and digits of any script (the interpreter's str.isalnum, one character at a time),
// "-", "." and "_" are kept; every other character becomes "_".
py::object sanitize(pykit::Args& a) {
    PyObject* name = a["name"].ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0) return py::str("item");
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    std::vector<Py_UCS4> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool keep = Py_UNICODE_ISALNUM(c) || c == '-' || c == '.' || c == '_';
        out[static_cast<std::size_t>(i)] = keep ? c : Py_UCS4{'_'};
    }
    // Built from the kept characters, so that the text takes its narrowest storage.
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The file stems of every element of `margs`, in its order, shared out over the whole list (see
// velmor::report::element_stems). A name that is not exactly a text gets no stem: it cannot
// be drawn, and drawing it fails when the loop reaches it.
std::vector<std::optional<std::string>> stems_of(const pykit::Args& a, const py::object& margs) {
    py::object sanitize = a.g("_sanitize");
    std::vector<std::string> stems;
    std::vector<bool> exact;
    std::vector<bool> named;
    for (py::handle name : margs) {
        named.push_back(pykit::is_exact_str(name));
        if (!named.back()) continue;
        py::object stem = sanitize(name);
        exact.push_back(stem.equal(name));
        stems.push_back(pykit::utf8(stem));
    }
    const std::vector<std::string> shared = velmor::report::element_stems(stems, exact);
    std::vector<std::optional<std::string>> out;
    std::size_t k = 0;
    for (bool has : named) out.push_back(has ? std::optional<std::string>(shared[k++]) : std::nullopt);
    return out;
}

py::object save_elements(pykit::Args& a, const ElementBlock& block) {
    py::object plt = require_pyplot(a);
    require_image_format(a, a["fmt"]);
    py::object margs = mapping_entry(a, a["results"], block.key);
    const bool drawn = is_filled_mapping(a, margs);
    // Images that matplotlib cannot draw at `dpi` are refused before anything is written.
    if (drawn) {
        if (auto refusal = element_refusal(a["fmt"], a["dpi"])) raise_refusal(*refusal, py::none(), a["dpi"]);
    }
    py::handle out_dir = a["out_dir"];
    make_output_dir(a, out_dir);

    py::list written;
    if (!drawn) return written;

    const std::string suffix = "." + pykit::utf8(a["fmt"]);
    const std::vector<std::optional<std::string>> stems = stems_of(a, margs);
    std::size_t i = 0;
    for (py::handle item : margs.attr("items")()) {
        const std::optional<std::string>& stem = stems.at(i++);
        py::object name = item[py::int_(0)], table = item[py::int_(1)];
        if (!a.is_none("names") && !member(name, a["names"])) continue;
        py::tuple made = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(kElementWidthInches,
                                                                                   kElementHeightInches));
        FigureCloser figure(plt, made[0]);
        a.g("_plot_xy")(made[1], table, name);
        made[0].attr("tight_layout")();
        py::object path = output_path(a, out_dir, block.prefix + stem.value_or(std::string()) + suffix);
        made[0].attr("savefig")(path, py::arg("dpi") = a["dpi"]);
        written.append(path);
        figure.close();
    }
    return written;
}

pykit::Signature saver_signature(const Annotations& t) {
    return pykit::Signature{arg("results").annotate(t.results), kwarg("out_dir").annotate(t.out_dir),
                            kwarg("names").annotate(t.names) = py::none(),
                            kwarg("fmt").str().annotate(t.text) = "png",
                            kwarg("dpi").integer().annotate(t.integer) = kDefaultDpi}
        .returns(t.paths);
}

}  // namespace

void register_element_files(pykit::Module& mod, const Annotations& t) {
    mod.def("_sanitize", pykit::Signature{arg("name").str().annotate(t.text)}.returns(t.text), sanitize,
            "`name` made safe for a file name: letters and digits of any script and \"-\", \".\",\n"
            "\"_\" stay, every other character becomes \"_\"; an empty name gives \"item\".");

    mod.def("save_fixed_marginals_individual", saver_signature(t),
            [](pykit::Args& a) { return save_elements(a, kFixedElements); },
            "Writes one image per fixed-effect marginal of `results` (those named in `names`) as\n"
            "marginal_fixed_<sanitised name>.<fmt> in `out_dir` and returns the paths written.\n"
            "Of the names that sanitise alike, the one that needs no sanitising (else the first)\n"
            "keeps the plain file name and the others get _2, _3, ..., never another element's\n"
            "name; a file name depends on the element's name and the whole block, not on `names`.\n"
            "A `dpi` at which matplotlib cannot draw the images is a ValueError, raised before\n"
            "anything is written.");
    mod.def("save_hyper_marginals_individual", saver_signature(t),
            [](pykit::Args& a) { return save_elements(a, kHyperElements); },
            "Writes one image per hyperparameter marginal of `results` (those named in `names`) as\n"
            "marginal_hyper_<sanitised name>.<fmt> in `out_dir` and returns the paths written.\n"
            "Names are shared out as for save_fixed_marginals_individual.");
}

}  // namespace velmor::ext::dunmere
