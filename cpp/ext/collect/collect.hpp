// velmor.collect: what the files of the module share.
//
// The module is assembled in module.cpp from one register_* function per concept. Every
// function of the module is a module-level kit function, and every call between them goes
// through the module's namespace when it is made (`call(a, "_read_lines", path)`), so that
// replacing a name on the module changes what its callers do. The helpers below are the
// C++ side of that rule; the collectors of the summary and diagnostic files use them too.
#pragma once

#include <pybind11/numpy.h>
#include <pykit/files.hpp>
#include <pykit/pykit.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::ext::collect {

namespace py = pybind11;

// Registration, in the order in which module.cpp calls them.
void register_readers(pykit::Module& mod);      // byte, vector, text, string and picture readers
void register_trellan(pykit::Module& mod);      // trellan matrices and SparseMatrixValue
void register_shaping(pykit::Module& mod);      // summary and marginal tables, vector shapes
void register_blocks(pykit::Module& mod);       // quantile, cdf and mode blocks
void register_directories(pykit::Module& mod);  // run and results directory resolution
void register_summaries(pykit::Module& mod);    // fixed, random, lincomb, predictor, hyperpar, sizes
void register_diagnostics(pykit::Module& mod);  // dic, cpo, gcpo, po, waic, mlik, misc, Q, graph, model matrix
void register_driver(pykit::Module& mod);       // collect_keld_results

// Calls the module-level function `name`, looked up now in the calling function's module.
template <typename... T>
py::object call(const pykit::Args& a, const char* name, T&&... args) {
    return a.g(name)(std::forward<T>(args)...);
}

// os.path.join(base, part, ...), with the module's `os` looked up now.
py::object join(const pykit::Args& a, py::handle base, py::handle part);
py::object join(const pykit::Args& a, py::handle base, const char* part);
// os.path.exists / os.path.isdir (both follow symbolic links; a failed test is false).
bool exists(const pykit::Args& a, py::handle path);
bool isdir(const pykit::Args& a, py::handle path);
// The names of a directory sorted in code-point order (errors of the listing propagate).
py::list sorted_listing(const pykit::Args& a, py::handle dir);

// While one lives, a directory listed by sorted_listing (through the real os module) on the
// thread that made it is listed once: the collectors of one collection each list the results
// directory, which does not change while it is read. The cache belongs to its collection:
// collections on other threads, and collections nested in it, use their own.
class ListingCache {
public:
    ListingCache();
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

private:
    friend py::list sorted_listing(const pykit::Args& a, py::handle dir);
    py::dict names_;
};

// mapping[key] when the mapping is a non-empty dict holding the key, else None.
py::object get_or_none(py::handle mapping, const char* key);

// format(float(p), ".6g"): the label of a quantile probability or a cdf point.
std::string fmt_prob(double p);

// np.frombuffer(buffer, dtype, count, offset): a read-only view of the bytes, no copy
// (count -1: to the end of the buffer).
py::object frombuffer(const pykit::Args& a, py::handle buffer, const char* dtype, py::ssize_t offset = 0,
                      std::uint64_t count = static_cast<std::uint64_t>(-1));
// A new empty one-dimensional numpy array of the given dtype.
py::object empty_array(const pykit::Args& a, const char* dtype);

using pykit::guarded;

// Calls `body(f)` on an open file (or picture) and closes it on every way out.
template <typename Body>
py::object with_file(py::object f, Body&& body) {
    py::object result;
    try {
        result = body(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
    return result;
}

// Data frames of float64 matrices (frames.cpp): made as pandas' constructor makes them, from
// one block over the matrix, without the constructor's questions; the constructor itself
// whenever pandas or the module's `pd` is not the one whose parts were checked.
struct FrameParts;

class FrameMaker {
public:
    // Looks up the module's `pd` now (it must not be None).
    explicit FrameMaker(const pykit::Args& a);

    // pd.DataFrame(values, columns=columns, index=index); index None: the default labels.
    // `values` becomes the frame's block when it is a two-dimensional float64 ndarray: the
    // caller passes a new array that nothing else holds, as the constructor would keep it.
    py::object operator()(py::handle values, py::handle columns, py::handle index) const;
    // An index of the labels, as the constructor would make it.
    py::object index(py::handle labels) const;
    // Whether frames of `values` are made from their parts.
    bool fast(py::handle values) const;
    // The frame of fast(values) with a view of the index `columns` and default row labels.
    py::object xy(py::handle values, py::handle columns) const;
    // A new index of the labels ["x", "y"] of a marginal table, made under pandas' options of now.
    py::object xy_labels() const;

private:
    py::object pd_;
    const FrameParts* parts_ = nullptr;
    bool texts_as_objects_ = false;
    mutable py::object xy_place_;
};

// A Python str as bytes (UTF-8, lone surrogates passed through), for byte-wise name tests.
std::string name_bytes(py::handle s);

// `prefix` (ASCII) followed by the text _keld_num gives for `value`, as a new str:
// numbered_text("Predictor.", 7) is "Predictor.007".
py::str numbered_text(std::string_view prefix, std::int64_t value);
py::str numbered_text(std::string_view prefix, std::uint64_t value);

}  // namespace velmor::ext::collect
