// velmor._api: the fixed-effect design matrix X (n rows, one float64 column per design
// column) and its column labels.
//
// Terms are resolved first into a plan of columns (which values, which label) so that X is
// allocated once; the plan is then filled column by column, with the GIL released: values are
// copied with non-finite entries set to 0, interactions multiplied, and the indicator columns
// of a factor written from its integer codes. X is column-major, so every column is one
// contiguous run of n values.
#include "data.hpp"

#include <cmath>
#include <map>
#include <set>
#include <variant>
#include <vector>

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

constexpr const char* kIntercept = "(Intercept)";

struct Ones {};
struct Values {  // one column of given values (or of a block column), cleaned when filled
    pykit::F64Array source;
    py::ssize_t offset = 0;  // first value in `source`
    py::ssize_t stride = 1;  // distance between consecutive rows
};
struct Product {  // an interaction: the product of cleaned numeric columns
    std::vector<pykit::F64Array> factors;
};
struct Indicators {  // the indicator columns of one factor, starting at the plan's column
    pykit::I64Array codes;
    std::vector<std::int64_t> column;  // per level: design column offset from the first, or -1
    std::size_t width = 0;
};
using Source = std::variant<Ones, Values, Product, Indicators>;

class DesignPlan {
public:
    DesignPlan(const pykit::Args& a, long long n) : a_(a), n_(n) {}

    long long n() const { return n_; }
    std::size_t columns() const { return labels_.size(); }
    std::string generated_label() const { return "fixed_" + dec(static_cast<long long>(labels_.size()) + 1); }

    // The intercept column of ones: a repeated intercept (token or ("intercept", True)) is one
    // column, since a second copy only makes the design singular.
    void intercept() {
        if (intercept_seen_) return;
        intercept_seen_ = true;
        add(kIntercept, Ones{});
    }
    // A column of the table or an interaction: a repeated term gives one column.
    void formula_column(const std::string& label, Source source) {
        if (seen_.insert(label).second) add(label, std::move(source));
    }
    // Values handed over by the user: a label already taken would lose them, so it is refused.
    void user_column(const std::string& label, Source source) {
        if (!seen_.insert(label).second) {
            raise_velmor_error(a_, "Fixed term label '" + label +
                                       "' is already used by another column; give these values a name of their own.");
        }
        add(label, std::move(source));
    }
    void indicators(std::vector<std::string> labels, Indicators group) {
        group.width = labels.size();
        if (labels.empty()) return;
        sources_.push_back({labels_.size(), std::move(group)});
        for (auto& l : labels) {
            seen_.insert(l);
            labels_.push_back(std::move(l));
        }
    }

