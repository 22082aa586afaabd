/*
 * Implements a Python function type whose calls run a C++ body. make_function pairs a validated
 * Signature with a Body in one object; a call enters fn_vectorcall, where bind sorts the arguments
 * into one value per parameter, converts and checks them, and the body then reads them by name
 * through Args. The order of the parameters is shared by the signature, the interned names and the
 * bound values, so an index means the same in all three. The attribute getters derive what
 * introspection sees from that same signature. Everything here needs the GIL.
 */
#include "pykit/function.hpp"

#include "pykit/gil.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cxxabi.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pykit {

namespace {

// The names used in error messages. They must stay in step with kind_type, since check_kind tests
// with one and reports with the other; Any has neither and gives null.
const char* kind_type_name(Kind k) {
    switch (k) {
        case Kind::Dict: return "dict";
        case Kind::List: return "list";
        case Kind::Set: return "set";
        case Kind::Str: return "str";
        case Kind::Tuple: return "tuple";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Flag: return "bool";
        case Kind::Any: break;
    }
    return nullptr;
}

PyTypeObject* kind_type(Kind k) {
    switch (k) {
        case Kind::Dict: return &PyDict_Type;
        case Kind::List: return &PyList_Type;
        case Kind::Set: return &PySet_Type;
        case Kind::Str: return &PyUnicode_Type;
        case Kind::Tuple: return &PyTuple_Type;
        case Kind::Int: return &PyLong_Type;
        case Kind::Float: return &PyFloat_Type;
        case Kind::Flag: return &PyBool_Type;
        case Kind::Any: break;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Param and Signature

py::object Param::annotation() const {
    // An explicit annotation wins over the one derived from the kind. A parameter of kind Any
    // without one yields a null object, which the getters below take as "no annotation".
    if (annotation_) return *annotation_;
    PyTypeObject* t = kind_type(kind_);
    if (!t) return py::object();
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
    // Flag is left out because convert turns None into False, so a body never receives None for
    // it.
    if (none_ok_ && kind_ != Kind::Flag) {
        return py::module_::import("typing").attr("Optional")[type];
    }
    return type;
}

Signature::Signature(std::initializer_list<Param> params) : params_(params) { validate(); }
Signature::Signature(std::vector<Param> params) : params_(std::move(params)) { validate(); }

// Checks the declared order and records the counts and indexes that bind relies on. A bad
// declaration is a mistake in C++ code, so it throws std::logic_error when the signature is built,
// not when the function is called.
void Signature::validate() {
    // Order: positional-or-keyword (required before optional), *args, keyword-only, **kwargs.
    int stage = 0;
    // The stage only grows: 0 while positional parameters are read, 1 after *args, 2 after a
    // keyword-only one, 3 after **kwargs. For (a, b=1, *args, key) it ends at 2, with two
    // positional parameters of which one is required.
    bool seen_optional_positional = false;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (params_[j].name() == p.name()) {
                throw std::logic_error("pykit: duplicate parameter name " + p.name());
            }
        }
        switch (p.mode()) {
            case ParamMode::PositionalOrKeyword:
                if (stage > 0) throw std::logic_error("pykit: positional parameter after *args or keyword-only");
                if (p.default_value()) {
                    seen_optional_positional = true;
                } else {
                    // Required parameters therefore form a prefix, which lets bind decide with a
                    // plain i < R whether a missing one is an error.
                    if (seen_optional_positional) {
                        throw std::logic_error("pykit: required parameter " + p.name() + " follows one with a default");
                    }
                    ++n_required_positional_;
                }
                ++n_positional_;
                break;
            case ParamMode::VarPositional:
                if (stage > 0) throw std::logic_error("pykit: *args must precede keyword-only parameters");
                stage = 1;
                varargs_index_ = static_cast<std::ptrdiff_t>(i);
                break;
            case ParamMode::KeywordOnly:
                if (stage > 2) throw std::logic_error("pykit: keyword-only parameter after **kwargs");
                stage = 2;
                break;
            case ParamMode::VarKeyword:
                if (stage > 2) throw std::logic_error("pykit: two **kwargs parameters");
                stage = 3;
                varkw_index_ = static_cast<std::ptrdiff_t>(i);
                break;
        }
    }
}

// A linear search that gives -1 for an unknown name.
std::ptrdiff_t Signature::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i].name() == name) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Args

