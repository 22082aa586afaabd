// Text rendering: one line per observation, "2.0+" right censored, "3.0-" left censored,
// "[2.0,5.0]" interval censored, "[1.0,6.0] 3.0" a failure inside an interval.
#include "surv.hpp"

#include "velmor/core/surv/events.hpp"

#include <array>
#include <vector>

namespace velmor::ext::surv {

namespace {

using pykit::arg;
namespace core = velmor::surv;

// Reads the record's columns by key and finds the positions of each event code.
struct Columns {
    py::object np;
    py::ssize_t n = 0;
    // `positions[code]` lists the observations having that code. `text` and `place` both walk this
    // list in the same order, which is what pairs the k-th text with its line.
    std::array<std::vector<std::size_t>, 5> positions;

    // The event column is read first because its length `n` is the reference that `column` checks
    // the others against.
    Columns(pykit::Args& a, py::handle x) : np(a.g("np")) {
        pykit::F64Array codes(np.attr("asarray")(x[py::str("event")]));
        require_vector("event", codes);
        n = codes.shape(0);
        // Declared after `codes`, so it is destroyed first: the interpreter lock is held again by
        // the time the array reference is dropped.
        pykit::ReleasedGil nogil;
        positions = core::positions_by_code(pykit::view(codes));
    }

    py::array column(py::handle x, const char* key) const {
        // No conversion to float here, so the stored type shows in the output: an integer column
        // prints "2" where a float column prints "2.0".
        py::array values = np.attr("asarray")(x[py::str(key)]);
        require_length(key, values, n, "event");
        return values;
    }

    // The array library's text of the values at the positions of one code.
    py::object text(const py::array& values, int code) const {
        const auto& pos = positions[static_cast<std::size_t>(code)];
        // The index has an integer type even when it is empty; numpy would refuse an empty float
        // array as an index. A code without observations thus gives an empty text array and passes
        // through the steps below.
        py::array_t<py::ssize_t> index(static_cast<py::ssize_t>(pos.size()));
        std::copy(pos.begin(), pos.end(), index.mutable_data());
        return values[index].attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    }

    // `numpy.char.add` joins element by element and broadcasts a single string, so "+" or "[" is
    // attached to each value.
    py::object add(py::object left, py::object right) const { return np.attr("char").attr("add")(left, right); }

    void place(py::list& lines, int code, py::object texts) const {
        py::list items = texts.attr("tolist")();
        const auto& pos = positions[static_cast<std::size_t>(code)];
        for (std::size_t k = 0; k < pos.size(); ++k) lines[pos[k]] = items[k];
    }
};

// Starts with blank lines and overwrites them code by code, so the result keeps the order of the
// observations.
py::object lines_single_event(pykit::Args& a) {
    py::handle x = a["x"];
    Columns c(a, x);
    py::array lower = c.column(x, "lower"), upper = c.column(x, "upper"), time = c.column(x, "time");
    py::list lines(c.n);
    // A list made with a size starts with unset slots, so each one needs a value. Observations
    // whose code is none of the five keep the blank.
    for (py::ssize_t i = 0; i < c.n; ++i) lines[i] = py::str("");

    // Builds from the inside out: "[" with lower 2.0, then ",", then upper 5.0, then "]" gives
    // "[2.0,5.0]".
    auto interval = [&](int code) {
        return c.add(c.add(c.add(c.add(py::str("["), c.text(lower, code)), py::str(",")), c.text(upper, code)),
                     py::str("]"));
    };
    c.place(lines, core::kInIntervalFailure,
            c.add(c.add(interval(core::kInIntervalFailure), py::str(" ")), c.text(time, core::kInIntervalFailure)));
    c.place(lines, core::kIntervalCensored, interval(core::kIntervalCensored));
    // The known bound is what gets printed: `lower` for right censoring, `upper` for left
    // censoring, the same columns that the plot uses.
    c.place(lines, core::kRightCensored, c.add(c.text(lower, core::kRightCensored), py::str("+")));
    c.place(lines, core::kLeftCensored, c.add(c.text(upper, core::kLeftCensored), py::str("-")));
    c.place(lines, core::kFailure, c.text(time, core::kFailure));
    return lines;
}

py::object lines_per_subject(pykit::Args& a) {
    py::handle x = a["x"];
    Columns c(a, x);
    py::array time = c.column(x, "time");
    py::list lines(c.n);
    // Codes other than 0 and 1 are not placed below, so they stay None.
    for (py::ssize_t i = 0; i < c.n; ++i) lines[i] = py::none();
    c.place(lines, core::kFailure, c.text(time, core::kFailure));
    c.place(lines, core::kRightCensored, c.add(c.text(time, core::kRightCensored), py::str("+")));
    return lines;
}

py::object print_keld_surv(pykit::Args& a) {
    py::handle x = a["x"];
    if (!pykit::truth(a.g("is_keld_surv")(x))) pykit::raise(PyExc_TypeError, "x is not an keld.surv object");
    const bool per_subject = !x.attr("get")("subject").is_none();
    py::object lines = a.g(per_subject ? "_as_character_keld_surv_2" : "_as_character_keld_surv_1")(x);
    // Lines can be None for an event history, hence the conversion to text before printing.
    for (py::handle line : lines) pykit::print_line(pykit::str(line));
    return py::none();
}

}  // namespace

void register_text(pykit::Module& mod) {
    mod.def("print_keld_surv", {arg("x").dict()}, print_keld_surv,
            "print_keld_surv(x)\n\n"
            "Print a survival response, one line per observation: a failure as its time, right\n"
            "censoring as \"2.0+\", left censoring as \"3.0-\", an interval as \"[2.0,5.0]\" and a\n"
            "failure inside an interval as \"[1.0,6.0] 3.0\". Event histories print failures and\n"
            "right-censored times, and None for the other codes.");
    mod.def("_as_character_keld_surv_1", {arg("x").dict()}, lines_single_event,
            "The lines of a single-event survival response.");
    mod.def("_as_character_keld_surv_2", {arg("x").dict()}, lines_per_subject,
            "The lines of a per-subject survival response.");
}

}  // namespace velmor::ext::surv