    py::object build() {
        const auto rows = static_cast<std::size_t>(n_), cols = labels_.size();
        py::array_t<double, py::array::f_style> X({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
        double* out = X.mutable_data();
        {
            py::gil_scoped_release nogil;
            if (rows != 0 && cols != 0) std::fill(out, out + rows * cols, 0.0);
            for (auto& [first, source] : sources_) fill(out + first * rows, rows, source);
        }
        py::list names;
        for (const auto& l : labels_) names.append(l);
        return py::make_tuple(X, names);
    }

private:
    void add(const std::string& label, Source source) {
        sources_.push_back({labels_.size(), std::move(source)});
        labels_.push_back(label);
    }
    static void fill(double* column, std::size_t rows, const Source& source) {
        std::span<double> out(column, rows);
        if (std::holds_alternative<Ones>(source)) {
            std::fill(out.begin(), out.end(), 1.0);
        } else if (auto* v = std::get_if<Values>(&source)) {
            const double* p = v->source.data() + v->offset;
            for (std::size_t r = 0; r < rows; ++r) {
                const double x = p[static_cast<py::ssize_t>(r) * v->stride];
                out[r] = std::isfinite(x) ? x : 0.0;
            }
        } else if (auto* p = std::get_if<Product>(&source)) {
            std::vector<std::span<const double>> factors;
            for (const auto& f : p->factors) factors.push_back(pykit::view(f));
            vd::multiply_columns(factors, out);
            vd::copy_finite(out, out);
        } else if (auto* g = std::get_if<Indicators>(&source)) {
            vd::fill_indicators(pykit::view(g->codes), g->column, std::span<double>(column, rows * g->width));
        }
    }

    const pykit::Args& a_;
    long long n_;
    bool intercept_seen_ = false;
    std::set<std::string> seen_;
    std::vector<std::string> labels_;
    std::vector<std::pair<std::size_t, Source>> sources_;
};

std::string text(py::handle s) { return py::str(s).cast<std::string>(); }
std::string strip(py::handle s) { return text(s.attr("strip")()); }

std::string shape_text(py::handle arr) { return pykit::str(arr.attr("shape")); }

class Expansion {
public:
    Expansion(const pykit::Args& a, py::object df, long long n, bool drop_reference)
        : a_(a), np_(a.g("np")), df_(std::move(df)), plan_(a, n), drop_reference_(drop_reference) {}

    void term(py::handle t) {
        if (PyUnicode_Check(t.ptr()) && strip(t) == "1") return plan_.intercept();
        if ((PyList_Check(t.ptr()) || PyTuple_Check(t.ptr())) && py::len(t) == 2 &&
            PyUnicode_Check(t[py::int_(0)].ptr())) {
            return named_values(t[py::int_(0)], t[py::int_(1)]);
        }
        py::object pd = a_.g("pd");
        if (!pd.is_none() && py::isinstance(t, pd.attr("Series"))) return series(t);
        if (py::isinstance<py::array>(t) || PyList_Check(t.ptr()) || PyTuple_Check(t.ptr())) return vector(t);
        if (!PyUnicode_Check(t.ptr())) {
            raise_velmor_error(a_,
                               "Fixed term must be '1', a column name, a Series, an array-like, or (name, values).");
        }
        text_term(t);
    }

    py::object build() { return plan_.build(); }

private:
    long long n() const { return plan_.n(); }

    pykit::F64Array floats(py::handle x) { return pykit::asarray<double>(np_, x); }

    void named_values(py::handle raw_name, py::handle values) {
        const std::string name = strip(raw_name);
        if (name.empty()) raise_velmor_error(a_, "Fixed term name cannot be empty/blank.");
        if (values.ptr() == Py_True) {
            if (text(py::str(name).attr("lower")()) == "intercept") return plan_.intercept();
            return plan_.user_column(name, Ones{});
        }
        if (values.ptr() == Py_False) return;
        pykit::F64Array arr = floats(values);
        if (arr.ndim() == 1) {
            if (arr.size() != n()) {
                raise_velmor_error(a_, "Fixed term '" + name + "' length mismatch: expected " + dec(n()) + ", got " +
                                           dec(arr.size()));
            }
            return plan_.user_column(name, Values{arr});
        }
        if (arr.ndim() != 2) {
            raise_velmor_error(a_, "Fixed term '" + name + "' must be 1D or 2D array-like, got ndim=" + dec(arr.ndim()));
        }
        const py::ssize_t r = arr.shape(0), c = arr.shape(1);
        if (r == n()) {
            for (py::ssize_t j = 0; j < c; ++j) plan_.user_column(name + dec(j + 1), Values{arr, j, c});
        } else if (c == n()) {
            for (py::ssize_t j = 0; j < r; ++j) plan_.user_column(name + dec(j + 1), Values{arr, j * c, 1});
        } else {
            raise_velmor_error(a_, "Fixed matrix '" + name + "' has incompatible shape " + shape_text(arr) +
                                       "; expected (n,p) with n=" + dec(n()));
        }
    }

    void series(py::handle s) {
        py::object name = s.attr("name");
        py::object label;
        if (pykit::truth(name)) {
            label = PyUnicode_Check(name.ptr()) ? py::object(name.attr("strip")()) : name;
            if (PyUnicode_Check(label.ptr()) && py::len(label) == 0) label = py::str(plan_.generated_label());
        } else {
            label = py::str(plan_.generated_label());
        }
        pykit::F64Array values =
            pykit::flat<double>(s.attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>()));
        if (values.size() != n()) {
            raise_velmor_error(a_, "Fixed term '" + pykit::str(label) + "' length mismatch: expected " + dec(n()) +
                                       ", got " + dec(values.size()));
        }
        if (!PyUnicode_Check(label.ptr())) {
            pykit::raise(PyExc_TypeError, "Fixed term label must be str, not " +
                                              text(py::type::handle_of(label).attr("__name__")));
        }
        plan_.user_column(text(label), Values{values});
    }

    void vector(py::handle v) {
        pykit::F64Array values = pykit::flat<double>(floats(v));
        if (values.size() != n()) {
            raise_velmor_error(a_, "Fixed term vector length mismatch: expected " + dec(n()) + ", got " +
                                       dec(values.size()));
        }
        plan_.user_column(plan_.generated_label(), Values{values});
    }

    // The column as cleaned-on-fill float values, read once per name.
    pykit::F64Array numeric(const std::string& name) {
        if (auto it = numeric_.find(name); it != numeric_.end()) return it->second;
        py::str key(name);
        if (!contains(df_.attr("columns"), key)) {
            raise_velmor_error(a_, "Fixed term '" + name + "' not found in data columns.");
        }
        py::object column = df_[key];
        py::object values;
        try {
            values = a_.g("pd").attr("to_numeric")(column, py::arg("errors") = "coerce")
                         .attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>());
        } catch (py::error_already_set& first) {
            if (!pykit::is_ordinary(first)) throw;
            try {
                values = column.attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>());
            } catch (py::error_already_set& second) {
                if (!pykit::is_ordinary(second)) throw;
                pykit::raise_from(a_.g("VelmorError"),
                                  "Fixed term '" + name + "' is not numeric and cannot be coerced to numeric.", second);
            }
        }
        pykit::F64Array arr = pykit::flat<double>(values);
        if (arr.size() != n()) {
            raise_velmor_error(a_, "Fixed term '" + name + "' length mismatch: expected " + dec(n()) + ", got " +
                                       dec(arr.size()));
        }
        numeric_.emplace(name, arr);
        return arr;
    }

    bool is_numeric_column(const std::string& name) {
        return pykit::truth(a_.g("pd").attr("api").attr("types").attr("is_numeric_dtype")(df_[py::str(name)]));
    }

    // A factor of an interaction must be numeric: a text column has no product.
    pykit::F64Array interaction_factor(const std::string& term, const std::string& name) {
        pykit::F64Array values = numeric(name);
        if (!is_numeric_column(name)) {
            raise_velmor_error(a_, "Interaction term '" + term + "' uses the non-numeric column '" + name +
                                       "'; interactions multiply numeric columns only.");
        }
        return values;
    }

    static std::vector<std::string> pieces(const std::string& term, char sep) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = term.find(sep, start);
            py::str piece(term.substr(start, end == std::string::npos ? std::string::npos : end - start));
            std::string p = strip(piece);
            if (!p.empty()) out.push_back(p);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }

    static std::string joined(const std::vector<std::string>& parts) {
        std::string out;
        for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? ":" : "") + parts[k];
        return out;
    }

    void interaction(const std::string& term, const std::vector<std::string>& parts) {
        Product p;
        for (const auto& name : parts) p.factors.push_back(interaction_factor(term, name));
        plan_.formula_column(joined(parts), std::move(p));
    }

    void text_term(py::handle t) {
        const std::string term = strip(t);
        if (term.empty()) raise_velmor_error(a_, "Fixed term cannot be empty/blank string.");
        if (term.find('*') != std::string::npos) {
            std::vector<std::string> vars = pieces(term, '*');
            if (vars.empty()) raise_velmor_error(a_, "Malformed fixed term '" + term + "'.");
            py::object combinations = a_.g("combinations");
            py::list names;
            for (const auto& v : vars) names.append(v);
            for (std::size_t r = 1; r <= vars.size(); ++r) {
                for (py::handle combo : combinations(names, r)) {
                    std::vector<std::string> parts;
                    for (py::handle v : combo) parts.push_back(text(v));
                    interaction(term, parts);
                }
            }
            return;
        }
        if (term.find(':') != std::string::npos) {
            std::vector<std::string> parts = pieces(term, ':');
            if (parts.size() < 2) raise_velmor_error(a_, "Malformed interaction '" + term + "'.");
            return interaction(term, parts);
        }
        if (!contains(df_.attr("columns"), py::str(term))) {
            raise_velmor_error(a_, "Fixed term '" + term + "' not found in data columns.");
        }
        if (is_numeric_column(term)) return plan_.formula_column(term, Values{numeric(term)});
        factor(term);
    }

    // Levels as the data frame's dummy columns name them (term + level text), ordered with the
    // levels that read as numbers first, by value, then the others by text.
    void factor(const std::string& term) {
        py::object pd = a_.g("pd");
        py::object column = df_[py::str(term)];
        py::object codes, levels;
        if (py::isinstance(column.attr("dtype"), pd.attr("CategoricalDtype"))) {
            codes = column.attr("cat").attr("codes");
            levels = column.attr("cat").attr("categories");
        } else {
            py::tuple f = pd.attr("factorize")(column, py::arg("use_na_sentinel") = true);
            codes = f[0];
            levels = f[1];
        }
        const long long rows = py::len(column);
        if (rows != n()) {
            raise_velmor_error(a_, "Categorical fixed term '" + term + "' length mismatch: expected " + dec(n()) +
                                       ", got " + dec(rows));
        }
        py::list keyed;
        py::ssize_t k = 0;
        for (py::handle level : levels) {
            py::object suffix = py::str(level);
            keyed.append(py::make_tuple(sort_key(suffix), k++, suffix));
        }
        keyed.attr("sort")();
        std::vector<std::int64_t> column_of(static_cast<std::size_t>(k), -1);
        std::vector<std::string> labels;
        const bool drop = drop_reference_ && k > 0;
        std::int64_t next = 0;
        for (py::ssize_t pos = 0; pos < k; ++pos) {
            if (drop && pos == 0) continue;
            py::tuple entry = keyed[pos];
            column_of[entry[1].cast<std::size_t>()] = next++;
            labels.push_back(term + text(entry[2]));
        }
        plan_.indicators(std::move(labels),
                         Indicators{pykit::asarray<std::int64_t>(np_, codes), std::move(column_of), 0});
    }

    // (0, value, text) for a level that reads as a number (NaN excepted), else (1, 0, text).
    static py::tuple sort_key(py::handle suffix) {
        try {
            return py::make_tuple(0, pykit::to_int(suffix), suffix);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        try {
            py::object value = pykit::to_float(suffix);
            if (!std::isnan(value.cast<double>())) return py::make_tuple(0, value, suffix);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        return py::make_tuple(1, 0, suffix);
    }

    const pykit::Args& a_;
    py::object np_;
    py::object df_;
    DesignPlan plan_;
    bool drop_reference_;
    std::map<std::string, pykit::F64Array> numeric_;
};

py::object expand_fixed_matrix(pykit::Args& a) {
    const py::list terms = a["fixed_terms"];
    const long long n = a.integer("n_predictor");
    if (terms.empty()) {
        return py::make_tuple(a.g("np").attr("zeros")(py::make_tuple(n, 0), py::arg("dtype") = py::dtype::of<double>()),
                              py::list());
    }
    py::object df = a["data"];
    if (!is_data_frame(a, df)) {
        py::object pd = a.g("pd");
        if (pd.is_none()) raise_velmor_error(a, "pandas is required for dict->DataFrame conversion of fixed effects.");
        df = pd.attr("DataFrame")(df);
    }
    const std::string strategy = text(a["expand_factor_strategy"].attr("strip")().attr("lower")());
    Expansion expansion(a, df, n, strategy == "model.matrix" && a.flag("has_intercept"));
    for (py::handle t : terms) expansion.term(t);
    return expansion.build();
}

}  // namespace

void register_design(pykit::Module& m) {
    m.def("_expand_fixed_matrix",
          pykit::Signature{arg("data"), arg("fixed_terms").list().annotate(py::str("list")),
                           arg("n_predictor").integer().annotate(py::str("int")),
                           (arg("expand_factor_strategy").str().annotate(py::str("str")) = "model.matrix"),
                           (arg("has_intercept").flag().annotate(py::str("bool")) = true)},
          expand_fixed_matrix,
          "(X, names): the fixed-effect design matrix of n_predictor rows and its column labels.\n"
          "Terms: '1'; column names (factors as one indicator column per level, the first dropped\n"
          "under 'model.matrix' with an intercept); interactions 'a:b' and 'a*b'; (name, values)\n"
          "pairs, series, vectors and (n, p) blocks.");
}

}  // namespace velmor::ext::api::data
