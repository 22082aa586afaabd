// The saved latent-field configurations of misc/config and misc/config_preopt.
#include "diagnostics.hpp"

#include "velmor/core/diagnostics/configs.hpp"

namespace velmor::ext::collect::diagnostics {

namespace {

namespace core = velmor::diagnostics;
using pykit::arg;

// The lines of a text file of the configuration directory, or an empty list without it.
py::list lines_or_empty(pykit::Args& a, py::handle dir, const char* name) {
    // The result is a list even when the file is missing, so callers can loop over it or take its
    // length without testing for None.
    py::object lines = call(a, "_read_lines", join(a, dir, name));
    return lines.is_none() ? py::list() : py::list(lines);
}

// The contents table: tags, 1-based starts and lengths of the blocks of the latent vector.
// A start or length line that is no number raises (and the whole reading gives None).
py::dict contents_table(pykit::Args& a, py::handle dir) {
    // `shift` is added to each number after conversion, which turns the 0-based starts into
    // 1-based ones while lengths pass with a shift of 0.
    auto numbers = [&](const char* name, long shift) {
        py::list out;
        for (py::handle line : lines_or_empty(a, dir, name)) {
            py::object x = pykit::to_float(line);
            // The conversion to int drops a fraction toward zero, so a start line of 10.0 gives 10
            // and then 11 in the table. NaN or infinity cannot become an int and raises.
            out.append(py::int_(x) + py::int_(shift));
        }
        return out;
    };
    py::dict table;
    // A missing text file gives an empty column here, not a failure of the whole reading.
    table["tag"] = lines_or_empty(a, dir, "tag.dat");
    table["start"] = numbers("start.dat", 1);
    table["length"] = numbers("n.dat", 0);
    return table;
}

// Gives None when the file has no constraints, else their count, the matrix A with one row per
// constraint and one column per latent element (nc x n), and the vector e.
py::object constraints(const std::optional<core::Constraints>& c, std::int32_t n) {
    if (!c) return py::none();
    py::dict out;
    out["nc"] = c->nc;
    out["A"] = pykit::to_matrix(c->A, static_cast<std::size_t>(c->nc), static_cast<std::size_t>(n));
    out["e"] = pykit::to_array(c->e);
    return out;
}

// theta as a Series labelled by the tags when there is one tag per value.
py::object theta(pykit::Args& a, const std::vector<double>& values, std::int32_t ntheta, const py::list& tags) {
    if (ntheta <= 0) return py::none();
    py::array_t<double> v = pykit::to_array(values);
    // pandas refuses an index whose length differs from the data, so the plain array is returned
    // then. Without theta-tag.dat the tag list is empty, and every non-empty theta comes back
    // unlabelled.
    if (py::len(tags) != values.size()) return v;
    return a.g("pd").attr("Series")(v, py::arg("index") = tags);
}

// A SparseMatrixValue of shape (n, n) on the mirrored pattern.
py::object symmetric(pykit::Args& a, const core::SymmetricPattern& p, std::span<const double> values,
                     std::int32_t n) {
    // Rows, columns and expanded values come from the same pattern object, so entry k of each
    // describes the same matrix cell. `values` must therefore be stored in the order of the
    // pattern's own i and j.
    return call(a, "_scipy_or_dict", py::make_tuple(n, n), pykit::to_array(p.rows()), pykit::to_array(p.cols()),
                pykit::to_array(p.expand(values)));
}

// The file image of `dir`/configs.dat, or nothing when it cannot be read.
template <typename Parse>
auto parse_file(pykit::Args& a, py::handle path, Parse parse) -> decltype(parse(velmor::Bytes{})) {
    // The path is a Python object and must be turned into a string before the GIL is released;
    // from there on, reading and parsing must touch no Python object.
    const std::string fs = pykit::fs_path(path);
    pykit::ReleasedGil nogil;
    auto bytes = velmor::io::read_regular_file(fs);
    if (!bytes) return std::nullopt;
    // The file's bytes are freed on return, so what `parse` gives must own its data. An exception
    // from it passes through the GIL guard, which takes the lock back first, and is handled in
    // configuration_set.
    return parse(*bytes);
}

// Works in two stages: the whole file is parsed into plain C++ data without the GIL, then
// converted into Python objects with it. It may raise at any point, since configuration_set turns
// a failure into None.
py::object postopt(pykit::Args& a, py::handle dir, py::handle path) {
    auto f = parse_file(a, path, core::parse_postopt);
    if (!f) return py::none();
    py::dict rec;
    rec[".preopt"] = false;
    rec["n"] = f->n;
    rec["nz"] = f->nz;
    rec["ntheta"] = f->ntheta;
    rec["i"] = pykit::to_array(f->i);
    rec["j"] = pykit::to_array(f->j);
    rec["nconfig"] = f->nconfig;
    rec["constr"] = constraints(f->constraints, f->n);
    // The tags are read once and label the theta of each configuration in the loop below.
    py::list tags = lines_or_empty(a, dir, "theta-tag.dat");
    rec["contents"] = contents_table(a, dir);
    // The file holds the index pairs i, j once for all configurations, so the mirrored pattern is
    // built once and reused for every Q and Qinv.
    const core::SymmetricPattern pattern(f->i, f->j);
    py::list configs;
    for (const auto& c : f->configs) {
        py::dict e;
        e[".preopt"] = false;
        e["theta"] = theta(a, c.theta, f->ntheta, tags);
        e["log.posterior"] = c.log_posterior;
        e["log.posterior.orig"] = c.log_posterior_orig;
        e["mean"] = pykit::to_array(c.mean);
        e["improved.mean"] = pykit::to_array(c.improved_mean);
        e["skewness"] = pykit::to_array(c.skewness);
        e["Q"] = symmetric(a, pattern, c.Q, f->n);
        e["Qinv"] = symmetric(a, pattern, c.Qinv, f->n);
        e["Qprior.diag"] = pykit::to_array(c.Qprior_diag);
        configs.append(e);
    }
    // The maximum is optional in the parsed file and becomes None when absent. The py::object cast
    // gives both branches of the conditional a common type.
    rec["max.log.posterior"] = f->max_log_posterior ? py::object(py::float_(*f->max_log_posterior)) : py::none();
    rec["config"] = configs;
    return rec;
}

// Follows the same two stages as postopt, with a second index pattern for the prior, the offsets
// and the matrices A and pA. Here the prior precision is a full sparse matrix, where postopt has
// only its diagonal.
py::object preopt(pykit::Args& a, py::handle dir, py::handle path) {
    auto f = parse_file(a, path, core::parse_preopt);
    if (!f) return py::none();
    py::dict rec;
    rec[".preopt"] = true;
    rec["lite"] = f->lite;
    rec["mpred"] = f->mpred;
    rec["npred"] = f->npred;
    rec["mnpred"] = f->mnpred;
    rec["Npred"] = f->Npred;
    rec["n"] = f->n;
    rec["nz"] = f->nz;
    rec["prior_nz"] = f->prior_nz;
    rec["ntheta"] = f->ntheta;
    rec["i"] = pykit::to_array(f->i);
    rec["j"] = pykit::to_array(f->j);
    rec["iprior"] = pykit::to_array(f->iprior);
    rec["jprior"] = pykit::to_array(f->jprior);
    rec["nconfig"] = f->nconfig;
    rec["constr"] = constraints(f->constraints, f->n);
    rec["offsets"] = pykit::to_array(f->offsets);
    py::list tags = lines_or_empty(a, dir, "theta-tag.dat");
    rec["contents"] = contents_table(a, dir);
    // A.dat is read without an existence test, and whatever the reader returns is stored, None
    // included. The fallback for pA below has to allow for that.
    py::object A = call(a, "_read_trellan", join(a, dir, "A.dat"));
    rec["A"] = A;
    py::object pA_path = join(a, dir, "pA.dat");
    if (exists(a, pA_path)) {
        rec["pA"] = call(a, "_read_trellan", pA_path);
    } else {
        // An empty matrix with as many columns as "A" has rows (none for the dictionary form).
        py::ssize_t rows = 0;
        if (!A.is_none() && !py::isinstance<py::dict>(A)) rows = py::tuple(A.attr("shape"))[0].cast<py::ssize_t>();
        rec["pA"] = py::array_t<double>(std::vector<py::ssize_t>{0, rows});
    }
    // Q and Qinv are expanded on `pattern`, Qprior on `prior`. The two index lists are separate,
    // so values must not be paired with the other pattern.
    const core::SymmetricPattern pattern(f->i, f->j), prior(f->iprior, f->jprior);
    // Cuts a flat vector into rows of `width` numbers: 12 moments at width 3 become a 4 x 3
    // matrix, and an empty vector becomes one with no rows.
    auto rows_of = [](const std::vector<double>& v, std::size_t width) {
        return pykit::to_matrix(v, v.size() / width, width);
    };
    py::list configs;
    for (const auto& c : f->configs) {
        py::dict e;
        e["theta"] = theta(a, c.theta, f->ntheta, tags);
        e["log.posterior"] = c.log_posterior;
        e["log.posterior.orig"] = c.log_posterior_orig;
        e["mean"] = pykit::to_array(c.mean);
        e["improved.mean"] = pykit::to_array(c.improved_mean);
        e["Q"] = symmetric(a, pattern, c.Q, f->n);
        e["Qinv"] = symmetric(a, pattern, c.Qinv, f->n);
        e["Qprior"] = symmetric(a, prior, c.Qprior, f->n);
        e["cpodens.moments"] = rows_of(c.cpo_moments, 3);
        e["gcpodens.moments"] = rows_of(c.gcpo_moments, 3);
        // These two keys are None in every configuration, so that looking them up does not raise.
        e["arg.str"] = py::none();
        e["ll.info"] = py::none();
        e["APredictor"] = rows_of(c.apredictor, 2);
        e["Predictor"] = rows_of(c.predictor, 2);
        configs.append(e);
    }
    rec["max.log.posterior"] = f->max_log_posterior ? py::object(py::float_(*f->max_log_posterior)) : py::none();
    rec["config"] = configs;
    return rec;
}

// Reads `d`/`subdir`/configs.dat with `read`; None when it is missing or anything fails.
template <typename Read>
py::object configuration_set(pykit::Args& a, const char* subdir, Read read) {
    // `dir` is kept apart from the path of configs.dat because the readers also need it to find
    // the text files and matrices beside it.
    py::object dir = join(a, a["d"], subdir);
    py::object path = join(a, dir, "configs.dat");
    if (!exists(a, path)) return py::none();
    py::object result = py::none();
    // `result` is assigned only when `read` has finished, so a failure halfway leaves None and
    // never a partly filled dictionary.
    guarded([&] { result = read(a, dir, path); });
    return result;
}

}  // namespace

void register_configs(pykit::Module& mod) {
    mod.def("_collect_misc_configs", {arg("d").str()},
            [](pykit::Args& a) { return configuration_set(a, "config", postopt); },
            "The latent-field configurations saved after the optimisation, from\n"
            "`d`/config/configs.dat and its text files, or None when the file is missing or\n"
            "cannot be read.");
    mod.def("_collect_misc_configs_preopt", {arg("d").str()},
            [](pykit::Args& a) { return configuration_set(a, "config_preopt", preopt); },
            "The latent-field configurations saved before the optimisation, from\n"
            "`d`/config_preopt/configs.dat, its text files and the matrices A.dat and pA.dat, or\n"
            "None when the file is missing or cannot be read.");
}

}  // namespace velmor::ext::collect::diagnostics