const py::object& Args::operator[](std::string_view name) const {
    std::ptrdiff_t i = sig_.index_of(name);
    // An unknown name is a mismatch between the body and its declared signature, not an error of
    // the Python caller.
    if (i < 0) throw std::logic_error("pykit: no parameter named " + std::string(name));
    return values_[static_cast<std::size_t>(i)];
}

bool Args::flag(std::string_view name) const {
    const py::object& v = (*this)[name];
    // Binding has already turned a Flag parameter into True or False, so the identity tests settle
    // it; the truth test is for values of other kinds.
    return v.ptr() == Py_True || (v.ptr() != Py_False && v.ptr() != Py_None && PyObject_IsTrue(v.ptr()) == 1);
}

long long Args::integer(std::string_view name) const {
    const py::object& v = (*this)[name];
    // Out of range: the interpreter's own OverflowError, as for [0] * 2**64.
    const Py_ssize_t x = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    // -1 is also a legitimate value, so only a pending error tells a failure apart.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<long long>(x);
}

namespace {

// The is_transparent member, together with std::equal_to<>, lets the map be searched with a
// string_view without building a std::string for each lookup.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Names are a small fixed set (the identifiers in the code), and a lookup by an interned key
// skips building and hashing a new text. Only the keys are kept here, never what they name.
PyObject* interned(const char* name) {
    // The map has no lock of its own and relies on the caller holding the GIL. The pointers it
    // gives out are borrowed, and callers must not release them.
    static std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>> names;
    const std::string_view key(name);
    if (auto found = names.find(key); found != names.end()) return found->second;
    PyObject* text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    names.emplace(std::string(key), text);  // kept for the life of the process, as interned texts are
    return text;
}

// Looks a global up the way Python code would: module globals, then builtins, then NameError.
// Nothing is cached but the key, so a name rebound in the module is seen by the next lookup.
py::object Args::g(const char* name) const {
    PyObject* key = interned(name);
    PyObject* v = PyDict_GetItemWithError(globals_.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    // A null result means either "absent" or "failed"; only the pending error distinguishes them,
    // and a failure must not fall through to the builtins.
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Errors of binding, with the interpreter's texts

void raise_arg_type(std::string_view arg, std::string_view expected, py::handle value, bool subclass_note) {
    std::string a(arg), e(expected);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", a.c_str(),
                 e.c_str(), Py_TYPE(value.ptr())->tp_name);
    if (subclass_note) {
        // Constructing error_already_set takes the pending TypeError out of the interpreter, so
        // that add_note can be called on it with no error set. If adding the note fails, that
        // second error is dropped and the TypeError is still thrown.
        py::error_already_set err;
        std::string note = "Subclasses of built-in types are not accepted here; pass a plain " + e + ".";
        try {
            err.value().attr("add_note")(note);
        } catch (py::error_already_set&) {
        }
        throw err;
    }
    throw py::error_already_set();
}

namespace {

// Picks the bound that was missed. With a minimum of 2 and a maximum of 3, one argument gives
// "takes at least 2 positional arguments (1 given)" and four give "takes at most 3 positional
// arguments (4 given)". When exact is set both bounds are equal and the wording becomes "exactly".
[[noreturn]] void raise_arg_count(const std::string& fname, bool exact, Py_ssize_t num_min, Py_ssize_t num_max,
                                  Py_ssize_t found) {
    const char* more_or_less;
    Py_ssize_t expected;
    if (found < num_min) {
        expected = num_min;
        more_or_less = "at least";
    } else {
        expected = num_max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname.c_str(),
                 more_or_less, expected, expected == 1 ? "" : "s", found);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// The function object

struct Impl {
    Signature sig;
    Body body;
    // Used in the texts of binding errors. Assigning __name__ from Python changes only the
    // object's own field, so those texts keep the original name.
    std::string name;
    std::vector<py::object> names;  // interned parameter names, in declaration order
    // An owned reference, null until __signature__ is first read; fn_clear releases it.
    PyObject* signature_cache = nullptr;
};

// The Python object itself. Its PyObject pointers are owned references, and fn_members tells the
// interpreter where the vectorcall, dict and weakrefs fields lie.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    Impl* impl;
};

PyTypeObject* function_type();

// Finds the parameter a keyword names, or -1. Keywords written in source are normally interned, so
// comparing pointers usually suffices; the second pass compares text for strings built at run
// time. The key must be a str, which bind checks first.
Py_ssize_t find_param(const Impl& impl, PyObject* key) {
    const auto& names = impl.names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].ptr() == key) return static_cast<Py_ssize_t>(i);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] && PyUnicode_Compare(names[i].ptr(), key) == 0) return static_cast<Py_ssize_t>(i);
    }
    // PyUnicode_Compare returns -1 both for "less" and for an error, so errors are looked for once
    // after the loop.
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
}

