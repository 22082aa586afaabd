// The misc block: hyperparameter covariance and its decomposition, reordering, tags and
// transforms, corrections, derived linear-combination matrices, optimiser directions and trace,
// mode status, warnings, link functions and the saved configurations.
#include "diagnostics.hpp"

#include "velmor/core/diagnostics/misc_files.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::ext::collect::diagnostics {

namespace {

namespace core = velmor::diagnostics;
using pykit::arg;

// The dimension n at the head of a square-matrix or eigenvalue file, truncated toward zero.
// NaN and infinities cannot be converted and raise.
std::int64_t leading_dimension(const char* file, double x) {
    return velmor::with_context(std::string("misc/") + file, [&] { return core::truncate_clamped(x); });
}

// "n, then n * n values row by row" as an n x n matrix, or None for any other count.
py::object square_matrix(pykit::Args& a, py::handle dir, const char* file) {
    py::object v = call(a, "_read_float64_auto", join(a, dir, file));
    // A missing file and an empty one are treated alike; the length test also protects the access
    // to all[0] below.
    if (v.is_none() || py::len(v) == 0) return py::none();
    const pykit::F64Array values = pykit::flat<double>(v);
    const auto all = pykit::view(values);
    const std::int64_t n = leading_dimension(file, all[0]);
    const std::uint64_t size = static_cast<std::uint64_t>(n < 0 ? -(n + 1) + 1 : n);
    // An overflowing product comes back empty and is handled as a count that does not match, so an
    // absurd dimension gives None.
    auto cells = velmor::checked_mul(size, size);
    // The first value is the dimension and is not a cell. For n = 2 the file must hold five
    // values, since 2 * 2 equals 5 - 1.
    if (!cells || *cells != all.size() - 1) return py::none();
    // Tested after the count, so a negative dimension raises only when its square fits the file:
    // -2 followed by four values raises, -2 followed by three gives None.
    if (n < 0) {
        pykit::raise(PyExc_ValueError, std::string("misc/") + file + ": negative dimension " + std::to_string(n));
    }
    return pykit::to_matrix(all.subspan(1), size, size);
}

// Expects n and then n values. Unlike square_matrix, a negative n gives None here and does not
// raise. A file holding just the value 0 is valid and yields an empty array.
py::object eigenvalues(pykit::Args& a, py::handle dir) {
    const char* file = "covmat-eigenvalues.dat";
    py::object v = call(a, "_read_float64_auto", join(a, dir, file));
    if (v.is_none() || py::len(v) == 0) return py::none();
    const pykit::F64Array values = pykit::flat<double>(v);
    const auto all = pykit::view(values);
    const std::int64_t n = leading_dimension(file, all[0]);
    // The sign is tested before the cast, because a negative n would turn into a huge unsigned
    // number.
    if (n < 0 || static_cast<std::uint64_t>(n) != all.size() - 1) return py::none();
    return pykit::to_array(all.subspan(1));
}

// The engine's reordering as int32; a value that is no int32 position makes it None.
py::object reordering(pykit::Args& a, py::handle dir) {
    // This file has no leading count: each value is a position, and an array of length zero stays
    // an empty array instead of becoming None.
    py::object v = call(a, "_read_float64_auto", join(a, dir, "reordering.dat"));
    if (v.is_none()) return py::none();
    const pykit::F64Array values = pykit::flat<double>(v);
    std::vector<std::int32_t> out;
    out.reserve(static_cast<std::size_t>(values.size()));
    for (double x : pykit::view(values)) {
        const double t = std::trunc(x);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected too. The fraction is dropped first, so 2147483647.9 still passes as 2147483647.
        // One bad value discards the whole reordering.
        if (!(t >= INT32_MIN && t <= INT32_MAX)) return py::none();
        out.push_back(static_cast<std::int32_t>(t));
    }
    return pykit::to_array(out);
}

py::object opt_trace(pykit::Args& a, py::handle dir) {
    py::object path = join(a, dir, "opt-trace.dat");
    if (!exists(a, path)) return py::none();
    py::object result = py::none();
    // Errors raised in here do not reach the caller; result then keeps the None it was given
    // above.
    guarded([&] {
        const std::string fs = pykit::fs_path(path);
        std::optional<core::OptTrace> t;
        {
            pykit::ReleasedGil nogil;
            if (auto bytes = velmor::io::read_regular_file(fs)) t = core::parse_opt_trace(*bytes);
        }
        if (!t) return;
        py::dict trace;
        trace["f"] = pykit::to_array(t->f);
        trace["nfunc"] = pykit::to_array(t->nfunc);
        trace["theta"] = pykit::to_matrix(t->theta, static_cast<std::size_t>(t->niter), static_cast<std::size_t>(t->nt));
        // Assigned last, so a failure while the arrays are being built cannot leave a half-filled
        // dictionary behind.
        result = trace;
    });
    return result;
}

// The link numbers of linkfunctions.link, counted from 1, or None. Opening the file is not
// guarded (a directory of that name, or anything but a regular file, raises); reading and
// decoding it are. Only the count and the m values it announces are read, never more than the
// file holds.
py::object link_numbers(pykit::Args& a, py::handle results_dir) {
    py::object path = join(a, results_dir, "linkfunctions.link");
    if (!exists(a, path)) return py::none();
    py::object file = a.g("open")(path, "rb", py::arg("opener") = pykit::regular_opener());
    return with_file(file, [&](py::object f) -> py::object {
        py::object result = py::none();
        guarded([&] {
            std::string content = py::bytes(f.attr("read")(4));
            if (content.size() < 4) return;
            const auto m = velmor::load_le<std::int32_t>(velmor::Bytes(reinterpret_cast<const std::byte*>(content.data()), 4), 0);
            // A count of zero goes on: nothing more is read, and the four bytes alone are handed
            // to the parser.
            if (m < 0) return;
            // The size is asked of the open descriptor and not of the path, so it belongs to the
            // file being read even if the name now points elsewhere.
            const long long size = py::int_(a.g("os").attr("fstat")(f.attr("fileno")()).attr("st_size"));
            // Each link number takes eight bytes. A count of 3 wants 24 bytes, but in a file of 20
            // bytes only the remaining 16 are asked for. The product is formed in 64 bits, so no
            // int32 count overflows it. The lower bound of 0 matters if the file shrank since the
            // first read, because read() with a negative size would read everything.
            const long long want = std::min<long long>(8LL * m, std::max<long long>(size - 4, 0));
            // Appended to the count instead of replacing it, since the parser is given the whole
            // content from the first byte on.
            content += std::string(py::bytes(f.attr("read")(want)));
            auto link = core::parse_link_numbers({reinterpret_cast<const std::byte*>(content.data()), content.size()});
            if (link) result = pykit::to_array(*link);
        });
        return result;
    });
}

py::object collect_misc(pykit::Args& a) {
    py::object results_dir = a["results_dir"];
    const bool debug = a.flag("debug");
    py::object d = join(a, results_dir, "misc");
    const bool present = isdir(a, d);
    const std::string where = "collect misc from " + pykit::str(d);
    // Printed before the directory test takes effect, so a debug run shows which directory was
    // looked for even when the result is None.
    if (debug) pykit::print_line(where);
    if (!present) return py::none();

    // These three read from the misc directory only. The collectors are called by name, and an
    // error in one of them is not caught here but ends the whole block.
    auto lines = [&](const char* name) { return call(a, "_read_lines", join(a, d, name)); };
    auto trellan = [&](const char* name) { return call(a, "_read_trellan", join(a, d, name)); };
    auto numeric = [&](const char* name) { return call(a, "_read_numeric_text_or_binary", join(a, d, name)); };

    py::object tags = lines("theta-tags");
    py::object from_theta = lines("theta-from");
    py::object to_theta = lines("theta-to");

    py::object cov = square_matrix(a, d, "covmat-hyper-internal.dat");
    py::object cor = py::none();
    // The correlation matrix is computed from the covariance and not read from a file, so the two
    // are either both present or both None. square_matrix has ensured equal sides, so the length
    // of the first axis serves for both.
    if (!cov.is_none()) {
        const pykit::F64Array c = pykit::flat<double>(cov);
        const auto n = static_cast<std::size_t>(py::len(cov));
        cor = pykit::to_matrix(core::correlation_from_covariance(pykit::view(c), n), n, n);
    }
    py::object eigenvectors = square_matrix(a, d, "covmat-eigenvectors.dat");
    py::object eigvals = eigenvalues(a, d);
    py::object reorder = reordering(a, d);

    py::object stdev_pos = trellan("stdev_corr_pos.dat");
    py::object stdev_neg = trellan("stdev_corr_neg.dat");
    py::object lincomb_cor = trellan("lincomb_derived_correlation_matrix.dat");
    py::object lincomb_cov = trellan("lincomb_derived_covariance_matrix.dat");
    py::object directions = trellan("opt_directions.dat");

    py::object mode_status = numeric("mode-status.dat");
    py::object nfunc = numeric("nfunc.dat");
    py::object lp_mode = numeric("log-posterior-mode.dat");
    py::object log_posterior_mode = py::none();
    // Only the first value is kept, as a plain float; a missing or empty file leaves None.
    if (!lp_mode.is_none() && py::len(lp_mode) > 0) log_posterior_mode = py::float_(pykit::flat<double>(lp_mode).data()[0]);

    py::object configs = call(a, "_collect_misc_configs", d);
    // Called even when the first collector found configurations, so an error raised here reaches
    // the caller in that case too. Its result is used only when the first gave None.
    py::object configs_preopt = call(a, "_collect_misc_configs_preopt", d);
    if (configs.is_none()) configs = configs_preopt;

    py::object warnings = lines("warnings.txt");
    py::object trace = opt_trace(a, d);
    if (debug) pykit::print_line(where + " ...done");

    // The two link files lie in the results directory itself, not in misc, and are read after the
    // closing debug line; a failure in them therefore shows up after "...done".
    py::object names = call(a, "_read_lines", join(a, results_dir, "linkfunctions.names"));
    py::object link = link_numbers(a, results_dir);

    // Python dictionaries keep insertion order, so the order of these assignments is the key order
    // the caller sees. Keys set unconditionally are present even when their value is None.
    py::dict block;
    block["cov.intern"] = cov;
    block["cor.intern"] = cor;
    block["cov.intern.eigenvalues"] = eigvals;
    block["cov.intern.eigenvectors"] = eigenvectors;
    block["reordering"] = reorder;
    block["theta.tags"] = tags;
    block["log.posterior.mode"] = log_posterior_mode;
    block["stdev.corr.negative"] = stdev_neg;
    block["stdev.corr.positive"] = stdev_pos;
    block["lincomb.derived.correlation.matrix"] = lincomb_cor;
    block["lincomb.derived.covariance.matrix"] = lincomb_cov;
    block["opt.directions"] = directions;
    block["mode.status"] = mode_status;
    block["nfunc"] = nfunc;
    block["warnings"] = warnings;
    block["opt.trace"] = trace;
    block["configs"] = configs;
    block["to.theta"] = to_theta;
    block["from.theta"] = from_theta;
    // Names and numbers are useful only together. When either is missing, both keys below are
    // absent from the block, not set to None.
    if (!names.is_none() && !link.is_none()) {
        py::dict linkfunctions;
        linkfunctions["names"] = names;
        linkfunctions["link"] = link;
        block["linkfunctions"] = linkfunctions;
        // The same array object as linkfunctions["link"], so changing one in place changes the
        // other.
        block["family"] = link;
    }
    return block;
}

}  // namespace

// The driver passes debug by keyword, so the argument name is part of the contract as much as the
// function name.
void register_misc(pykit::Module& mod) {
    mod.def("_collect_misc", {arg("results_dir").str(), arg("debug").flag() = false}, collect_misc,
            "The misc block of a results directory (run internals and the saved latent-field\n"
            "configurations), or None without a misc directory. With `debug`, prints its progress.");
}

}  // namespace velmor::ext::collect::diagnostics
