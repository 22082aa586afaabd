// Modules, classes and exception classes built from kit functions.
#pragma once

#include "pykit/errors.hpp"
#include "pykit/function.hpp"
#include "pykit/gil.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pykit {

// A thin handle on an extension module: functions defined through it see the module's
// namespace as their globals, so every name they look up is resolved at call time. The load that
// holds it counts as a kit call (see gil.hpp).
class Module {
public:
    explicit Module(py::module_ m) : m_(std::move(m)) { register_core_errors(); }

    // Creates a function and binds it in the module under `name` (or, after bind_in_order,
    // keeps it until finish()).
    py::object def(const std::string& name, Signature sig, Body body, const char* doc = nullptr);

    // For a module whose functions must appear in a fixed order while the register_<concept>
    // files define them by concept: def() keeps each function, finish() binds them in `names`
    // order and fails (std::logic_error, so the import fails) when a declared name was not
    // defined or a defined one was not declared.
    void bind_in_order(std::vector<std::string> names);
    void finish();
    // Creates a function of this module without binding it (table entries, closures, methods).
    py::object function(const std::string& name, Signature sig, Body body, const char* doc = nullptr,
                        const std::string& qualname = {});

    // Binds a plain value.
    void set(const char* name, py::handle value) { m_.attr(name) = value; }
    // Looks a module-level name up now (raises NameError when it is not bound).
    py::object g(const char* name) const;

    py::module_& mod() { return m_; }
    const py::module_& mod() const { return m_; }
    std::string name() const { return m_.attr("__name__").cast<std::string>(); }

private:
    detail::KitCall loading_;
    py::module_ m_;
    std::optional<std::vector<std::string>> order_;
    std::map<std::string, py::object> pending_;
};

// Builds a class the way a class statement does: a namespace of kit functions and values,
// then type(name, bases, namespace) with __module__ and __qualname__ set.
class ClassBuilder {
public:
    ClassBuilder(Module& module, std::string name, py::tuple bases = py::tuple(),
                 std::optional<std::string> doc = std::nullopt);

    // A method: `self` must be the first declared parameter.
    ClassBuilder& def(const std::string& name, Signature sig, Body body, const char* doc = nullptr);
    ClassBuilder& staticmethod(const std::string& name, Signature sig, Body body, const char* doc = nullptr);
    ClassBuilder& classmethod(const std::string& name, Signature sig, Body body, const char* doc = nullptr);
    // A read-only property; the getter takes `self` only.
    ClassBuilder& property(const std::string& name, Body getter, const char* doc = nullptr);
    // A class attribute (also __annotations__, __slots__ and the like).
    ClassBuilder& attr(const std::string& name, py::object value);

    // Creates the class; binds it in the module unless `bind` is false.
    py::object finish(bool bind = true);

private:
    Module& module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// An exception class `module.name` with the given base and docstring (none when null).
py::object make_exception(Module& module, const char* name, py::handle base, const char* doc = nullptr);

}  // namespace pykit