// Brings a bound value to the declared kind for Int, Float and Flag, and passes the other kinds
// through for check_kind to judge. Defaults go through here as well as arguments given by the
// caller.
py::object convert(const Param& p, py::object v) {
    if (v.is_none() && p.kind() != Kind::Flag) {
        // For kinds other than Int and Float, a None that is not allowed is returned too and
        // rejected later by check_kind. For Float it goes on to the conversion below, which raises
        // the interpreter's TypeError.
        if (p.accepts_none() || (p.kind() != Kind::Int && p.kind() != Kind::Float)) return v;
        if (p.kind() == Kind::Int) raise_arg_type(p.name(), kind_type_name(p.kind()), v);
    }
    switch (p.kind()) {
        case Kind::Int: {
            PyObject* o = v.ptr();
            if (PyLong_CheckExact(o)) return v;
            // PyNumber_Check accepts complex numbers, so they are excluded by name. A str is not a
            // number and is refused here, before PyNumber_Long could parse it as text.
            if (PyComplex_Check(o) || !PyNumber_Check(o)) raise_arg_type(p.name(), "int", v);
            // Yields the plain int the body expects: True becomes 1, and 2.7 is cut to 2.
            PyObject* r = PyNumber_Long(o);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case Kind::Float: {
            // The interpreter's own conversion, with its own TypeError for what is no number.
            if (PyFloat_CheckExact(v.ptr())) return v;
            const double x = PyFloat_AsDouble(v.ptr());
            // -1.0 is also a valid result, hence the check for a pending error.
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return py::float_(x);
        }
        case Kind::Flag: {
            if (v.ptr() == Py_True || v.ptr() == Py_False) return v;
            if (v.is_none()) return py::bool_(false);
            int t = PyObject_IsTrue(v.ptr());
            if (t < 0) throw py::error_already_set();
            return py::bool_(t == 1);
        }
        default: return v;
    }
}

// Accepts only the exact built-in type for the container and text kinds. An OrderedDict given for
// a Dict parameter is refused, and since it is a subclass the error carries the extra note.
void check_kind(const Param& p, const py::object& v) {
    PyTypeObject* t = nullptr;
    switch (p.kind()) {
        case Kind::Dict:
        case Kind::List:
        case Kind::Set:
        case Kind::Str:
        case Kind::Tuple: t = kind_type(p.kind()); break;
        default: return;
    }
    if (Py_IS_TYPE(v.ptr(), t)) return;
    if (v.is_none() && p.accepts_none()) return;
    bool subclass = PyObject_TypeCheck(v.ptr(), t);
    raise_arg_type(p.name(), kind_type_name(p.kind()), v, subclass);
}

// Gives one value per parameter, in declaration order, or throws the Python error. The steps run
// in a fixed order, which decides the error reported when a call has several faults: too many
// positionals, missing positionals, bad keywords, missing keyword-only arguments, failed
// conversions, wrong kinds.
std::vector<py::object> bind(const Impl& impl, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& sig = impl.sig;
    const auto& params = sig.params();
    const Py_ssize_t P = static_cast<Py_ssize_t>(sig.positional_count());
    const Py_ssize_t R = static_cast<Py_ssize_t>(sig.required_positional());
    // With *args there is no upper limit, so the message can only say "at least" even when no
    // parameter has a default.
    const bool exact = (P == R) && !sig.has_varargs();
    const std::string& fname = impl.name;

    if (nargs > P && !sig.has_varargs()) raise_arg_count(fname, exact, R, P, nargs);

    std::vector<py::object> values(params.size());
    const Py_ssize_t npos = nargs < P ? nargs : P;
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Marks the keywords already consumed by positional parameters, so the pass over the remaining
    // ones skips them.
    std::vector<char> used(static_cast<std::size_t>(nkw), 0);
    // Finds the keyword that names a parameter, by pointer first and by text second, or gives -1.
    auto lookup_kw = [&](std::size_t param) -> Py_ssize_t {
        PyObject* want = impl.names[param].ptr();
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (PyTuple_GET_ITEM(kwnames, k) == want) return k;
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, want) == 0) return k;
        }
        return -1;
    };

    // Positional-or-keyword parameters not given by position: a missing required one is
    // reported before anything is said about the other keywords.
    for (Py_ssize_t i = nargs; i < P; ++i) {
        Py_ssize_t k = nkw ? lookup_kw(static_cast<std::size_t>(i)) : -1;
        if (k >= 0) {
            // In a vectorcall the keyword values follow the positional ones in args, in the order
            // of kwnames, so keyword k is at nargs + k.
            values[i] = py::reinterpret_borrow<py::object>(args[nargs + k]);
            used[static_cast<std::size_t>(k)] = 1;
        } else if (i < R) {
            // The index of the gap is reported as the number given: f(a, b) called as f(1) stops
            // at i = 1 and says "takes exactly 2 positional arguments (1 given)".
            raise_arg_count(fname, exact, R, P, i);
        }
    }

    py::dict extra_kw;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (used[static_cast<std::size_t>(k)]) continue;
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname.c_str());
            throw py::error_already_set();
        }
        Py_ssize_t idx = find_param(impl, key);
        // An unknown keyword is given the mode VarKeyword so that it counts as not named. A
        // keyword spelled like the *args or **kwargs parameter is not named either, and lands in
        // **kwargs or is refused.
        const ParamMode mode = idx >= 0 ? params[static_cast<std::size_t>(idx)].mode() : ParamMode::VarKeyword;
        const bool named = mode == ParamMode::PositionalOrKeyword || mode == ParamMode::KeywordOnly;
        // Positional parameters come first, so an index below nargs means the slot was filled by
        // position. The mode is tested first because a keyword-only index can also be below nargs:
        // in f(a, *args, key) called with five positionals, key has index 2.
        if (named && (mode == ParamMode::KeywordOnly || idx >= nargs)) {
            values[static_cast<std::size_t>(idx)] = py::reinterpret_borrow<py::object>(args[nargs + k]);
            continue;
        }
        if (named) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname.c_str(), key);
            throw py::error_already_set();
        }
        if (sig.has_varkw()) {
            extra_kw[key] = py::reinterpret_borrow<py::object>(args[nargs + k]);
            continue;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname.c_str(), key);
        throw py::error_already_set();
    }

    // Defaults, and required keyword-only parameters in declaration order.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.mode() == ParamMode::VarPositional) {
            // For f(a, *args) called with three positionals, P is 1 and the tuple gets the last
            // two. It is empty, not null, when nothing is left over.
            Py_ssize_t extra = nargs > P ? nargs - P : 0;
            py::tuple t(extra);
            for (Py_ssize_t j = 0; j < extra; ++j) {
                t[j] = py::reinterpret_borrow<py::object>(args[P + j]);
            }
            values[i] = std::move(t);
            continue;
        }
        if (p.mode() == ParamMode::VarKeyword) {
            values[i] = extra_kw;
            continue;
        }
        if (values[i]) continue;
        if (p.default_value()) {
            // The default object itself is shared between calls, as in Python, so a change made to
            // a mutable one stays visible in the next call.
            values[i] = *p.default_value();
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", fname.c_str(), impl.names[i].ptr());
            throw py::error_already_set();
        }
    }

    // Conversions first, then the kind tests, each in declaration order.
    for (std::size_t i = 0; i < params.size(); ++i) values[i] = convert(params[i], std::move(values[i]));
    for (std::size_t i = 0; i < params.size(); ++i) check_kind(params[i], values[i]);
    return values;
}

