// Fixed effects: one directory per effect ("fixed.effect" + component number, then
// "intercept"), each describing a single element.
#include "summaries_shared.hpp"

#include <cmath>
#include <limits>

namespace velmor::ext::collect {

namespace {

using pykit::arg;

// Stands for a number the files did not give, both in the rows of collect_fixed and in table cells
// whose row lacks the column.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// keld_interpret_vector(keld_read_binary_file(path)), or None when it gives nothing.
py::object decoded(const pykit::Args& a, py::handle path) {
    py::object m = call(a, "keld_interpret_vector", call(a, "keld_read_binary_file", path));
    // An empty result is folded into None, so callers need a single test before they index the
    // matrix.
    if (m.is_none() || value_count(m) == 0) return py::none();
    return m;
}

// float(x).
double as_double(py::handle x) {
    const double v = PyFloat_AsDouble(x.ptr());
    // -1.0 is both a valid value and the error signal of PyFloat_AsDouble; only the pending
    // exception tells them apart.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The rows of a decoded quantile or cdf file as (label + suffix, value) entries of `row`.
void set_pairs(const pykit::Args& a, py::dict& row, py::handle decoded_rows, const char* suffix) {
    // Labels go through _fmt_prob, so the pair (0.025, 1.3) with the suffix "quant" becomes the
    // entry "0.025quant": 1.3. Two points with the same label share one entry, and the later value
    // stays.
    py::object fmt = a.g("_fmt_prob");
    py::str tail(suffix);
    for (py::handle record : decoded_rows) {
        // Turning the record into a tuple accepts any iterable, such as a matrix row; a null
        // result means the interpreter has already set an error.
        py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(record.ptr()));
        if (!pair) throw py::error_already_set();
        if (pair.size() != 2) {
            pykit::raise(PyExc_ValueError, pair.size() > 2 ? "too many values to unpack (expected 2)"
                                                           : "not enough values to unpack (expected 2, got " +
                                                                 std::to_string(pair.size()) + ")");
        }
        row[py::str(fmt(pair[0])) + tail] = py::float_(as_double(pair[1]));
    }
}


// The column order of the table: mean, sd, quantiles by probability, mode, cdf values by
// point, kld, then any other column.
py::list column_order(const pykit::Args& a, py::handle columns) {
    // Sorts the names into the four fixed ones, quantiles, cdf values and the rest, then joins the
    // groups. Unlike _ensure_quant_mode_columns, a quantile or cdf name whose prefix is not a
    // number raises here.
    py::list quant, cdf, other;
    bool has[5] = {};
    // The index is shared with `has`: 0 is mean, 1 sd, 2 mode and 3 kld.
    const char* fixed[5] = {"mean", "sd", "mode", "kld", nullptr};
    for (py::handle c : columns) {
        const std::string name = py::str(c);
        bool known = false;
        for (int i = 0; i < 4; ++i) {
            if (name == fixed[i]) has[i] = known = true;
        }
        if (known) continue;
        // The length is tested first because size() - 5 is unsigned and would wrap round for a
        // shorter name, making compare throw.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, "quant") == 0) quant.append(c);
        else if (name.size() >= 3 && name.compare(name.size() - 3, 3, "cdf") == 0) cdf.append(c);
        else other.append(c);
    }
    py::object sorted = a.g("sorted");
    auto by_number = [](int cut) {
        // The cut is captured by value, as the returned function outlives this call. Sorting by
        // number matters: as text "1e-05quant" would follow "0.5quant", while by value it comes
        // first.
        return py::cpp_function([cut](py::str name) {
            return pykit::to_float(name[py::slice(0, py::len(name) - cut, 1)]);
        });
    };
    py::list order;
    if (has[0]) order.append("mean");
    if (has[1]) order.append("sd");
    for (py::handle c : sorted(quant, py::arg("key") = by_number(5))) order.append(c);
    if (has[2]) order.append("mode");
    for (py::handle c : sorted(cdf, py::arg("key") = by_number(3))) order.append(c);
    if (has[3]) order.append("kld");
    for (py::handle c : other) order.append(c);
    return order;
}

// The table of the rows (name to {column: value}), one row per entry of `names` (a name that
// repeats repeats its row): pd.DataFrame.from_dict(rows, orient="index"), its columns put in
// column_order and its rows picked by .loc[names], made as one matrix. Columns come in the
// order of their first appearance, and a row without a column holds NaN there.
py::object summary_table(const pykit::Args& a, const py::dict& rows, const py::list& names) {
    // The columns are the union over all rows. If one element has a 0.5quant and another has none,
    // the table has that column and the second element holds NaN in it.
    py::list columns;
    // A dict used as a set, while the list keeps the order of first appearance; column_order
    // leaves the names it does not know in that order.
    py::dict seen;
    for (auto entry : rows) {
        for (auto cell : py::reinterpret_borrow<py::dict>(entry.second)) {
            if (seen.contains(cell.first)) continue;
            seen[cell.first] = py::none();
            columns.append(cell.first);
        }
    }
    py::list order = column_order(a, columns);
    const auto n_rows = static_cast<py::ssize_t>(py::len(names));
    const auto n_cols = static_cast<py::ssize_t>(py::len(order));
    py::array_t<double> values({n_rows, n_cols});
    // A single pointer walks the matrix in row-major order, so the outer loop must run over the
    // names and the inner one over the columns.
    double* cell = values.mutable_data();
    for (py::handle name : names) {
        py::dict row = py::reinterpret_borrow<py::dict>(rows[name]);
        for (py::handle column : order) {
            // Returns a borrowed reference. Null without a pending error means the row lacks the
            // column; null with one is a real failure.
            PyObject* v = PyDict_GetItemWithError(row.ptr(), column.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            *cell++ = v ? as_double(v) : kNaN;
        }
    }
    return data_frame(a, values, order, names);
}

// Lists the effects, builds one row and one marginal table for each, and makes the summary table
// last, because its columns depend on what all the rows turned out to hold.
py::object collect_fixed(pykit::Args& a) {
    const py::object& results_dir = a["results_dir"];
    py::list elements;
    bool intercept = false;
    for (py::handle name : sorted_listing(a, results_dir)) {
        const std::string text = name_bytes(name);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        if (text.rfind("fixed.effect", 0) == 0) elements.append(name);
        if (text == "intercept") intercept = true;
    }
    // Added after the loop so that the intercept is the last element whatever the listing order.
    if (intercept) elements.append("intercept");

    py::dict result;
    // Without elements the three keys are still present, so callers can read them without testing
    // for their existence.
    if (elements.empty()) {
        for (const char* key : {"names.fixed", "summary.fixed", "marginals.fixed"}) result[key] = py::none();
        return result;
    }

    py::object z = a.g("_Z_FALLBACK");
    py::list names_fixed;
    // Both are keyed by the element's name, while names_fixed gets an entry per element. When a
    // name repeats, NameMissing included, the last element's values stand under it.
    py::dict row_dicts, margs;
    for (py::handle element : elements) {
        py::object base = join(a, results_dir, element);
        py::object name = first_line(a, base, "TAG", "NameMissing");
        names_fixed.append(name);
        py::dict row;

        double mean = kNaN, sd = kNaN;
        py::object summary_path = join(a, base, "summary.dat");
        if (exists(a, summary_path)) {
            py::object v = call(a, "_read_float64_auto", summary_path);
            if (!v.is_none() && value_count(v) >= 3) {
                // Position 0 is passed over: the values 0, 1.2, 0.3 give mean 1.2 and sd 0.3.
                mean = as_double(v[py::int_(1)]);
                sd = as_double(v[py::int_(2)]);
            }
        }
        row["mean"] = py::float_(mean);
        row["sd"] = py::float_(sd);

        py::object q = decoded(a, join(a, base, "quantiles.dat"));
        if (!q.is_none()) {
            set_pairs(a, row, q, "quant");
        } else if (std::isfinite(mean) && std::isfinite(sd)) {
            // The engine wrote no quantiles: the Gaussian ones of the mean and sd stand in.
            row["0.025quant"] = py::float_(mean + as_double(z[py::float_(0.025)]) * sd);
            row["0.5quant"] = py::float_(mean);
            // With mean 2 and sd 0.5, a z of about 1.96 gives 2.98 here and its negative gives
            // 1.02 for the lower one.
            row["0.975quant"] = py::float_(mean + as_double(z[py::float_(0.975)]) * sd);
        }

        py::object m = decoded(a, join(a, base, "mode.dat"));
        // The mode is the second value of the first pair, the first being its label position.
        if (!m.is_none()) row["mode"] = py::float_(as_double(m[py::make_tuple(0, 1)]));
        else if (std::isfinite(mean)) row["mode"] = py::float_(mean);  // no mode written: the mean stands in

        py::object c = decoded(a, join(a, base, "cdf.dat"));
        if (!c.is_none()) set_pairs(a, row, c, "cdf");

        double kld = kNaN;
        py::object k = call(a, "_read_float64_auto", join(a, base, "symmetric-kld.dat"));
        if (!k.is_none() && value_count(k) >= 2) {
            kld = as_double(k.attr("reshape")(-1, 2)[py::make_tuple(0, 1)]);
        }
        // Written even when NaN, so the kld column exists in the table whatever the files held, as
        // mean and sd do.
        row["kld"] = py::float_(kld);
        row_dicts[name] = row;

        py::object density = decoded(a, join(a, base, "marginal-densities.dat"));
        if (density.is_none()) {
            // The 3 x 2 shape makes _to_xy_df return a frame with the columns x and y, so every
            // element has a marginal table of the usual form.
            density = a.g("np").attr("full")(py::make_tuple(3, 2), kNaN, py::arg("dtype") = "float64");
        }
        margs[name] = call(a, "_to_xy_df", density);
    }

    // names_fixed sets both the row order and the index, so the rows follow the element order
    // built above.
    py::object table = summary_table(a, row_dicts, names_fixed);

    result["names.fixed"] = names_fixed;
    result["summary.fixed"] = table;
    result["marginals.fixed"] = margs.empty() ? py::object(py::none()) : py::object(margs);
    return result;
}

}  // namespace

void register_summaries_fixed(pykit::Module& mod) {
    mod.def("_collect_fixed", {arg("results_dir").str()}, collect_fixed,
            "_collect_fixed(results_dir)\n\n"
            "The fixed effects of a results directory: {'names.fixed', 'summary.fixed',\n"
            "'marginals.fixed'}. Elements are the entries whose names begin with 'fixed.effect', in\n"
            "code-point order, then 'intercept'; each is named by the first line of its TAG\n"
            "('NameMissing' without one). The summary has one row per element with the columns mean,\n"
            "sd, the quantiles by probability, mode, the cdf values by point and kld; all three\n"
            "values are None when there is no element.\n\n"
            "Values the engine did not write are filled in: an element without quantiles.dat gets\n"
            "the Gaussian quantiles mean + z * sd at 0.025, 0.5 and 0.975 (when mean and sd are\n"
            "finite), one without mode.dat takes its mean as the mode, and one without a marginal\n"
            "density gets a table of three NaN points. These are not the engine's numbers: a\n"
            "skewed posterior's quantiles and mode differ from them.");
}

}  // namespace velmor::ext::collect
