// Files of a run beside its criteria: the precision-matrix pictures, the graph and the model
// matrix.
#include "diagnostics.hpp"

#include "velmor/core/diagnostics/misc_files.hpp"
#include "velmor/core/diagnostics/pbm.hpp"

#include <algorithm>

namespace velmor::ext::collect::diagnostics {

namespace {

namespace core = velmor::diagnostics;
using pykit::arg;

// ---- precision-matrix pictures ------------------------------------------------------------

// The pixels of a PBM picture (height x width, true for white), or None. The file is decoded
// as a portable bitmap only: content of any other kind under a .pbm name is no picture and is
// never handed to a decoder that would recognise it.
py::object pbm_pixels(pykit::Args& a, py::handle path) {
    // Needs the module global _HAS_PIL to be true, although the decoding below is done in C++;
    // when it is false each picture reads as None and its path is not even tested.
    if (!pykit::truth(a.g("_HAS_PIL")) || !exists(a, path)) return py::none();
    // The path becomes a std::string here because no Python object may be touched while the GIL is
    // released in the block below.
    const std::string fs = pykit::fs_path(path);
    std::optional<core::Bitmap> bmp;
    {
        pykit::ReleasedGil nogil;
        if (auto bytes = velmor::io::read_regular_file(fs)) bmp = core::parse_pbm(*bytes);
    }
    // A file that could not be read and one that did not parse both leave bmp empty, so the two
    // cases give the same None.
    if (!bmp) return py::none();
    py::array_t<bool> out({static_cast<py::ssize_t>(bmp->height), static_cast<py::ssize_t>(bmp->width)});
    // The new array is contiguous in row order, so one flat copy fills it row by row. This relies
    // on white holding exactly height * width bytes.
    std::transform(bmp->white.begin(), bmp->white.end(), out.mutable_data(), [](std::uint8_t w) { return w != 0; });
    return out;
}

// A missing Q directory and a directory without one readable picture both give None. As soon as
// one picture is read the dictionary carries all three keys, with None for the pictures that
// failed.
py::object collect_q(pykit::Args& a) {
    py::object d = join(a, a["results_dir"], "Q");
    if (!isdir(a, d)) return py::none();
    py::object q = pbm_pixels(a, join(a, d, "precision-matrix.pbm"));
    py::object reordered = pbm_pixels(a, join(a, d, "precision-matrix-reordered.pbm"));
    py::object l = pbm_pixels(a, join(a, d, "precision-matrix_L.pbm"));
    if (q.is_none() && reordered.is_none() && l.is_none()) return py::none();
    py::dict out;
    out["Q"] = q;
    out["Q.reorder"] = reordered;
    out["L"] = l;
    return out;
}

// ---- graph --------------------------------------------------------------------------------

py::object collect_graph(pykit::Args& a) {
    py::dict out;
    // Set before any early return, so the caller can merge the dictionary whatever happens to the
    // file.
    out["graph"] = py::none();
    py::object path = join(a, a["results_dir"], "graph.dat");
    if (!exists(a, path)) return out;
    const std::string fs = pykit::fs_path(path);
    std::optional<std::vector<std::byte>> bytes;
    {
        pykit::ReleasedGil nogil;
        bytes = velmor::io::read_regular_file(fs);
    }
    if (!bytes) return out;
    // Only the first 16 bytes, or fewer in a shorter file, decide between text and binary. The
    // view points into bytes and copies nothing, so bytes has to outlive it.
    const velmor::Bytes head(bytes->data(), std::min<std::size_t>(bytes->size(), 16));
    if (core::looks_like_text(head)) {
        // Read again as lines; should that fail (the file gone or changed), there is no graph.
        if (!guarded([&] { out["graph"] = call(a, "_read_lines", path); })) out["graph"] = py::none();
    } else {
        out["graph"] = py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
    return out;
}

// ---- model matrix -------------------------------------------------------------------------

// A float64 vector file of positions as int64 (truncated toward zero), or None.
py::object read_ints_auto(pykit::Args& a, py::handle path, const char* file) {
    if (!exists(a, path)) return py::none();
    py::object v = call(a, "_read_float64_auto", path);
    if (v.is_none()) return py::none();
    const pykit::F64Array values = pykit::flat<double>(v);
    py::array_t<std::int64_t> out(values.size());
    // Moves in step with the values read; out was sized from the same count, so the loop ends
    // exactly at its end.
    std::int64_t* dst = out.mutable_data();
    // The context string, for example model.matrix/i.dat, tells which of the two position files
    // held a value that could not be converted.
    velmor::with_context(std::string("model.matrix/") + file, [&] {
        for (double x : pykit::view(values)) *dst++ = core::truncate_to_int64(x);
    });
    return out;
}

// Positions count from 0, so the extent is the maximum plus one: 0, 4, 2 gives 5. The array must
// not be empty, since max_element would then return the end pointer; the caller raises before that
// can happen. The addition is done on Python integers, so even the largest int64 does not
// overflow.
py::int_ largest_plus_one(const py::array_t<std::int64_t>& v) {
    const auto* p = v.data();
    return py::int_(py::int_(*std::max_element(p, p + v.size())) + py::int_(1));
}

py::object collect_model_matrix(pykit::Args& a) {
    py::dict out;
    out["model.matrix"] = py::none();
    py::object d = join(a, a["results_dir"], "model.matrix");
    if (!isdir(a, d)) return out;
    // Tried in this order, and the first name that reads as a matrix wins; the sparse files are
    // then not looked at.
    for (const char* name : {"matrix.dat", "model-matrix.dat", "model.matrix.dat", "X.dat", "A.dat"}) {
        py::object m = call(a, "_read_trellan", join(a, d, name));
        if (!m.is_none()) {
            out["model.matrix"] = m;
            return out;
        }
    }
    py::object i = read_ints_auto(a, join(a, d, "i.dat"), "i.dat");
    py::object j = read_ints_auto(a, join(a, d, "j.dat"), "j.dat");
    py::object v = call(a, "_read_float64_auto", join(a, d, "v.dat"));
    py::object dim = call(a, "_read_float64_auto", join(a, d, "dim.dat"));
    // The three entry files are required, while dim.dat may be missing because the shape can be
    // worked out from the positions.
    if (i.is_none() || j.is_none() || v.is_none()) return out;
    // Entry k is made of i[k], j[k] and v[k], so unequal lengths leave no usable matrix and the
    // key stays None.
    if (py::len(i) != py::len(j) || py::len(i) != py::len(v)) return out;

    py::tuple shape;
    // A dim.dat with fewer than two values counts as absent; values after the second are ignored.
    if (!dim.is_none() && py::len(dim) >= 2) {
        const pykit::F64Array extents = pykit::flat<double>(dim);
        // Python's int() of a float drops the fraction, so 3.0 gives 3, and it raises for NaN and
        // infinities instead of producing a wrong extent.
        shape = py::make_tuple(py::int_(py::float_(extents.data()[0])), py::int_(py::float_(extents.data()[1])));
    } else {
        if (py::len(i) == 0) {
            pykit::raise(PyExc_ValueError, "model.matrix: no entries in i.dat, j.dat and v.dat and no dim.dat to "
                                           "give the shape");
        }
        // Rows or columns without entries at the far end cannot be seen this way: i = 0, 2 and j =
        // 1, 1 give the shape (3, 2), even if the engine's matrix was larger.
        shape = py::make_tuple(largest_plus_one(i.cast<py::array_t<std::int64_t>>()),
                               largest_plus_one(j.cast<py::array_t<std::int64_t>>()));
    }
    out["model.matrix"] = call(a, "_scipy_or_dict", shape, i, j, v);
    return out;
}

}  // namespace

// The driver finds these functions by their Python names, so renaming one here breaks its call at
// run time and not at build time.
void register_run_files(pykit::Module& mod) {
    mod.def("_collect_q", {arg("results_dir").str()}, collect_q,
            "The pixel arrays of the precision-matrix pictures in Q/ (keys 'Q', 'Q.reorder', 'L'),\n"
            "or None when none can be read. Only portable bitmaps are decoded.");
    mod.def("_collect_graph", {arg("results_dir").str()}, collect_graph,
            "The engine's graph.dat as text lines or as raw bytes, in {'graph': value or None}.");
    mod.def("_collect_model_matrix", {arg("results_dir").str()}, collect_model_matrix,
            "The model matrix saved in model.matrix/, dense or sparse, in {'model.matrix': value or None}.");
}

}  // namespace velmor::ext::collect::diagnostics
