// Texts: trimming and name fixing, loose family names, comparisons, and small text builders.
// Patterns run through the module's `re`, so they behave exactly as the interpreter's.
#include "common.hpp"

namespace velmor::ext::utils {

namespace {

py::object re_sub(const Args& a, const char* pattern, const char* repl, py::handle s) {
    return a.g("re").attr("sub")(pattern, repl, s);
}

bool is_list_or_tuple(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

py::object equals(py::handle x, py::handle y) {
    // Returns whatever the operands' own comparison yields, which need not be a bool; callers that
    // branch on it apply pykit::truth. A null result means the comparison raised.
    PyObject* r = PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// s cut to the length of t, compared with t (both lower-cased when `fold`).
py::object prefix_test(py::handle s, py::handle t, bool fold) {
    const Py_ssize_t n = PyObject_Length(t.ptr());
    if (n < 0) throw py::error_already_set();
    // A slice past the end is no error: s = 'ab' against t = 'abc' compares 'ab' with 'abc' and
    // fails. An empty t cuts s to an empty text and so matches any string.
    py::object cut = py::reinterpret_borrow<py::object>(s)[py::slice(py::none(), py::int_(n), py::none())];
    if (!fold) return equals(cut, t);
    // The cut is made before lower-casing, so it follows the original length of t; for a few
    // characters lower() changes the length.
    py::object left = cut.attr("lower")();
    return equals(left, t.attr("lower")());
}

py::object prefix_compare(Args& a, bool fold) {
    py::object s = a["s"], ss = a["ss"];
    // The refusal goes by type, not length: two lists are rejected even when each holds one item.
    if (is_list_or_tuple(s) && is_list_or_tuple(ss)) {
        pykit::raise(PyExc_ValueError, "length(s) > 1 && length(ss) > 1: not allowed.");
    }
    // Items after the first are ignored, and an empty list or tuple raises IndexError here.
    if (is_list_or_tuple(s)) s = s[py::int_(0)];
    if (is_list_or_tuple(ss)) {
        py::list out;
        for (py::handle t : ss) out.append(prefix_test(s, t, fold));
        return out;
    }
    return prefix_test(s, ss, fold);
}

}  // namespace

void register_strings(pykit::Module& mod) {
    mod.def("keld_trim", {arg("string")}, [](Args& a) -> py::object {
        py::handle s = a["string"];
        // The leading run goes first, then the trailing one. Line breaks are not in the set, and $
        // also matches just before a final newline, so a text ending in a blank and a newline
        // loses the blank and keeps the newline.
        if (PyUnicode_Check(s.ptr())) return re_sub(a, "[ \\t]+$", "", re_sub(a, "^[ \\t]+", "", s));
        // Each item goes back through the module's own keld_trim, which is what handles nesting.
        // An item that is neither a string nor iterable raises TypeError.
        py::object trim = a.g("keld_trim");
        py::list out;
        for (py::handle item : s) out.append(trim(item));
        return out;
    }, "keld_trim(string)\n\nRemove leading and trailing blanks and tabs from a string, or from every\n"
       "string of a (nested) sequence, which comes back as (nested) lists.");

    mod.def("keld_namefix", {arg("string").str()}, [](Args& a) -> py::object {
        py::object s = a.g("keld_trim")(a["string"]);
        // Repeats until a pass changes nothing. The replacement contains no '$', so 'a$b' becomes
        // 'a|S|b' in the first pass and the second pass confirms it and returns.
        for (;;) {
            py::object next = re_sub(a, "[$]", "|S|", s);
            if (pykit::truth(equals(next, s))) return s;
            s = next;
        }
    }, "keld_namefix(string)\n\nThe trimmed name with every '$' replaced by '|S|'.");

    mod.def("keld_nameunfix", {arg("string").str()}, [](Args& a) -> py::object { return a["string"]; },
          "keld_nameunfix(string)\n\nReturn `string` itself, unchanged.");

    mod.def("keld_strcmp", {arg("s").str(), arg("ss").str()},
          [](Args& a) -> py::object { return equals(a["s"], a["ss"]); },
          "keld_strcmp(s, ss)\n\nTrue when the two strings are equal.");

    mod.def("keld_strncmp", {arg("s"), arg("ss")}, [](Args& a) -> py::object { return prefix_compare(a, false); },
          "keld_strncmp(s, ss)\n\nWhether `s` cut to the length of `ss` equals `ss`; with a list or tuple\n"
          "`ss`, one outcome per item. A list or tuple `s` stands for its first item.");

    mod.def("keld_strcasecmp", {arg("s").str(), arg("ss").str()}, [](Args& a) -> py::object {
        // lower() is not full case folding, so the German sharp s and 'SS' stay different.
        return equals(a["s"].attr("lower")(), a["ss"].attr("lower")());
    }, "keld_strcasecmp(s, ss)\n\nTrue when the lower-cased strings are equal.");

    mod.def("keld_strncasecmp", {arg("s"), arg("ss")}, [](Args& a) -> py::object { return prefix_compare(a, true); },
          "keld_strncasecmp(s, ss)\n\nAs keld_strncmp, comparing lower-cased texts.");

    mod.def("keld_paste", {arg("strings"), arg("sep").str() = " "}, [](Args& a) -> py::object {
        py::list texts;
        // Items need not be strings, since str() is applied to each. A plain string is itself
        // iterated, so 'abc' gives 'a b c'.
        for (py::handle item : a["strings"]) texts.append(py::str(item));
        return a["sep"].attr("join")(texts);
    }, "keld_paste(strings, sep=' ')\n\nThe text forms of the items joined by `sep`.");

    mod.def("keld_trim_family", {arg("family").str()}, [](Args& a) -> py::object {
        // The colon itself stays, as a mark that something followed. 'Student.T: x' is first cut
        // to 'Student.T:' and ends as 'studentt:'.
        py::object s = re_sub(a, ":.*$", ":", a["family"]);
        s = re_sub(a, "[_ \\t.]+", "", s);
        return s.attr("lower")();
    }, "keld_trim_family(family)\n\nThe loose form of a family name: the text after the first ':' dropped,\n"
       "underscores, blanks, tabs and dots removed, lower case.");

    mod.def("keld_tictac", {arg("num").integer(), arg("elms").str() = "|/-\\|/-\\"}, [](Args& a) -> py::object {
        py::object elms = a["elms"];
        const Py_ssize_t n = PyObject_Length(elms.ptr());
        // Checked first because the remainder below would otherwise divide by zero.
        if (n == 0) pykit::raise(PyExc_ValueError, "elms must be a non-empty string");
        // Python's remainder takes the sign of the divisor, so negative steps work too. With the
        // default eight characters, step 9 gives index 1 and step -1 gives index 7, the last one.
        PyObject* pos = PyNumber_Remainder(a["num"].ptr(), py::int_(n).ptr());
        if (!pos) throw py::error_already_set();
        return elms[py::reinterpret_steal<py::object>(pos)];
    }, "keld_tictac(num, elms='|/-\\\\|/-\\\\')\n\nThe spinner character for step `num`.");

    mod.def("keld_2list", {arg("x") = py::none()}, [](Args& a) -> py::object {
        py::handle x = a["x"];
        if (x.is_none()) return py::none();
        py::list items;
        if (PyUnicode_Check(x.ptr())) {
            py::object s = x.attr("strip")();
            // Takes off an outer c(...) only when it spans the whole text, in either case and with
            // blanks allowed before the bracket. 'c(1, 2 3)' becomes '1, 2 3', splits into three
            // items and returns as 'c(1,2,3)'.
            s = re_sub(a, "^[cC]\\s*\\((.*)\\)$", "\\1", s);
            // Splitting an empty text would give one empty item, so it is skipped and the result
            // is 'c()'. The inner strip keeps blanks next to the brackets from producing empty
            // items at the ends.
            if (PyObject_Length(s.ptr()) > 0) items = a.g("re").attr("split")("[,\\s]+", s.attr("strip")());
        } else if (is_list_or_tuple(x) || is_instance(x, a.g("np").attr("ndarray"))) {
            // Only exact strings are taken as they are. Instances of string subclasses, such as
            // numpy's, are converted with str() like other values.
            for (py::handle item : x) items.append(PyUnicode_CheckExact(item.ptr()) ? py::reinterpret_borrow<py::object>(item) : py::str(item));
        } else {
            // Any other value becomes the single item, so 3 gives 'c(3)'.
            items.append(py::str(x));
        }
        return join_text({text("c("), py::str(",").attr("join")(items), text(")")});
    }, "keld_2list(x=None)\n\nThe vector literal 'c(...)' of a value: a text is split at commas and\n"
       "whitespace (an outer c(...) is taken off first), a list, tuple or array gives one item per\n"
       "element; None gives None.");

    mod.def("keld_one_of", {arg("family").str(), arg("candidates")}, [](Args& a) -> py::object {
        if (!pykit::truth(a["candidates"])) return py::bool_(false);
        py::object trim = a.g("keld_trim_family");
        py::object f = trim(a["family"]);
        py::list forms;
        // All candidates are trimmed before the first comparison, so an unsuitable one raises an
        // error even when an earlier candidate would have matched. Both sides use the same
        // trimming, so 'Student.T' equals 'student_t'.
        for (py::handle c : a["candidates"]) forms.append(trim(c));
        for (py::handle c : forms) {
            if (pykit::truth(equals(f, c))) return py::bool_(true);
        }
        return py::bool_(false);
    }, "keld_one_of(family, candidates)\n\nWhether `family` equals one of `candidates` in the loose form of\n"
       "keld_trim_family.");

    mod.def("keld_formula2character", {arg("formula")}, [](Args& a) -> py::object {
        py::handle f = a["formula"];
        py::object s = PyUnicode_CheckExact(f.ptr()) ? py::reinterpret_borrow<py::object>(f) : py::str(f);
        // The pattern is anchored at the end and takes off one pair only: 'y ~ f()' gives 'y ~ f',
        // and 'f()()' gives 'f()'.
        return re_sub(a, "\\(\\)$", "", s);
    }, "keld_formula2character(formula)\n\nThe text of a formula with a trailing '()' removed.");

    mod.def("keld_anyMultibyteUTF8Characters", {arg("string").str()}, [](Args& a) -> py::object {
        PyObject* s = a["string"].ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
            // Tested before the general bound, since surrogates also lie above 0x80 and would
            // otherwise be reported as true.
            if (c >= 0xD800 && c <= 0xDFFF) {
                // A lone surrogate cannot be encoded; let the codec say so.
                py::str one(py::reinterpret_steal<py::object>(PyUnicode_Substring(s, i, i + 1)));
                // The encode call raises UnicodeEncodeError, so a lone surrogate does not reach
                // the test below.
                one.attr("encode")("utf-8");
            }
            // Code points below 0x80 take one byte in UTF-8 and all others more, so the first one
            // at or above the bound settles the answer. Later characters are not looked at, so a
            // surrogate after it raises no error.
            if (c >= 0x80) return py::bool_(true);
        }
        return py::bool_(false);
    }, "keld_anyMultibyteUTF8Characters(string)\n\nWhether a character needs more than one byte in UTF-8.");
}

}  // namespace velmor::ext::utils
