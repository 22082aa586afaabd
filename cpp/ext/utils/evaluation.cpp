// Code evaluation: texts run as expressions or statements, and functions to and from a
// one-line source text.
#include "common.hpp"

namespace velmor::ext::utils {

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Tries the command as an expression and falls back to statements when it does not parse as one.
// The same dict serves as globals and locals, so functions the text defines can find the names it
// binds. For example, "1 + 2" compiles and gives 3, while "x = 3" fails to compile, goes to exec,
// leaves x in env and gives None.
py::object eval_text(Args& a) {
    py::object command = a["command"];
    py::object env = a["env"].is_none() ? py::dict() : a["env"];
    // Compile first: only a text that is not an expression runs as statements, and it runs once.
    py::object code;
    try {
        // The builtin compile rejects leading blanks with an IndentationError, which is a kind of
        // SyntaxError. Without this strip, "  1 + 2" would be taken for statements.
        py::object source = command.attr("lstrip")(" \t");
        code = builtin("compile")(source, "<string>", "eval", py::arg("dont_inherit") = true);
    } catch (py::error_already_set& e) {
        // Only a syntax error leads to the statement run; other compile failures go on to the
        // caller.
        if (!e.matches(PyExc_SyntaxError)) throw;
        builtin("exec")(command, env, env);
        return py::none();
    }
    // This stays outside the try block, so a SyntaxError raised while the expression runs cannot
    // trigger a second run as statements.
    return builtin("eval")(code, env, env);
}

py::object source_to_function(Args& a) {
    py::object source = a["the_source"];
    if (source.equal(py::str("(null)"))) {
        pykit::warn("'the.source' is NULL, use identity mapping", PyExc_UserWarning);
        source = py::str("def _tmp(x):\n    return x");
    } else {
        source = py::str("\n").attr("join")(source.attr("split")(a["newline"]));
    }
    // exec adds a __builtins__ entry to this dict. It is not callable, so the loop below passes
    // over it.
    py::dict ns;
    builtin("exec")(source, ns, ns);
    py::object last;
    // A dict iterates in insertion order, so a helper defined before the main function is passed
    // over. A name that is bound again keeps its first position.
    for (auto item : ns) {
        if (PyCallable_Check(item.second.ptr())) last = py::reinterpret_borrow<py::object>(item.second);
    }
    if (!last) pykit::raise(PyExc_ValueError, "No function defined in source.");
    return last;
}

}  // namespace

void register_evaluation(pykit::Module& mod) {
    mod.def("keld_eval", {arg("command").str(), arg("env").dict().none_ok() = py::none()}, eval_text,
          "keld_eval(command, env=None)\n\n"
          "The value of `command` evaluated as an expression in the namespace `env` (a new one when\n"
          "None); a text that does not compile as an expression runs once as statements and gives\n"
          "None. Names the code binds stay in `env`.");
    mod.def("keld_source2function", {arg("the_source").str(), arg("newline").str() = "<<NEWLINE>>"}, source_to_function,
          "keld_source2function(the_source, newline='<<NEWLINE>>')\n\n"
          "Run a one-line source text (`newline` marks the line breaks) and return the last callable\n"
          "it defines.");
    mod.def("keld_function2source", {arg("the_function"), arg("newline").str() = "<<NEWLINE>>"},
          [](Args& a) -> py::object {
              // splitlines drops the line ends, so the joined text has no trailing marker. The
              // marker must not occur in the source itself, or source_to_function would break the
              // line there.
              py::object lines = a.g("inspect").attr("getsource")(a["the_function"]).attr("splitlines")();
              return a["newline"].attr("join")(lines);
          },
          "keld_function2source(the_function, newline='<<NEWLINE>>')\n\n"
          "The source lines of a function joined by `newline`.");
}

}  // namespace velmor::ext::utils
