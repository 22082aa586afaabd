// Readers of the engine's binary values, float64 vector files, text, strings and pictures.
//
// The stream readers work on any object with read(size) -> bytes. Before a read is issued,
// the bytes that remain in the stream are measured, so that a count taken from a hostile file
// ends in "Unexpected EOF" instead of an allocation of that size.
#include "collect.hpp"

#include "velmor/core/bytes.hpp"
#include "velmor/core/collect/binary_io.hpp"
#include "velmor/core/error.hpp"
#include "velmor/core/f64vector.hpp"
#include "velmor/core/io.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

namespace velmor::ext::collect {

namespace {

using pykit::arg;

// A stream that cannot tell its size is read in pieces of at most this size.
constexpr long long piece_size = 1 << 22;
// From this size on, files are read into memory that may use huge pages.
constexpr long long large_read = 1 << 20;

[[noreturn]] void unexpected_eof() { pykit::raise(PyExc_EOFError, "Unexpected EOF"); }

// The bytes between the stream's position and its end, when the stream can tell.
std::optional<long long> remaining_bytes(const pykit::Args& a, py::handle f) {
    std::optional<long long> out;
    guarded([&] {
        // A regular file: its size from the descriptor, without disturbing the stream's buffer.
        py::object st = a.g("os").attr("fstat")(f.attr("fileno")());
        if (!S_ISREG(st.attr("st_mode").cast<long long>())) return;
        const long long size = st.attr("st_size").cast<long long>();
        const long long pos = f.attr("tell")().cast<long long>();
        out = std::max(0LL, size - pos);
    });
    if (out) return out;
    guarded([&] {
        // Any other seekable stream (an in-memory buffer, say).
        if (!pykit::truth(f.attr("seekable")())) return;
        py::object pos = f.attr("tell")();
        py::object end = f.attr("seek")(0, 2);
        f.attr("seek")(pos);
        out = std::max(0LL, end.cast<long long>() - pos.cast<long long>());
    });
    return out;
}

// Moves the stream to its end, reading what is left when it cannot seek.
void consume_rest(py::handle f) {
    if (guarded([&] { f.attr("seek")(0, 2); })) return;
    for (;;) {
        py::object piece = f.attr("read")(piece_size);
        if (py::len(piece) == 0) return;
    }
}

// Lets the kernel back the whole 2 MiB pages of a large fresh buffer with huge pages (as numpy
// does for its large arrays): one page fault per 2 MiB in place of one per 4 KiB.
void may_use_huge_pages(char* buf, long long n) {
    constexpr std::uintptr_t huge = 1 << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(buf) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buf) + static_cast<std::uintptr_t>(n)) & ~(huge - 1);
#ifdef MADV_HUGEPAGE
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// f.read(n) for a file of the standard io classes, into a bytes object whose pages the
// kernel may back with huge pages (as numpy does for its large arrays): the same single
// request, without the page-fault cost of a large fresh allocation. Nothing when `f` is of
// another class.
std::optional<py::object> read_large(py::handle f, long long n) {
    py::module_ io = py::module_::import("io");
    if (!Py_IS_TYPE(f.ptr(), reinterpret_cast<PyTypeObject*>(io.attr("BufferedReader").ptr())) &&
        !Py_IS_TYPE(f.ptr(), reinterpret_cast<PyTypeObject*>(io.attr("FileIO").ptr()))) {
        return std::nullopt;
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!raw) throw py::error_already_set();
    py::object data = py::reinterpret_steal<py::object>(raw);
    char* buf = PyBytes_AS_STRING(raw);
    may_use_huge_pages(buf, n);
    // The bytes object is not shared yet: filling it in place is how it is created.
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(buf, n, PyBUF_WRITE));
    if (!view) throw py::error_already_set();
    py::object got = f.attr("readinto")(view);
    view.attr("release")();
    if (got.is_none() || got.cast<long long>() != n) {
        consume_rest(f);
        unexpected_eof();
    }
    return data;
}

