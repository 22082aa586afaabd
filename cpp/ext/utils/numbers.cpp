// Numbers: digit counts, zero-padded labels and divisibility tests.
#include "common.hpp"

namespace velmor::ext::utils {

namespace {

// Takes the remainder by the absolute value of `by` and lets the sign pick the question. For n = 7
// the remainder by 2 is 1: by = 2 tests for zero and gives false, by = -2 tests for non-zero and
// gives true, which is how keld_odd works.
py::object divisible(Args& a) {
    py::object np = a.g("np");
    py::handle n = a["n"];
    py::object by = a["by"];
    // Recorded before atleast_1d turns a scalar into an array, because it decides at the end
    // whether the result is unwrapped to a plain bool.
    const bool scalar = pykit::truth(np.attr("isscalar")(n));
    const long long sign = saturating(by) > 0 ? 1 : (saturating(by) < 0 ? -1 : 0);
    // Zero is answered before the remainder, which has no meaningful value for a zero divisor. The
    // array answer keeps the shape of n.
    if (sign == 0) {
        if (scalar) return py::bool_(true);
        py::object shape = np.attr("atleast_1d")(n).attr("shape");
        return np.attr("ones")(shape, py::arg("dtype") = py::module_::import("builtins").attr("bool"));
    }
    py::object arr = np.attr("atleast_1d")(n);
    // The divisor comes from the Python integer itself, not from the converted value used for the
    // sign. With a positive divisor numpy's remainder is never negative, so n = -3 and by = 2 give
    // 1 and count as odd.
    py::object r = np.attr("remainder")(arr, py::reinterpret_steal<py::object>(PyNumber_Absolute(by.ptr())));
    py::object res = np.attr(sign > 0 ? "equal" : "not_equal")(r, 0);
    if (scalar) return py::bool_(pykit::truth(res[py::int_(0)]));
    return res;
}

}  // namespace

void register_numbers(pykit::Module& mod) {
    mod.def("keld_numlen", {arg("x")}, [](Args& a) -> py::object {
        py::object np = a.g("np");
        py::object arr = np.attr("atleast_1d")(a["x"]);
        // np.max raises on an empty array, so an empty input is answered first.
        if (py::int_(arr.attr("size")).cast<long long>() == 0) return py::int_(1);
        py::object m = pykit::to_int(np.attr("max")(np.attr("abs")(arr)));
        // A largest value below 1, such as 0.4, has integer part 0, for which log10 is undefined.
        // Otherwise -123.9 becomes 123, log10 is about 2.09, the floor is 2 and the result 3.
        if (m.equal(py::int_(0))) return py::int_(1);
        py::object math = a.g("math");
        return math.attr("floor")(math.attr("log10")(m)) + py::int_(1);
    }, "keld_numlen(x)\n\nThe number of decimal digits of the integer part of the largest absolute\n"
       "value (at least 1).");

    mod.def("keld_num", {arg("x"), arg("width").integer().none_ok() = py::none(), arg("digits").integer().none_ok() = py::none()},
          [](Args& a) -> py::object {
              py::object np = a.g("np");
              py::object arr = np.attr("atleast_1d")(a["x"]).attr("astype")(py::module_::import("builtins").attr("float"));
              const long long size = py::int_(arr.attr("size")).cast<long long>();
              py::object width = a["width"];
              if (!width.is_none()) a.integer("width");  // beyond the index range: OverflowError
              // A list holding one number counts as one number here and gets width 10. For [1, 22,
              // 333] the width is 3 and the digits rise to 4, giving 001, 022 and 333.
              if (width.is_none()) width = size > 1 ? py::object(a.g("keld_numlen")(arr)) : py::object(py::int_(10));
              py::object digits = a["digits"];
              if (digits.is_none()) {
                  digits = width;
                  if (saturating(width) < 4) digits = py::int_(4);
              }
              py::str spec = join_text({text("."), py::str(digits), text("g")});
              py::list out;
              for (py::handle v : arr) {
                  py::object s = py::module_::import("builtins").attr("format")(pykit::to_float(v), spec);
                  // Padding only lengthens: a text already as long as `width` or longer is kept
                  // whole, never cut.
                  if (py::int_(PyObject_Length(s.ptr())) < width) {
                      try {
                          s = s.attr("rjust")(width, "0");
                      } catch (py::error_already_set& e) {
                          // A huge width can exhaust memory in rjust; that one error is raised
                          // again with the width in its message, and others pass through
                          // unchanged.
                          if (!e.matches(PyExc_MemoryError)) throw;
                          pykit::raise_no_memory("a text of width " + pykit::str(width));
                      }
                  }
                  out.append(s);
              }
              if (size > 1) return out;
              return out[py::int_(0)];
          },
          "keld_num(x, width=None, digits=None)\n\nEach number in the '.{digits}g' format, filled on the left\n"
          "with zeros up to `width` (default: the digit count of keld_numlen for a sequence, 10 for\n"
          "one number; `digits` defaults to max(4, width)). One number gives one text.");

    mod.def("keld_even", {arg("n")}, [](Args& a) -> py::object { return a.g("keld_divisible")(a["n"], py::arg("by") = 2); },
          "keld_even(n)\n\nkeld_divisible(n, by=2).");
    mod.def("keld_odd", {arg("n")}, [](Args& a) -> py::object { return a.g("keld_divisible")(a["n"], py::arg("by") = -2); },
          "keld_odd(n)\n\nkeld_divisible(n, by=-2).");
    mod.def("keld_divisible", {arg("n"), arg("by").integer() = 2}, divisible,
          "keld_divisible(n, by=2)\n\nWhether n is divisible by `by` (a negative `by`: whether it is not\n"
          "divisible by |by|; 0: always). A bool for a scalar, else a boolean array.");
}

}  // namespace velmor::ext::utils