// The entry point of each call. It is called from C, so errors leave it as a set Python error and
// a null result rather than as a C++ exception.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // nargsf may carry a flag bit next to the count; the macro strips it.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    detail::KitCall in_progress;
    // A body that walks a caller's containers calls back into the package; the interpreter's
    // own guard stops such a walk with RecursionError long before the C stack runs out.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // Declared only after the recursion check has succeeded, so each successful enter is matched
    // by one leave on every way out, exceptions included.
    struct LeaveRecursiveCall {
        ~LeaveRecursiveCall() { Py_LeaveRecursiveCall(); }
    } leave;
    try {
        std::vector<py::object> values = bind(*f->impl, args, nargs, kwnames);
        Args a(f->impl->sig, std::move(values), f->globals);
        py::object r = f->impl->body(a);
        // A body may return a null object to mean None.
        if (!r) return Py_NewRef(Py_None);
        return r.release().ptr();
    } catch (abi::__forced_unwind&) {
        // The interpreter ended this thread as it finalised, from inside a call of the body,
        // where no handler stopped the unwind first (see gil.hpp); the interpreter must not be
        // touched again.
        detail::wait_forever();
    } catch (...) {
        // Lets pybind11's registered translators turn the C++ exception into the pending Python
        // error.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // An instance of a heap type owns a reference to its type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->doc);
    if (f->impl) {
        Py_VISIT(f->impl->signature_cache);
        for (const Param& p : f->impl->sig.params()) {
            if (p.default_value()) Py_VISIT(p.default_value()->ptr());
        }
    }
    return 0;
}