py::object read_bytes(pykit::Args& a) {
    py::handle f = a["f"];
    const py::object& requested = a["nbytes"];
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(requested.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && n < 0)) {
        f.attr("read")(-1);  // a negative size reads to the end, and is never met
        unexpected_eof();
    }
    // Every request is measured against what the stream holds before it is issued.
    const auto remaining = remaining_bytes(a, f);
    if (overflow > 0 || (remaining && n > *remaining)) {
        consume_rest(f);
        unexpected_eof();
    }
    py::object data;
    if (remaining) {
        std::optional<py::object> large;
        if (n >= large_read) large = read_large(f, n);
        data = large ? *large : py::object(f.attr("read")(n));
    } else if (n <= piece_size) {
        data = f.attr("read")(n);
    } else {
        // A stream that cannot tell its size: read in bounded pieces, so that what is
        // allocated never runs far ahead of what the stream delivers.
        py::list pieces;
        long long got = 0;
        while (got < n) {
            const long long want = std::min(n - got, piece_size);
            py::object piece = f.attr("read")(want);
            const auto len = static_cast<long long>(py::len(piece));
            pieces.append(piece);
            got += len;
            if (len < want) break;
        }
        data = py::bytes("").attr("join")(pieces);
    }
    if (static_cast<long long>(py::len(data)) != n) unexpected_eof();
    if (!PyBytes_Check(data.ptr())) {
        pykit::raise(PyExc_TypeError, "a binary stream is required: read() returned " +
                                          std::string(Py_TYPE(data.ptr())->tp_name) + ", not bytes");
    }
    return data;
}

template <int Width>
py::object read_values(pykit::Args& a, const char* dtype) {
    const py::object& count = a["count"];
    if (PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_LE) == 1) return empty_array(a, dtype);
    py::object nbytes = count * py::int_(Width);
    return frombuffer(a, call(a, "_read_bytes", a["f"], nbytes), dtype);
}

// ---------------------------------------------------------------------------------------------
// Whole files read directly
//
// The file readers below are written as the module's own names calling each other (os.path,
// open, _read_bytes, ...). While those names are the ones the module was loaded with, a reader
// does their work itself: one status of the path, one open, one read of the bytes it needs,
// with the same results and the same errors. Once any of them has been replaced, the reader
// calls them as written.

bool own_file_access(const pykit::Args& a, std::initializer_list<const char*> own) {
    py::object os = a.g("os");
    if (!os.is(pykit::import("os"))) return false;
    if (!os.attr("path").attr("exists").is(pykit::import("genericpath").attr("exists"))) return false;
    if (!a.g("np").is(pykit::import("numpy"))) return false;
    if (!a.g("open").is(pykit::import("builtins").attr("open"))) return false;
    for (const char* name : own) {
        if (!pykit::is_own_function(a, name)) return false;
    }
    return true;
}

// The path's bytes, or nothing when it has none that the file system could hold (for which
// os.path.exists is false).
std::optional<std::string> file_system_path(py::handle path) {
    std::string encoded;
    if (!guarded([&] { encoded = pykit::fs_path(path); })) return std::nullopt;
    if (encoded.find('\0') != std::string::npos) return std::nullopt;
    return encoded;
}

// Reads `path` with `read` as the written readers do after os.path.exists(path): the file is
// opened at once, and only when that fails is its existence asked. Nothing when it does not
// exist; the open's error when it does.
template <typename Read>
auto read_if_exists(const std::string& path, Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const velmor::Error& e) {
        struct stat st;
        if (e.kind() == velmor::Error::Kind::OS && ::stat(path.c_str(), &st) != 0) return std::nullopt;
        throw;
    }
}

// A new bytes object of `n` bytes filled from `file` at `offset`; nothing when the file holds
// fewer bytes now.
std::optional<py::bytes> read_block(const velmor::binary_io::VectorFile& file, std::uint64_t offset, std::uint64_t n) {
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!raw) throw py::error_already_set();
    py::bytes data = py::reinterpret_steal<py::bytes>(raw);
    if (static_cast<long long>(n) >= large_read) may_use_huge_pages(PyBytes_AS_STRING(raw), static_cast<long long>(n));
    const std::span<std::byte> out(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(raw)), static_cast<std::size_t>(n));
    bool ok;
    {
        pykit::ReleasedGil nogil;
        ok = file.read(offset, out);
    }
    if (!ok) return std::nullopt;
    return data;
}

// _read_float64_auto done directly: nothing when the file changed while it was read, for the
// written reader to read it again.
std::optional<py::object> read_float64_direct(const pykit::Args& a, const std::string& path) {
    std::optional<velmor::binary_io::VectorFile> file;
    {
        pykit::ReleasedGil nogil;
        file.emplace(path);
    }
    if (file->size() == 0) return empty_array(a, "float64");
    const auto& layout = file->layout();
    if (!layout) return py::object(py::none());
    auto data = read_block(*file, layout->offset, layout->count * 8);
    if (!data) return std::nullopt;
    return frombuffer(a, *data, "<f8");
}

// The values of a float64 vector file image, as _read_float64_auto reads them.
py::object float64_values(const pykit::Args& a, const std::string& image) {
    if (image.empty()) return empty_array(a, "float64");
    std::int32_t first = 0;
    if (image.size() >= 4) first = velmor::load_le<std::int32_t>(velmor::Bytes(reinterpret_cast<const std::byte*>(image.data()), 4), 0);
    const auto layout = velmor::f64vector::classify(image.size(), first);
    if (!layout) return py::none();
    py::bytes values(image.data() + layout->offset, static_cast<std::size_t>(layout->count * 8));
    return frombuffer(a, values, "<f8");
}

