// velmor._api: the intercept rule. Formula-style tokens in the fixed-effect terms ("1" adds the
// intercept, "-1" or "0" removes it) and the model's `intercept` entry (None, True, False or a
// numeric vector of length n) settle whether the predictor gets an intercept, and in which form.
//
// The intercept may be spelled as the token "1", as a pair ("intercept", True) or as a pair
// ("(Intercept)", values); whatever the spelling, it is one intercept. A term list that holds
// any spelling has an intercept; False and the dropping tokens remove every spelling of ones;
// a numeric `intercept` replaces them by its values.
#include "data.hpp"

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

// `text` trimmed equals `expected` (case-blind when asked); false for anything not a str.
bool reads_as(py::handle text, const char* expected, bool any_case = false) {
    if (!PyUnicode_Check(text.ptr())) return false;
    py::object t = text.attr("strip")();
    if (any_case) t = t.attr("lower")();
    return PyUnicode_CompareWithASCIIString(t.ptr(), expected) == 0;
}

bool is_dropping_token(py::handle term) { return reads_as(term, "-1") || reads_as(term, "0"); }

bool is_ones(py::handle term) { return intercept_form(term) == InterceptForm::Ones; }

py::list without(py::handle terms, bool (*drop)(py::handle)) {
    py::list out;
    for (py::handle term : terms) {
        if (!drop(term)) out.append(term);
    }
    return out;
}

py::object apply_intercept_rule(pykit::Args& a) {
    py::list terms = a["fixed_terms"];
    py::object spec = a["intercept_spec"];
    const long long n = a.integer("n");

    bool dropped = false;
    for (py::handle term : terms) dropped = dropped || is_dropping_token(term);
    if (dropped) {
        terms = without(terms, is_dropping_token);
        if (spec.is_none() || spec.ptr() == Py_True) spec = py::bool_(false);
    }
    if (spec.ptr() == Py_False) return without(terms, is_ones);
    if (spec.is_none() || spec.ptr() == Py_True) {
        for (py::handle term : terms) {
            if (intercept_form(term) != InterceptForm::None) return terms;
        }
        py::list out;
        out.append("1");
        for (py::handle term : terms) out.append(term);
        return out;
    }

    pykit::F64Array vec;
    try {
        vec = pykit::flat<double>(pykit::asarray<double>(a.g("np"), missing_as_nan(a, spec)));
    } catch (py::error_already_set& e) {
        pykit::raise_from(a.g("VelmorError"), "intercept must be False, None/True, or a numeric vector", e);
    }
    if (vec.size() != n) {
        raise_velmor_error(a, "Intercept vector length mismatch: expected " + dec(n) + ", got " + dec(vec.size()));
    }
    pykit::F64Array clean(vec.size());
    vd::copy_finite(pykit::view(vec), pykit::mutable_view(clean));
    py::list out;
    out.append(py::make_tuple("(Intercept)", clean));
    for (py::handle term : without(terms, is_ones)) out.append(term);
    return out;
}

}  // namespace

InterceptForm intercept_form(py::handle term) {
    if (reads_as(term, "1")) return InterceptForm::Ones;
    if (!(PyList_Check(term.ptr()) || PyTuple_Check(term.ptr())) || py::len(term) != 2) return InterceptForm::None;
    py::object name = term[py::int_(0)], value = term[py::int_(1)];
    const bool labelled = reads_as(name, "(intercept)", true);
    if (value.ptr() == Py_True) {
        return labelled || reads_as(name, "intercept", true) ? InterceptForm::Ones : InterceptForm::None;
    }
    if (value.ptr() == Py_False || !labelled) return InterceptForm::None;
    return InterceptForm::Values;
}

void register_intercept(pykit::Module& m) {
    m.def("_apply_intercept_rule",
          pykit::Signature{arg("fixed_terms").list().annotate(py::str("list")), arg("intercept_spec"),
                           arg("n").integer().annotate(py::str("int"))}
              .returns(py::str("list")),
          apply_intercept_rule,
          "The fixed-effect terms with the intercept settled: '-1'/'0' drop it, False removes '1',\n"
          "None/True put '1' first unless an intercept term is there, and a numeric vector of n\n"
          "values becomes the first term ('(Intercept)', vector). '1', ('intercept', True) and\n"
          "('(Intercept)', values) are all the intercept.");
}

}  // namespace velmor::ext::api::data