// Breaks reference cycles for the collector and is also called from fn_dealloc. Py_CLEAR nulls
// each field before releasing it, so a second run does nothing.
int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->doc);
    if (f->impl) Py_CLEAR(f->impl->signature_cache);
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    // Must come first, so that a collection started by the releases below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    // Also releases the default values and the interned names.
    delete f->impl;
    f->impl = nullptr;
    tp->tp_free(self);
    // Gives back the reference the instance held on its heap type. tp was saved earlier because
    // self is gone by now.
    Py_DECREF(tp);
}

// Makes the function behave as a method when stored on a class: access through an instance gives a
// bound method, access through the class gives the function itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_str_attr(PyObject* value) { return Py_NewRef(value); }

int set_str_attr(PyObject** slot, PyObject* value, const char* what) {
    // A null value means that the attribute is being deleted, which is refused like a non-string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new value is stored before the old one is released, since the release could run code
    // that reads the slot.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* fn_get_name(PyObject* self, void*) { return get_str_attr(reinterpret_cast<FunctionObject*>(self)->name); }
int fn_set_name(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
PyObject* fn_get_qualname(PyObject* self, void*) {
    return get_str_attr(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int fn_set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}
PyObject* fn_get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module); }
int fn_set_module(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Deleting the attribute stores None, so the field does not become null here.
    Py_XSETREF(f->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* fn_get_doc(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->doc); }
int fn_set_doc(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* fn_get_globals(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->globals); }

// Since validate keeps defaults at the end of the positional parameters, the tuple lines up with
// the last of them: (a, b=1, c=2) gives (1, 2). Without defaults the result is None.
PyObject* fn_get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        py::list out;
        for (const Param& p : f->impl->sig.params()) {
            if (p.mode() == ParamMode::PositionalOrKeyword && p.default_value()) out.append(*p.default_value());
        }
        if (out.empty()) return Py_NewRef(Py_None);
        return py::tuple(out).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyObject* fn_get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        // Built anew on each read, so editing the returned dict does not change the function's
        // defaults.
        py::dict out;
        for (const Param& p : f->impl->sig.params()) {
            if (p.mode() == ParamMode::KeywordOnly && p.default_value()) out[py::str(p.name())] = *p.default_value();
        }
        if (out.empty()) return Py_NewRef(Py_None);
        return out.release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyObject* fn_get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        py::dict out;
        for (const Param& p : f->impl->sig.params()) {
            py::object a = p.annotation();
            // Parameters without an annotation are left out instead of being mapped to None.
            if (a) out[py::str(p.name())] = a;
        }
        if (f->impl->sig.return_annotation()) out["return"] = *f->impl->sig.return_annotation();
        return out.release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// Builds the inspect.Signature that inspect.signature() picks up from __signature__. It is made on
// first read, which spares modules the import of inspect until someone asks.
PyObject* fn_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->impl->signature_cache) return Py_NewRef(f->impl->signature_cache);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        // inspect's own marker for "not given"; None would not do, as it is a valid default and a
        // valid annotation.
        py::object empty = P.attr("empty");
        py::list params;
        for (const Param& p : f->impl->sig.params()) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            switch (p.mode()) {
                case ParamMode::KeywordOnly: kind = "KEYWORD_ONLY"; break;
                case ParamMode::VarPositional: kind = "VAR_POSITIONAL"; break;
                case ParamMode::VarKeyword: kind = "VAR_KEYWORD"; break;
                default: break;
            }
            py::object ann = p.annotation();
            params.append(P(py::str(p.name()), P.attr(kind), py::arg("default") = p.default_value() ? *p.default_value() : empty,
                            py::arg("annotation") = ann ? ann : empty));
        }
        const auto& ret = f->impl->sig.return_annotation();
        py::object sig = inspect.attr("Signature")(params, py::arg("return_annotation") = ret ? *ret : empty);
        // Another thread may have made it while this one built its own (imports let threads run).
        if (!f->impl->signature_cache) f->impl->signature_cache = Py_NewRef(sig.ptr());
        return sig.release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// A string returned from __reduce__ tells pickle to store a reference to a global of that name.