// The whole file at `path` (the open rules of io::open_regular_file; their error otherwise).
std::string file_image(const std::string& path) {
    std::vector<std::byte> bytes;
    {
        pykit::ReleasedGil nogil;
        bytes = velmor::io::read_file(path);
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// open(path, encoding="utf-8", errors=..., newline=None).read() of a file image: decoded, then
// CR LF and CR turned into LF as universal newlines turn them.
py::object universal_text(const std::string& image, const char* errors) {
    PyObject* text = PyUnicode_DecodeUTF8(image.data(), static_cast<Py_ssize_t>(image.size()), errors);
    if (!text) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(text);
    if (image.find('\r') == std::string::npos) return out;
    return out.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

py::object read_float64_auto(pykit::Args& a) {
    const py::object& path = a["path"];
    if (own_file_access(a, {"_read_bytes", "_read_float64s"})) {
        const auto encoded = file_system_path(path);
        if (!encoded) return py::none();
        const auto values = read_if_exists(*encoded, [&] { return read_float64_direct(a, *encoded); });
        if (!values) return py::none();
        if (*values) return **values;
    }
    if (!exists(a, path)) return py::none();
    py::object file = a.g("open")(path, "rb", py::arg("opener") = pykit::regular_opener());
    return with_file(file, [&](py::object f) -> py::object {
        const long long size = a.g("os").attr("fstat")(f.attr("fileno")()).attr("st_size").cast<long long>();
        if (size == 0) return empty_array(a, "float64");
        if (size >= 12) {
            py::object start = f.attr("tell")();
            std::int32_t n = -1;
            guarded([&] {
                py::object head = call(a, "_read_bytes", f, 4);
                if (PyBytes_Check(head.ptr()) && PyBytes_GET_SIZE(head.ptr()) == 4) {
                    const auto* p = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(head.ptr()));
                    n = velmor::load_le<std::int32_t>(velmor::Bytes(p, 4), 0);
                }
            });
            const auto layout = velmor::f64vector::classify(static_cast<std::uint64_t>(size), n);
            if (layout && layout->form == velmor::f64vector::Form::Counted) {
                py::object values;
                if (guarded([&] { values = call(a, "_read_float64s", f, n); })) return values;
            }
            f.attr("seek")(start);
        }
        py::object values = py::none();
        guarded([&] { values = frombuffer(a, f.attr("read")(), "<f8"); });
        return values;
    });
}

py::object read_lines(pykit::Args& a) {
    const py::object& path = a["path"];
    py::object text;
    if (own_file_access(a, {})) {
        const auto encoded = file_system_path(path);
        if (!encoded) return py::none();
        const auto image = read_if_exists(*encoded, [&] { return file_image(*encoded); });
        if (!image) return py::none();
        text = universal_text(*image, "replace");
    } else {
        if (!exists(a, path)) return py::none();
        py::object f = a.g("open")(path, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "replace",
                                   py::arg("opener") = pykit::regular_opener(), py::arg("newline") = py::none());
        text = with_file(f, [](py::object f) -> py::object { return f.attr("read")(); });
    }
    // Universal newlines have turned CR LF and CR into LF; only LF ends a line now.
    py::list lines = text.attr("split")("\n");
    const auto n = py::len(lines);
    if (n > 0 && py::len(lines[n - 1]) == 0) lines.attr("pop")();
    return lines;
}

// The numbers of a text of numbers; nothing when the text holds anything else (or nothing).
std::optional<py::object> text_numbers(py::handle text) {
    py::list tokens = text.attr("split")();
    if (py::len(tokens) == 0) return std::nullopt;
    py::array_t<double> out(static_cast<py::ssize_t>(py::len(tokens)));
    double* p = out.mutable_data();
    if (!guarded([&] {
            for (py::handle t : tokens) *p++ = pykit::to_float(t).cast<double>();
        })) {
        return std::nullopt;
    }
    return py::object(out);
}

py::object read_numeric_text_or_binary(pykit::Args& a) {
    const py::object& path = a["path"];
    if (own_file_access(a, {"_read_float64_auto", "_read_bytes", "_read_float64s"})) {
        const auto encoded = file_system_path(path);
        if (!encoded) return py::none();
        std::optional<std::string> image;
        if (guarded([&] { image = read_if_exists(*encoded, [&] { return file_image(*encoded); }); })) {
            if (!image) return py::none();
            std::optional<py::object> numbers;
            guarded([&] { numbers = text_numbers(universal_text(*image, "strict")); });
            if (numbers) return *numbers;
            return float64_values(a, *image);
        }
        // The file cannot be read: _read_float64_auto raises what it raises for it.
        return call(a, "_read_float64_auto", path);
    }
    if (!exists(a, path)) return py::none();
    py::object values;
    guarded([&] {
        py::object f = a.g("open")(path, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "strict",
                                   py::arg("opener") = pykit::regular_opener());
        py::object text = with_file(f, [](py::object f) -> py::object { return f.attr("read")(); });
        py::list tokens = text.attr("split")();
        if (py::len(tokens) == 0) return;
        py::array_t<double> out(static_cast<py::ssize_t>(py::len(tokens)));
        double* p = out.mutable_data();
        for (py::handle t : tokens) *p++ = pykit::to_float(t).cast<double>();
        values = out;
    });
    if (values) return values;
    return call(a, "_read_float64_auto", path);
}

py::object read_r_string(pykit::Args& a) {
    const py::object& fp = a["fp"];
    long long length = 0;
    if (!guarded([&] { length = py::int_(call(a, "_read_int32s", fp, 1)[py::int_(0)]).cast<long long>(); })) {
        return py::str("");
    }
    if (length <= 0) return py::str("");
    py::object data = call(a, "_read_bytes", fp, length);
    py::object text = py::str("");
    guarded([&] { text = data.attr("decode")("utf-8", "replace"); });
    return text;
}

py::object read_pbm_pixels(pykit::Args& a) {
    if (!pykit::truth(a.g("_HAS_PIL"))) return py::none();
    const py::object& path = a["path"];
    if (!exists(a, path)) return py::none();
    py::object pixels = py::none();
    guarded([&] {
        // Only the portable bitmap family is ever decoded: a picture of another kind under this
        // name (PostScript among them, which the imaging library would hand to an outside
        // interpreter) is not a picture the engine wrote.
        py::object file = a.g("open")(path, "rb", py::arg("opener") = pykit::regular_opener());
        pixels = with_file(file, [&](py::object f) -> py::object {
            py::object image = a.g("Image").attr("open")(f, py::arg("formats") = py::make_tuple("PPM"));
            return with_file(image, [&](py::object im) -> py::object { return a.g("np").attr("array")(im); });
        });
    });
    return pixels;
}

}  // namespace

void register_readers(pykit::Module& mod) {
    mod.def("_read_bytes", {arg("f"), arg("nbytes").integer()}, read_bytes,
            "Read exactly `nbytes` bytes from the binary stream `f`.\n\n"
            "Raises EOFError('Unexpected EOF') when fewer remain (the stream is then at its end),\n"
            "and for a negative `nbytes`.");
    mod.def("_read_int32s", {arg("f"), arg("count").integer()},
            [](pykit::Args& a) { return read_values<4>(a, "<i4"); },
            "`count` little-endian int32 values from `f`, as a read-only view of the bytes read;\n"
            "an empty array for count <= 0. EOFError('Unexpected EOF') when the stream is short.");
    mod.def("_read_float64s", {arg("f"), arg("count").integer()},
            [](pykit::Args& a) { return read_values<8>(a, "<f8"); },
            "`count` little-endian float64 values from `f`, as a read-only view of the bytes read;\n"
            "an empty array for count <= 0. EOFError('Unexpected EOF') when the stream is short.");
    mod.def("_read_float64_auto", {arg("path").str()}, read_float64_auto,
            "Read a float64 vector file in its counted or plain form.\n\n"
            "None when nothing exists at `path` or the file fits neither form; a new empty array\n"
            "for an empty file; otherwise a read-only view of the values. An existing entry that\n"
            "cannot be opened raises the open error.");
    mod.def("_read_lines", {arg("path").str()}, read_lines,
            "The lines of a UTF-8 text file without their line ends (LF, CR LF or CR), ill-formed\n"
            "bytes replaced by U+FFFD; None when nothing exists at `path`.");
    mod.def("_read_numeric_text_or_binary", {arg("path").str()}, read_numeric_text_or_binary,
            "The numbers of a small file written as UTF-8 text, or, when the file is not text of\n"
            "numbers, what _read_float64_auto reads from it. None when nothing exists at `path`.");
    mod.def("_read_r_string", {arg("fp")}, read_r_string,
            "One length-prefixed string (int32 length, then that many UTF-8 bytes) from `fp`.\n"
            "A length <= 0 or a stream without a whole length gives ''.");
    mod.def("_read_pbm_pixels", {arg("path").str()}, read_pbm_pixels,
            "The pixel array of a portable bitmap picture (PBM, PGM or PPM) read with Pillow (a PBM\n"
            "picture gives a boolean array, true for white), or None without Pillow, for a missing\n"
            "path, for a picture of any other format and for an unreadable picture.");
}

}  // namespace velmor::ext::collect
