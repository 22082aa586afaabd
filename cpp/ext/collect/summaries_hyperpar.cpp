// Hyperparameters: one directory per hyperparameter and scale, whose name begins with
// "hyperparameter"; those whose names end with "user-scale" are on the user's scale.
#include "summaries_shared.hpp"

#include "velmor/core/summaries/hyperpar.hpp"

#include <limits>
#include <map>
#include <vector>

namespace velmor::ext::collect {

namespace {

using pykit::arg;
namespace core = velmor::summaries;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values of a number file as a contiguous float64 array, or None.
py::object numbers(const pykit::Args& a, py::handle base, const char* file) {
    // A read that yields None and one that yields no values both come back as None, so callers
    // need a single test before they take a span of the result.
    py::object v = call(a, "_read_float64_auto", join(a, base, file));
    if (v.is_none() || value_count(v) == 0) return py::none();
    return pykit::as_array<double>(v);
}

// The span points into the array's own buffer and holds no reference to it, so the caller must
// keep the array in a named variable for as long as it uses the span. The handle is reinterpreted,
// not converted: it must already be a contiguous float64 array, as numbers() and as_array give.
std::span<const double> span_of(py::handle arr) {
    auto a = py::reinterpret_borrow<py::array_t<double>>(arr);
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// One directory's row: the values and their column names.
struct Row {
    // Runs parallel to names: values[i] belongs under names[i]. aligned() indexes both with the
    // same i, so entries should go in through add(), which extends the two together.
    std::vector<double> values;
    py::list names;
    void add(double v, py::object name) {
        values.push_back(v);
        names.append(std::move(name));
    }
};

// The pairs of a quantile or cdf file, added as `_fmt_prob(p)` + suffix columns.
void add_pairs(const pykit::Args& a, Row& row, py::handle base, const char* file, const char* suffix) {
    // No usable file means no columns at all, not NaN columns. The gap is filled later, when
    // aligned() places the row under a header that has them.
    py::object v = numbers(a, base, file);
    if (v.is_none()) return;
    const auto values = span_of(v);
    py::object fmt = a.g("_fmt_prob");
    py::str tail(suffix);
    // With a header the first two values are skipped and the rest is read as probability, value,
    // probability, value. For {h0, h1, 0.025, -1.2, 0.5, 0.3} the loop starts at index 2 and adds
    // -1.2 under the name for 0.025 and 0.3 under the name for 0.5. The test on i + 1 leaves out a
    // last value that has no partner.
    if (core::hyperpar_pairs_have_header(values)) {
        for (std::size_t i = 2; i + 1 < values.size(); i += 2) row.add(values[i + 1], py::str(fmt(values[i])) + tail);
        return;
    }
    // Without a header the pairing is left to _interpret_vector_pairs, and its result is walked as
    // flat cells: even positions are probabilities, odd positions the values. The array m has to
    // outlive cells, which only views it.
    py::object pairs = call(a, "_interpret_vector_pairs", v);
    auto m = pykit::as_array<double>(pairs);
    const auto cells = span_of(m);
    for (std::size_t i = 0; i + 1 < cells.size(); i += 2) row.add(cells[i + 1], py::str(fmt(cells[i])) + tail);
}

// Statistics are added in a fixed order: mean, sd, quantiles, mode, cdf. Mean and sd are added
// unconditionally, the others only when their file gives something, so directories with the same
// set of files and probabilities produce identical name lists and take the positional path in
// aligned().
Row read_row(const pykit::Args& a, py::handle base) {
    Row row;
    py::object summary = numbers(a, base, "summary.dat");
    // The None test comes first because span_of() needs a real array. An absent summary and one
    // from which no mean and sd can be taken both end as NaN in the two columns.
    const auto mean_sd = summary.is_none() ? std::nullopt : core::hyperpar_mean_sd(span_of(summary));
    row.add(mean_sd ? mean_sd->first : kNaN, py::str("mean"));
    row.add(mean_sd ? mean_sd->second : kNaN, py::str("sd"));
    add_pairs(a, row, base, "quantiles.dat", "quant");
    py::object mode = numbers(a, base, "mode.dat");
    if (!mode.is_none()) {
        const auto m = core::hyperpar_mode(span_of(mode));
        if (m.kind == core::HyperparMode::Kind::UnroundableCount) {
            a.g("round")(py::float_(m.value));  // the interpreter's error for a NaN or infinite count
        }
        // Any other kind of result adds no mode column, so the header of a scale has one only if
        // its first directory yields a value here.
        if (m.kind == core::HyperparMode::Kind::Value) row.add(m.value, py::str("mode"));
    }
    add_pairs(a, row, base, "cdf.dat", "cdf");
    return row;
}

// The row's values placed under the header: by position when the row's names begin the header
// (the engine writes the same files for every hyperparameter of a run), else by name, so that
// a value never lands under another statistic's column. Missing values are NaN; a value whose
// column the header lacks is an error.
std::vector<double> aligned(const Row& row, const py::list& header, py::handle name) {
    const std::size_t width = py::len(header);
    std::vector<double> out(width, kNaN);
    // A row longer than the header cannot be a prefix of it, and this test also keeps header[i]
    // within range in the loop below, which stops at the first name that differs.
    bool prefix = row.values.size() <= width;
    for (std::size_t i = 0; prefix && i < row.values.size(); ++i) prefix = py::str(row.names[i]).equal(header[i]);
    // Under the header mean, sd, 0.5quant, mode, a row with mean, sd, 0.5quant is copied straight
    // across and mode stays NaN. A row with mean, sd, mode fails at the third name and goes
    // through the search by name, which leaves 0.5quant NaN.
    if (prefix) {
        std::copy(row.values.begin(), row.values.end(), out.begin());
        return out;
    }
    // Each header column accepts one value at most. If a name occurs twice in the row, the second
    // value goes to the next unused column of that name, or counts as extra when there is none, so
    // no value is overwritten.
    std::vector<bool> used(width, false);
    py::list extra;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        std::size_t j = 0;
        while (j < width && (used[j] || !py::str(row.names[i]).equal(header[j]))) ++j;
        // Unplaced names are gathered instead of raising at once, so the error can list all of
        // them.
        if (j == width) {
            extra.append(row.names[i]);
            continue;
        }
        used[j] = true;
        out[j] = row.values[i];
    }
    if (!extra.empty()) {
        pykit::raise(PyExc_ValueError, "hyperparameter " + pykit::repr(name) + " has values for " +
                                           pykit::repr(extra) + ", columns that the first hyperparameter of its scale lacks");
    }
    return out;
}

// The table and the marginals of one scale.
std::pair<py::object, py::object> one_scale(const pykit::Args& a, const std::vector<py::object>& dirs) {
    if (dirs.empty()) return {py::none(), py::none()};
    py::list names, rows;
    py::object header = py::none();
    py::dict margdict;
    py::object np = a.g("np");
    for (const auto& entry : dirs) {
        py::object base = join(a, a["results_dir"], entry);
        py::object name = first_line(a, base, "TAG", "missing NAME");
        // Names are appended once per directory, in step with rows, because they become the row
        // labels of the table. Marginals are keyed by the same name, so two directories with one
        // tag keep two rows but share one marginal entry, that of the later density.
        names.append(name);
        Row row = read_row(a, base);
        // The first directory sets the columns for the whole scale. Its own row then matches the
        // header exactly, and later rows come out at the same width, which vstack requires.
        if (header.is_none()) header = row.names;
        const auto values = aligned(row, header, name);
        py::array_t<double> arr(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), arr.mutable_data());
        rows.append(arr);
        py::object density =
            call(a, "keld_interpret_vector", call(a, "keld_read_binary_file", join(a, base, "marginal-densities.dat")));
        if (!density.is_none()) margdict[name] = call(a, "_to_xy_df", density);
    }
    // Column completion runs once on the stacked matrix, after alignment, and may return other
    // column names than it was given. The table must therefore use the returned pair, not header.
    py::tuple ordered = call(a, "_ensure_quant_mode_columns", np.attr("vstack")(rows), header);
    py::object table = data_frame(a, ordered[0], ordered[1], names);
    return {table, margdict.empty() ? py::object(py::none()) : py::object(margdict)};
}

// Splits the matching entries by scale, then builds each scale independently: the two have
// separate headers, so statistics found on one scale put no constraint on the other.
py::object collect_hyperpar(pykit::Args& a) {
    std::vector<py::object> user, internal;
    // The sorted order matters beyond the row order: it decides which directory comes first in its
    // scale and so supplies the header.
    for (py::handle name : sorted_listing(a, a["results_dir"])) {
        const std::string text = name_bytes(name);
        if (text.rfind("hyperparameter", 0) != 0) continue;
        // The suffix is 10 characters long, and the length test keeps size() - 10 from wrapping
        // around. For example "hyperparameter-1-user-scale" goes to user and "hyperparameter-1" to
        // internal.
        const bool user_scale = text.size() >= 10 && text.compare(text.size() - 10, 10, "user-scale") == 0;
        (user_scale ? user : internal).push_back(py::reinterpret_borrow<py::object>(name));
    }
    auto [user_table, user_margs] = one_scale(a, user);
    auto [internal_table, internal_margs] = one_scale(a, internal);
    py::dict result;
    result["summary.hyperpar"] = user_table;
    result["marginals.hyperpar"] = user_margs;
    result["internal.summary.hyperpar"] = internal_table;
    result["internal.marginals.hyperpar"] = internal_margs;
    return result;
}

}  // namespace

void register_summaries_hyperpar(pykit::Module& mod) {
    mod.def("_collect_hyperpar", {arg("results_dir").str()}, collect_hyperpar,
            "_collect_hyperpar(results_dir)\n\n"
            "The hyperparameters: {'summary.hyperpar', 'marginals.hyperpar'} on the user scale\n"
            "(directories beginning 'hyperparameter' and ending 'user-scale') and\n"
            "{'internal.summary.hyperpar', 'internal.marginals.hyperpar'} on the internal scale (the\n"
            "other 'hyperparameter' directories), each None when the scale has no directory.\n\n"
            "One row per directory, named by its TAG ('missing NAME' without one), with mean and sd\n"
            "(NaN without summary values), the quantiles, the mode and the cdf values that its files\n"
            "give, under the columns of the scale's first directory: a later directory's values are\n"
            "placed under their own column names, NaN where it has none. Marginals are keyed by\n"
            "name; a hyperparameter without a density has no entry.");
}

}  // namespace velmor::ext::collect
