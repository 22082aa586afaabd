// velmor._api: the intercept rule. Formula-style tokens in the fixed-effect terms ("1" adds the
// intercept, "-1" or "0" removes it) and the model's `intercept` entry (None, True, False or a
// numeric vector of length n) settle whether the predictor gets an intercept, and in which form.
#include "data.hpp"

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

// The trimmed text of a string term, or nothing for any other term.
std::optional<std::string> token(py::handle term) {
    if (!PyUnicode_Check(term.ptr())) return std::nullopt;
    return py::str(term.attr("strip")()).cast<std::string>();
}

bool is_token(py::handle term, std::initializer_list<const char*> texts) {
    auto t = token(term);
    if (!t) return false;
    for (const char* text : texts) {
        if (*t == text) return true;
    }
    return false;
}

bool has_intercept_term(py::handle terms) {
    for (py::handle term : terms) {
        if (is_token(term, {"1"})) return true;
        if ((PyList_Check(term.ptr()) || PyTuple_Check(term.ptr())) && py::len(term) == 2) {
            py::object name = term[py::int_(0)];
            if (PyUnicode_Check(name.ptr()) &&
                py::str(name.attr("strip")().attr("lower")()).cast<std::string>() == "intercept" &&
                term[py::int_(1)].ptr() == Py_True) {
                return true;
            }
        }
    }
    return false;
}

py::list without(py::handle terms, std::initializer_list<const char*> texts) {
    py::list out;
    for (py::handle term : terms) {
        if (!is_token(term, texts)) out.append(term);
    }
    return out;
}

py::object apply_intercept_rule(pykit::Args& a) {
    py::list terms = a["fixed_terms"];
    py::object spec = a["intercept_spec"];
    const long long n = a.integer("n");

    bool dropped = false;
    for (py::handle term : terms) dropped = dropped || is_token(term, {"-1", "0"});
    if (dropped) {
        terms = without(terms, {"-1", "0"});
        if (spec.is_none() || spec.ptr() == Py_True) spec = py::bool_(false);
    }
    if (spec.ptr() == Py_False) return without(terms, {"1"});
    if (spec.is_none() || spec.ptr() == Py_True) {
        if (has_intercept_term(terms)) return terms;
        py::list out;
        out.append("1");
        for (py::handle term : terms) out.append(term);
        return out;
    }

    pykit::F64Array vec;
    try {
        vec = pykit::flat<double>(pykit::asarray<double>(a.g("np"), spec));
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
    for (py::handle term : without(terms, {"1"})) out.append(term);
    return out;
}

}  // namespace

void register_intercept(pykit::Module& m) {
    m.def("_apply_intercept_rule",
          pykit::Signature{arg("fixed_terms").list().annotate(py::str("list")), arg("intercept_spec"),
                           arg("n").integer().annotate(py::str("int"))}
              .returns(py::str("list")),
          apply_intercept_rule,
          "The fixed-effect terms with the intercept settled: '-1'/'0' drop it, False removes '1',\n"
          "None/True put '1' first unless an intercept term is there, and a numeric vector of n\n"
          "values becomes the first term ('(Intercept)', vector).");
}

}  // namespace velmor::ext::api::data
