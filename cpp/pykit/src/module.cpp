/*
 * Builds Python modules and classes out of C++ function bodies. A definition is set on the module
 * at once or, when a binding order has been given, held back until Module::finish sets them in
 * that order. Class members gather in a namespace dictionary, and the class itself exists only
 * once ClassBuilder::finish has called type(). Methods and module functions alike are made by
 * Module::function.
 */
#include "pykit/module.hpp"

#include <stdexcept>

namespace pykit {

py::object Module::def(const std::string& name, Signature sig, Body body, const char* doc) {
    py::object f = function(name, std::move(sig), std::move(body), doc);
    // Without an order, a second definition of a name replaces the first. With one, the name is
    // not on the module until finish(), so code that needs the function earlier must use the
    // returned object.
    if (!order_) {
        m_.attr(name.c_str()) = f;
    } else if (!pending_.emplace(name, f).second) {
        throw std::logic_error(this->name() + ": " + name + " defined twice");
    }
    return f;
}

// Call this before the definitions it lists: an earlier one is already on the module and not in
// pending_, so finish() would throw for it.
void Module::bind_in_order(std::vector<std::string> names) { order_ = std::move(names); }

void Module::finish() {
    if (!order_) return;
    for (const std::string& name : *order_) {
        auto it = pending_.find(name);
        if (it == pending_.end()) throw std::logic_error(this->name() + ": no definition of " + name);
        m_.attr(name.c_str()) = it->second;
        // Erasing what is bound leaves only unlisted names for the check below. It also makes a
        // name listed twice throw at its second turn.
        pending_.erase(it);
    }
    if (!pending_.empty()) {
        throw std::logic_error(this->name() + ": " + pending_.begin()->first + " is not in the binding order");
    }
    // From here def() binds directly again, and another finish() does nothing.
    order_.reset();
}

py::object Module::function(const std::string& name, Signature sig, Body body, const char* doc,
                            const std::string& qualname) {
    FunctionInfo info;
    info.name = name;
    info.qualname = qualname.empty() ? name : qualname;
    // Keeps a null doc distinct from an empty one, since both store "" as the text.
    info.has_doc = doc != nullptr;
    info.doc = doc ? doc : "";
    return make_function(m_, std::move(info), std::move(sig), std::move(body));
}

py::object Module::g(const char* name) const {
    PyObject* d = PyModule_GetDict(m_.ptr());
    PyObject* v = d ? PyDict_GetItemString(d, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dictionary lookup gives a borrowed reference, so the result takes its own. Only the
    // module's dictionary is searched, not builtins.
    return py::reinterpret_borrow<py::object>(v);
}

ClassBuilder::ClassBuilder(Module& module, std::string name, py::tuple bases, std::optional<std::string> doc)
    : module_(module), name_(std::move(name)), bases_(std::move(bases)) {
    // Set by hand, because type() would otherwise take the module name from whichever Python frame
    // is running.
    ns_["__module__"] = module_.mod().attr("__name__");
    ns_["__qualname__"] = py::str(name_);
    if (doc) ns_["__doc__"] = py::str(*doc);
}

ClassBuilder& ClassBuilder::def(const std::string& name, Signature sig, Body body, const char* doc) {
    // The last argument is the qualified name: "size" in class "Box" becomes "Box.size", while the
    // function's plain name stays "size".
    ns_[py::str(name)] = module_.function(name, std::move(sig), std::move(body), doc, name_ + "." + name);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const std::string& name, Signature sig, Body body, const char* doc) {
    py::object f = module_.function(name, std::move(sig), std::move(body), doc, name_ + "." + name);
    ns_[py::str(name)] = py::module_::import("builtins").attr("staticmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const std::string& name, Signature sig, Body body, const char* doc) {
    py::object f = module_.function(name, std::move(sig), std::move(body), doc, name_ + "." + name);
    ns_[py::str(name)] = py::module_::import("builtins").attr("classmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, const char* doc) {
    py::object f = module_.function(name, Signature{arg("self")}, std::move(getter), doc, name_ + "." + name);
    // Only a getter is passed, so assigning to the attribute raises AttributeError.
    ns_[py::str(name)] = py::module_::import("builtins").attr("property")(f);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish(bool bind) {
    // type() copies the namespace, so members added to the builder afterwards don't reach this
    // class.
    py::object cls = py::module_::import("builtins").attr("type")(py::str(name_), bases_, ns_);
    if (bind) module_.mod().attr(name_.c_str()) = cls;
    return cls;
}

py::object make_exception(Module& module, const char* name, py::handle base, const char* doc) {
    // The name must be dotted: Python splits it at the last dot, so "pkg.mod.Error" gives module
    // "pkg.mod" and class "Error".
    std::string full = module.name() + "." + name;
    PyObject* bases = base ? base.ptr() : PyExc_Exception;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases, nullptr);
    if (!cls) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(cls);
    module.mod().attr(name) = out;
    return out;
}

}  // namespace pykit