// Unpickling works only if the qualified name leads to this same function in its module.
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }

// Entries with a null setter are read-only from Python.
PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__module__", fn_get_module, fn_set_module, nullptr, nullptr},
    {"__doc__", fn_get_doc, fn_set_doc, nullptr, nullptr},
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads these specially named members to set the type's offsets, so each must
// point at the matching field of FunctionObject.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call as tp_call sends ordinary calls through the object's vectorcall field;
// is_kit_function also recognises the type by it.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// Instantiation from Python is disallowed because only make_function fills in the fields. The
// method descriptor flag lets the interpreter call a method without first creating a bound method
// object, in agreement with fn_descr_get.
PyType_Spec fn_spec = {
    "velmor.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    fn_slots,
};

PyTypeObject* function_type() {
    // One type per extension module; created on first use, under the GIL, and kept alive.
    static PyObject* type = nullptr;
    if (!type) {
        type = PyType_FromSpec(&fn_spec);
        // On failure the static stays null, so a later call tries again.
        if (!type) throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

// Builds the function for a module, whose __dict__ becomes the globals that Args::g searches and
// whose __name__ becomes __module__. The Python error is thrown if any step fails.
py::object make_function(py::handle module, FunctionInfo info, Signature sig, Body body) {
    if (info.qualname.empty()) info.qualname = info.name;
    auto impl = std::make_unique<Impl>();
    impl->name = info.name;
    for (const Param& p : sig.params()) {
        // Interned so that bind can usually match keywords by pointer alone.
        PyObject* s = PyUnicode_InternFromString(p.name().c_str());
        if (!s) throw py::error_already_set();
        impl->names.push_back(py::reinterpret_steal<py::object>(s));
    }
    impl->sig = std::move(sig);
    impl->body = std::move(body);

    PyTypeObject* tp = function_type();
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    // PyObject_GC_New does not zero these fields. They are nulled before obj takes ownership, so
    // that if a later step throws, fn_dealloc finds only null or valid pointers.
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->name = f->qualname = f->module = f->doc = f->globals = nullptr;
    // Ownership passes to the object only once its allocation has succeeded; until then the
    // unique_ptr frees it.
    f->impl = impl.release();
    py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->name = py::str(info.name).release().ptr();
    f->qualname = py::str(info.qualname).release().ptr();
    py::object mod = py::reinterpret_borrow<py::object>(module);
    f->globals = py::object(mod.attr("__dict__")).release().ptr();
    f->module = py::object(mod.attr("__name__")).release().ptr();
    f->doc = info.has_doc && !info.doc.empty() ? py::str(info.doc).release().ptr() : Py_NewRef(Py_None);
    // Tracking comes last, when all fields are set, so the collector never traverses a partly
    // built function.
    PyObject_GC_Track(obj.ptr());
    return obj;
}

// Each extension module creates its own copy of the type, so comparing type pointers would miss
// functions made by another module. The call slot and the type name are compared instead.
bool is_kit_function(py::handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    return t->tp_call == PyVectorcall_Call && t->tp_name && std::string_view(t->tp_name) == "velmor.function";
}

}  // namespace pykit
