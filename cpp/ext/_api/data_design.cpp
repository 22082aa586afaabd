// velmor._api: the fixed-effect design matrix X (n rows, one float64 column per design
// column) and its column labels.
//
// Terms are resolved first into a plan of columns (which values, which label) so that X is
// allocated once; the plan is then filled column by column, with the GIL released: values are
// copied with non-finite entries set to 0, interactions multiplied, and the indicator columns
// of a factor written from its integer codes. X is column-major, so every column is one
// contiguous run of n values.
//
// Labels are the user's texts and stay Python texts throughout (lone surrogates included).
// Every column, whatever term brings it, claims its label in one place (DesignPlan::claim):
// a label names one column of the design.
#include "data.hpp"

#include <cmath>
#include <variant>
#include <vector>

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

constexpr const char* kIntercept = "(Intercept)";
constexpr const char* kLabelTaken =
    "Fixed term label '{}' is already used by another column; give these values a name of their own.";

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
    py::str generated_label() const { return text_of("fixed_{}", static_cast<long long>(labels_.size()) + 1); }

    // Claims `label` for a column whose values come from `origin`: true when the label is
    // new, false when the very same column is already in the design (a repeated term: a column
    // name given twice, "a" after "a*b", a factor named twice, a second intercept of ones).
    // Values handed over by the user have no origin (None): they are never the same column as
    // another. A label that another column holds is refused, since one of the two would be
    // lost and the fit would silently use the other.
    bool claim(const py::str& label, const py::object& origin) {
        PyObject* held = PyDict_GetItemWithError(taken_.ptr(), label.ptr());
        if (!held) {
            if (PyErr_Occurred()) throw py::error_already_set();
            taken_[label] = origin;
            return true;
        }
        if (!origin.is_none() && held != Py_None && py::handle(held).equal(origin)) return false;
        raise_velmor_text(a_, text_of(kLabelTaken, label));
    }

    void column(const py::str& label, const py::object& origin, Source source) {
        if (claim(label, origin)) add(label, std::move(source));
    }
    // The intercept of ones: every spelling of it is the same column.
    void intercept() { column(py::str(kIntercept), py::str("intercept"), Ones{}); }

    // The indicator columns of one factor, in column order: each entry of `columns` is
    // (level code, label, origin); a level whose column is already in the design is not
    // repeated, and levels not listed get no column.
    void indicators(const py::list& columns, std::size_t levels, Indicators group) {
        group.column.assign(levels, -1);
        std::int64_t next = 0;
        std::vector<py::str> kept;
        for (py::handle entry : columns) {
            py::str label = entry[py::int_(1)];
            if (!claim(label, entry[py::int_(2)])) continue;
            group.column[entry[py::int_(0)].cast<std::size_t>()] = next++;
            kept.push_back(label);
        }
        group.width = kept.size();
        if (kept.empty()) return;
        sources_.push_back({static_cast<std::size_t>(py::len(labels_)), std::move(group)});
        for (auto& l : kept) labels_.append(l);
    }

    py::object build() {
        const auto rows = static_cast<std::size_t>(n_), cols = static_cast<std::size_t>(py::len(labels_));
        py::array_t<double, py::array::f_style> X({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
        double* out = X.mutable_data();
        {
            pykit::ReleasedGil nogil;
            if (rows != 0 && cols != 0) std::fill(out, out + rows * cols, 0.0);
            for (auto& [first, source] : sources_) fill(out + first * rows, rows, source);
        }
        return py::make_tuple(X, labels_);
    }

private:
    void add(const py::str& label, Source source) {
        sources_.push_back({static_cast<std::size_t>(py::len(labels_)), std::move(source)});
        labels_.append(label);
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
    py::dict taken_;  // label -> origin of its column
    py::list labels_;
    std::vector<std::pair<std::size_t, Source>> sources_;
};

py::str stripped(py::handle s) { return py::str(s.attr("strip")()); }
bool is_empty(const py::str& s) { return PyUnicode_GET_LENGTH(s.ptr()) == 0; }
bool has(const py::str& text, const char* part) { return contains(text, py::str(part)); }

// The origin of a column computed from the table: the product of these columns (one column
// read alone is the product of one).
py::object product_origin(const py::list& parts) { return py::make_tuple("product", py::tuple(parts)); }

class Expansion {
public:
    Expansion(const pykit::Args& a, py::object df, long long n, bool drop_reference)
        : a_(a), np_(a.g("np")), df_(std::move(df)), plan_(a, n), drop_reference_(drop_reference) {}

    void term(py::handle t) {
        if (intercept_form(t) == InterceptForm::Ones) return plan_.intercept();
        if ((PyList_Check(t.ptr()) || PyTuple_Check(t.ptr())) && py::len(t) == 2 &&
            PyUnicode_Check(t[py::int_(0)].ptr())) {
            return named_values(t[py::int_(0)], t[py::int_(1)]);
        }
        py::object pd = a_.g("pd");
        if (!pd.is_none() && py::isinstance(t, pd.attr("Series"))) return series(t);
        // A pandas array (a nullable column's values) is a vector as a numpy array is.
        const bool pandas_array =
            !pd.is_none() && py::isinstance(t, pd.attr("api").attr("extensions").attr("ExtensionArray"));
        if (py::isinstance<py::array>(t) || PyList_Check(t.ptr()) || PyTuple_Check(t.ptr()) || pandas_array) {
            return vector(t);
        }
        if (!PyUnicode_Check(t.ptr())) {
            raise_velmor_error(a_,
                               "Fixed term must be '1', a column name, a Series, an array-like, or (name, values).");
        }
        text_term(py::reinterpret_borrow<py::str>(t));
    }

    py::object build() { return plan_.build(); }

private:
    long long n() const { return plan_.n(); }

    // A user's values as floats, a missing entry (masked, None, pandas' NA) NaN and so 0.
    pykit::F64Array floats(py::handle x) { return pykit::asarray<double>(np_, missing_as_nan(a_, x)); }

    void user_column(const py::str& label, Source source) { plan_.column(label, py::none(), std::move(source)); }

    void named_values(py::handle raw_name, py::handle values) {
        py::str name = stripped(raw_name);
        if (is_empty(name)) raise_velmor_error(a_, "Fixed term name cannot be empty/blank.");
        // ("(Intercept)", values) is the intercept given as values, under its one label.
        if (intercept_form(py::make_tuple(name, values)) == InterceptForm::Values) name = py::str(kIntercept);
        if (values.ptr() == Py_True) return user_column(name, Ones{});
        if (values.ptr() == Py_False) return;
        pykit::F64Array arr = floats(values);
        if (arr.ndim() == 1) {
            if (arr.size() != n()) {
                raise_velmor_text(a_, text_of("Fixed term '{}' length mismatch: expected {}, got {}", name, n(),
                                              static_cast<long long>(arr.size())));
            }
            return user_column(name, Values{arr});
        }
        if (arr.ndim() != 2) {
            raise_velmor_text(a_, text_of("Fixed term '{}' must be 1D or 2D array-like, got ndim={}", name,
                                          static_cast<long long>(arr.ndim())));
        }
        const py::ssize_t r = arr.shape(0), c = arr.shape(1);
        auto block_label = [&](py::ssize_t j) { return text_of("{}{}", name, static_cast<long long>(j + 1)); };
        if (r == n()) {
            for (py::ssize_t j = 0; j < c; ++j) user_column(block_label(j), Values{arr, j, c});
        } else if (c == n()) {
            for (py::ssize_t j = 0; j < r; ++j) user_column(block_label(j), Values{arr, j * c, 1});
        } else {
            raise_velmor_text(a_, text_of("Fixed matrix '{}' has incompatible shape {}; expected (n,p) with n={}", name,
                                          arr.attr("shape"), n()));
        }
    }

    void series(py::handle s) {
        py::object name = s.attr("name");
        py::object label;
        if (pykit::truth(name)) {
            label = PyUnicode_Check(name.ptr()) ? py::object(name.attr("strip")()) : name;
            if (PyUnicode_Check(label.ptr()) && py::len(label) == 0) label = plan_.generated_label();
        } else {
            label = plan_.generated_label();
        }
        py::object read = missing_as_nan(a_, s);
        if (read.is(s)) read = s.attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>());
        pykit::F64Array values = pykit::flat<double>(read);
        if (values.size() != n()) {
            raise_velmor_text(a_, text_of("Fixed term '{!s}' length mismatch: expected {}, got {}", label, n(),
                                          static_cast<long long>(values.size())));
        }
        if (!PyUnicode_Check(label.ptr())) {
            pykit::raise(PyExc_TypeError, text_of("Fixed term label must be str, not {}",
                                                  py::type::handle_of(label).attr("__name__")));
        }
        user_column(py::reinterpret_borrow<py::str>(label), Values{values});
    }

    void vector(py::handle v) {
        pykit::F64Array values = pykit::flat<double>(floats(v));
        if (values.size() != n()) {
            raise_velmor_error(a_, "Fixed term vector length mismatch: expected " + dec(n()) + ", got " +
                                       dec(values.size()));
        }
        user_column(plan_.generated_label(), Values{values});
    }

    void require_column(const py::str& name) {
        if (!contains(df_.attr("columns"), name)) {
            raise_velmor_text(a_, text_of("Fixed term '{}' not found in data columns.", name));
        }
    }

    // The column as cleaned-on-fill float values, read once per name.
    pykit::F64Array numeric(const py::str& name) {
        if (PyObject* seen = PyDict_GetItemWithError(numeric_.ptr(), name.ptr())) {
            return py::reinterpret_borrow<pykit::F64Array>(seen);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        require_column(name);
        py::object column = df_[name];
        py::object values;
        try {
            values = numeric_values(a_, column);
        } catch (py::error_already_set& first) {
            if (!pykit::is_ordinary(first)) throw;
            try {
                values = column.attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>());
            } catch (py::error_already_set& second) {
                if (!pykit::is_ordinary(second)) throw;
                raise_velmor_text_from(
                    a_, text_of("Fixed term '{}' is not numeric and cannot be coerced to numeric.", name), second);
            }
        }
        pykit::F64Array arr = pykit::flat<double>(values);
        if (arr.size() != n()) {
            raise_velmor_text(a_, text_of("Fixed term '{}' length mismatch: expected {}, got {}", name, n(),
                                          static_cast<long long>(arr.size())));
        }
        numeric_[name] = arr;
        return arr;
    }

    bool is_numeric_column(const py::str& name) {
        return pykit::truth(a_.g("pd").attr("api").attr("types").attr("is_numeric_dtype")(df_[name]));
    }

    // A factor of an interaction must be numeric: a text column has no product.
    pykit::F64Array interaction_factor(const py::str& term, const py::str& name) {
        pykit::F64Array values = numeric(name);
        if (!is_numeric_column(name)) {
            raise_velmor_text(a_, text_of("Interaction term '{}' uses the non-numeric column '{}'; interactions "
                                          "multiply numeric columns only.",
                                          term, name));
        }
        return values;
    }

    // The pieces of `term` between the separators, trimmed, empty ones left out.
    static py::list pieces(const py::str& term, const char* sep) {
        py::list out;
        for (py::handle piece : term.attr("split")(sep)) {
            py::str p = stripped(piece);
            if (!is_empty(p)) out.append(p);
        }
        return out;
    }

    void interaction(const py::str& term, const py::list& parts) {
        Product p;
        for (py::handle name : parts) {
            p.factors.push_back(interaction_factor(term, py::reinterpret_borrow<py::str>(name)));
        }
        plan_.column(py::str(py::str(":").attr("join")(parts)), product_origin(parts), std::move(p));
    }

    void text_term(const py::str& t) {
        const py::str term = stripped(t);
        if (is_empty(term)) raise_velmor_error(a_, "Fixed term cannot be empty/blank string.");
        if (has(term, "*")) {
            py::list vars = pieces(term, "*");
            if (vars.empty()) raise_velmor_text(a_, text_of("Malformed fixed term '{}'.", term));
            py::object combinations = a_.g("combinations");
            for (std::size_t r = 1; r <= vars.size(); ++r) {
                for (py::handle combo : combinations(vars, r)) {
                    interaction(term, py::list(py::reinterpret_borrow<py::object>(combo)));
                }
            }
            return;
        }
        if (has(term, ":")) {
            py::list parts = pieces(term, ":");
            if (parts.size() < 2) raise_velmor_text(a_, text_of("Malformed interaction '{}'.", term));
            return interaction(term, parts);
        }
        require_column(term);
        if (is_numeric_column(term)) {
            py::list self;
            self.append(term);
            return plan_.column(term, product_origin(self), Values{numeric(term)});
        }
        factor(term);
    }

    // Levels as the data frame's dummy columns name them (term + level text), ordered with the
    // levels that read as numbers first, by value, then the others by text. The levels are the
    // values that occur: a category that no row holds (as after filtering a frame) would give a
    // column of zeros, and as the reference level it would leave the design collinear.
    void factor(const py::str& term) {
        py::object pd = a_.g("pd");
        py::object column = df_[term];
        py::object codes, levels;
        if (py::isinstance(column.attr("dtype"), pd.attr("CategoricalDtype"))) {
            py::object used = column.attr("cat").attr("remove_unused_categories")();
            codes = used.attr("cat").attr("codes");
            levels = used.attr("cat").attr("categories");
        } else {
            py::tuple f = pd.attr("factorize")(column, py::arg("use_na_sentinel") = true);
            codes = f[0];
            levels = f[1];
        }
        const long long rows = py::len(column);
        if (rows != n()) {
            raise_velmor_text(a_, text_of("Categorical fixed term '{}' length mismatch: expected {}, got {}", term,
                                          n(), rows));
        }
        py::list keyed;
        py::ssize_t k = 0;
        for (py::handle level : levels) {
            py::object suffix = py::str(level);
            keyed.append(py::make_tuple(sort_key(suffix), k++, suffix));
        }
        keyed.attr("sort")();
        py::list columns;
        for (py::ssize_t pos = drop_reference_ && k > 0 ? 1 : 0; pos < k; ++pos) {
            py::tuple entry = keyed[pos];
            py::object suffix = entry[2];
            columns.append(py::make_tuple(entry[1], term + suffix, py::make_tuple("level", term, suffix)));
        }
        plan_.indicators(columns, static_cast<std::size_t>(k),
                         Indicators{pykit::asarray<std::int64_t>(np_, codes), {}, 0});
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
    py::dict numeric_;  // column name -> its values as floats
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
    py::object strategy = a["expand_factor_strategy"].attr("strip")().attr("lower")();
    const bool model_matrix = PyUnicode_CompareWithASCIIString(strategy.ptr(), "model.matrix") == 0;
    Expansion expansion(a, df, n, model_matrix && a.flag("has_intercept"));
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
          "pairs, series, vectors and (n, p) blocks. A label names one column: a repeated term\n"
          "gives its columns once, and a label that another column holds is refused.");
}

}  // namespace velmor::ext::api::data
