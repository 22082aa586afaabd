// Python-callable functions with interpreter-style signatures.
//
// Every public function of the package is created through this header: the parameters are
// declared once (name, kind, default, positional-or-keyword or keyword-only), the kit binds
// a call to them with the interpreter's own error messages, converts and checks the declared
// kinds, and hands the body an `Args` view. The resulting object carries __name__,
// __qualname__, __module__, __doc__, __defaults__, __kwdefaults__, __annotations__ and
// __signature__, binds as a method when stored on a class, and pickles by qualified name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pykit {

namespace py = pybind11;

// What a parameter accepts. Exact container kinds (Dict, List, Set, Str, Tuple) refuse
// subclasses with a note saying so; Int converts any number (truncating toward zero); Float
// converts as the interpreter's float conversion does and fails with its own TypeError
// ("must be real number, not str"); Flag takes the truth value (None is false).
enum class Kind { Any, Dict, List, Set, Str, Tuple, Int, Float, Flag };

enum class ParamMode { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

class Param {
public:
    explicit Param(std::string name, ParamMode mode = ParamMode::PositionalOrKeyword)
        : name_(std::move(name)), mode_(mode) {}

    // Declared kinds.
    Param& dict() { return kind(Kind::Dict); }
    Param& list() { return kind(Kind::List); }
    Param& set() { return kind(Kind::Set); }
    Param& str() { return kind(Kind::Str); }
    Param& tuple() { return kind(Kind::Tuple); }
    Param& integer() { return kind(Kind::Int); }
    Param& real() { return kind(Kind::Float); }
    Param& flag() { return kind(Kind::Flag); }
    Param& kind(Kind k) {
        kind_ = k;
        return *this;
    }
    // None passes the kind check (for Dict, List, Set, Str, Tuple, Int and Float).
    Param& none_ok(bool yes = true) {
        none_ok_ = yes;
        return *this;
    }
    // The annotation shown by introspection; by default derived from the kind.
    Param& annotate(py::object annotation) {
        annotation_ = std::move(annotation);
        return *this;
    }
    // The default value: one object, made once and shared by every call, as in the interpreter.
    template <typename T>
    Param& operator=(T&& value) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
            default_ = py::reinterpret_borrow<py::object>(value);
        } else {
            default_ = py::cast(std::forward<T>(value));
        }
        return *this;
    }
    Param& defaults_to(py::object value) {
        default_ = std::move(value);
        return *this;
    }

    const std::string& name() const { return name_; }
    Kind kind() const { return kind_; }
    ParamMode mode() const { return mode_; }
    bool accepts_none() const { return none_ok_; }
    const std::optional<py::object>& default_value() const { return default_; }
    py::object annotation() const;

private:
    std::string name_;
    ParamMode mode_;
    Kind kind_ = Kind::Any;
    bool none_ok_ = false;
    std::optional<py::object> default_;
    std::optional<py::object> annotation_;
};

// A positional-or-keyword parameter.
inline Param arg(std::string name) { return Param(std::move(name)); }
// A keyword-only parameter.
inline Param kwarg(std::string name) { return Param(std::move(name), ParamMode::KeywordOnly); }
// *args and **kwargs.
inline Param varargs(std::string name = "args") { return Param(std::move(name), ParamMode::VarPositional); }
inline Param varkw(std::string name = "kwargs") { return Param(std::move(name), ParamMode::VarKeyword); }

class Signature {
public:
    Signature() = default;
    Signature(std::initializer_list<Param> params);
    explicit Signature(std::vector<Param> params);

    Signature& returns(py::object annotation) {
        return_annotation_ = std::move(annotation);
        return *this;
    }

    const std::vector<Param>& params() const { return params_; }
    std::size_t positional_count() const { return n_positional_; }
    std::size_t required_positional() const { return n_required_positional_; }
    bool has_varargs() const { return varargs_index_ >= 0; }
    bool has_varkw() const { return varkw_index_ >= 0; }
    std::ptrdiff_t varargs_index() const { return varargs_index_; }
    std::ptrdiff_t varkw_index() const { return varkw_index_; }
    std::ptrdiff_t index_of(std::string_view name) const;
    const std::optional<py::object>& return_annotation() const { return return_annotation_; }

private:
    void validate();

    std::vector<Param> params_;
    std::size_t n_positional_ = 0;
    std::size_t n_required_positional_ = 0;
    std::ptrdiff_t varargs_index_ = -1;
    std::ptrdiff_t varkw_index_ = -1;
    std::optional<py::object> return_annotation_;
};

// The bound arguments of one call, in declaration order (*args as a tuple, **kwargs as a dict).
class Args {
public:
    Args(const Signature& sig, std::vector<py::object> values, py::handle globals)
        : sig_(sig), values_(std::move(values)), globals_(globals) {}

    const py::object& operator[](std::size_t i) const { return values_.at(i); }
    const py::object& operator[](std::string_view name) const;
    std::size_t size() const { return values_.size(); }

    // Flags are already Python booleans; this reads them as C++ bools.
    bool flag(std::string_view name) const;
    // Declared Int parameters as C++ integers (range-checked).
    long long integer(std::string_view name) const;
    bool is_none(std::string_view name) const { return (*this)[name].is_none(); }

    // A module-level name, looked up in the function's module (then the builtins) at call time.
    py::object g(const char* name) const;
    py::handle globals() const { return globals_; }

private:
    const Signature& sig_;
    std::vector<py::object> values_;
    py::handle globals_;
};

using Body = std::function<py::object(Args&)>;

struct FunctionInfo {
    std::string name;
    std::string qualname;   // defaults to name
    std::string doc;        // empty: no docstring (__doc__ is None)
    bool has_doc = true;
};

// Creates a function object whose module is `module` (its globals are the module's dict).
py::object make_function(py::handle module, FunctionInfo info, Signature sig, Body body);

// True when `obj` is a function made by this kit (in any module of the package).
bool is_kit_function(py::handle obj);

// The interpreter's interned text of `name` (a borrowed reference that lives as long as the
// process): the key by which the kit looks names and attributes up without building a new text
// each time. For the fixed identifiers of the code, never for a user's text.
PyObject* interned(const char* name);

// Binding errors with the interpreter's messages; exposed for code that binds by hand.
[[noreturn]] void raise_arg_type(std::string_view arg, std::string_view expected, py::handle value,
                                 bool subclass_note = false);

}  // namespace pykit
