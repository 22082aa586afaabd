// The builders: keld_surv, its single-event and per-subject builders and their converters.
#include "surv.hpp"

#include "velmor/core/surv/events.hpp"

#include <algorithm>
#include <cstring>

namespace velmor::ext::surv {

namespace {

using pykit::arg;
namespace core = velmor::surv;

// The inputs after the checks that both builders share.
struct Checked {
    // May share memory with the caller's array, because np.asarray copies only when it has to
    // convert. Treat it as read-only; the builders write into new arrays.
    pykit::F64Array time;
    py::ssize_t n = 0;
    // Codes as int64 in an array created by check_inputs. Its length can still differ from n when
    // the caller passed a vector, so each builder has to call require_length on it.
    pykit::I64Array event;
    py::object time2;        // None, or the float64 values
    py::object truncation;   // None, or the float64 values
    py::object cure;         // None, or the cure matrix
};

// `pred` runs without the GIL, so it must not touch Python objects, and the array behind `v` has
// to stay referenced by the caller until the scan ends.
bool holds(std::span<const double> v, bool (*pred)(std::span<const double>)) {
    pykit::ReleasedGil nogil;
    return pred(v);
}

// A float64 copy of `x` that can be changed, checked against the length of time.
pykit::F64Array own_copy(py::handle np, py::handle x, const char* name, py::ssize_t n) {
    // np.array copies by default, unlike np.asarray, so clearing entries later leaves the caller's
    // data alone.
    pykit::F64Array out(np.attr("array")(x, py::arg("dtype") = np.attr("float64")));
    require_length(name, out, n);
    return out;
}

// The checks of both builders, in order. With `single` the entries of time2 and truncation at
// missing times are cleared too (the per-subject builder keeps them).
Checked check_inputs(pykit::Args& a, bool single) {
    // Local references: the steps below rebind them to cleaned or converted arrays, while the
    // entries of `a` stay as passed.
    py::object time = a["time"], event = a["event"], time2 = a["time2"], truncation = a["truncation"];
    if (time.is_none()) pykit::raise(PyExc_ValueError, "Must have a 'time' argument");

    py::object np = a.g("np");
    py::object as_numeric = a.g("_as_numeric");
    Checked c;
    c.time = pykit::F64Array(as_numeric(time, "time"));
    // The length of time is the reference for the length checks that follow.
    c.n = c.time.size();
    const auto tv = pykit::view(c.time);

    // A missing time is an observed failure at an unknown time: its event becomes 1 and its
    // interval ends are cleared.
    if (holds(tv, core::any_missing)) {
        // Rebinds `x` to a changed copy; None stays None. The length has to match because the
        // entries are paired with time by position. For time [2, NaN], event [0, 3] becomes [0, 1]
        // and, for the single-event builder, time2 [0, 5] becomes [0, 0].
        auto clear = [&](py::object& x, const char* name, double value) {
            if (x.is_none()) return;
            pykit::F64Array copy = own_copy(np, x, name, c.n);
            core::set_where_missing(tv, pykit::mutable_view(copy), value);
            x = copy;
        };
        // Has to come before the coding of events below, so that an interval code at a missing
        // time is already a failure and does not by itself demand time2.
        clear(event, "event", 1.0);
        if (single) {
            clear(time2, "time2", 0.0);
            clear(truncation, "truncation", 0.0);
        }
    }
    if (holds(tv, core::any_negative)) pykit::raise(PyExc_ValueError, "Negative times are not allowed");

    if (!time2.is_none()) {
        // time2 is tested for sign only, while truncation below is also refused when it holds NaN.
        // The length of time2 is left to build_single_event.
        pykit::F64Array t2(as_numeric(time2, "time2"));
        if (holds(pykit::view(t2), core::any_negative)) pykit::raise(PyExc_ValueError, "Negative times2 are not allowed");
        time2 = t2;
    }
    if (!truncation.is_none()) {
        pykit::F64Array tr(as_numeric(truncation, "truncation"));
        if (holds(pykit::view(tr), core::any_missing)) pykit::raise(PyExc_ValueError, "Non valid values for 'truncation'");
        if (holds(pykit::view(tr), core::any_negative)) {
            pykit::raise(PyExc_ValueError, "Negative truncation times are not allowed");
        }
        truncation = tr;
    }

    // Filled only when event is given. When event is omitted, the interval tests below read the
    // initial values of this struct.
    core::EventCoding coding;
    if (event.is_none()) {
        c.event = pykit::I64Array(c.n);
        std::fill_n(c.event.mutable_data(), c.n, core::kFailure);
        pykit::warn("'event' is missing: assuming all are observed failures");
    } else {
        pykit::F64Array raw(np.attr("asarray")(event, py::arg("dtype") = np.attr("float64")));
        // Only the number of dimensions matters here: a vector of another length passes and is
        // coded in full, so a bad code or a lacking time2 is reported before the wrong length is.
        if (raw.ndim() != 1) require_length("event", raw, c.n);
        c.event = pykit::I64Array(raw.size());
        {
            // The block ends before the warning and the error below, which need the GIL back.
            pykit::ReleasedGil nogil;
            coding = core::code_events(pykit::view(raw), {c.event.mutable_data(), static_cast<std::size_t>(raw.size())});
        }
        if (coding.had_missing) pykit::warn("Some elements in `event` are NA: set them to observed failures.");
        if (!coding.valid) pykit::raise(PyExc_ValueError, "Invalid value for event");
    }

    if (coding.any_interval && time2.is_none()) {
        pykit::raise(PyExc_ValueError, "'time2' has to be present for interval censored data or in-interval events");
    }
    // A warning only: time2 stays in the result, so build_single_event still checks its length and
    // hands it to the fill.
    if (!coding.any_interval && !time2.is_none()) {
        pykit::warn("'time2' is ignored for data that are not interval censored");
    }
    c.time2 = time2;

    // Comparing sizes is enough, because _as_numeric has already refused anything that is not
    // one-dimensional.
    if (!truncation.is_none() && py::array(truncation).size() != c.n) {
        pykit::raise(PyExc_ValueError, "'truncation' is of the wrong dimension");
    }
    c.truncation = truncation;

    c.cure = a["cure"];
    if (!c.cure.is_none()) c.cure = a.g("_as_cure_matrix")(c.cure, c.n);
    return c;
}

// Collects the entries that both builders return. Event and cure come from `c`, the rest from the
// builder, which adds the "_class" tag itself.
py::dict record(pykit::F64Array time, pykit::F64Array lower, pykit::F64Array upper, const Checked& c, py::object truncation) {
    py::dict out;
    out["time"] = time;
    out["lower"] = lower;
    out["upper"] = upper;
    out["event"] = c.event;
    out["truncation"] = truncation;
    out["cure"] = c.cure;
    return out;
}

// Gives the result its own memory. memcpy reads consecutive doubles, so `a` must be contiguous;
// the size test avoids handing it the pointer of an empty array.
pykit::F64Array copy_of(const pykit::F64Array& a) {
    pykit::F64Array out(a.size());
    if (a.size() > 0) std::memcpy(out.mutable_data(), a.data(), static_cast<std::size_t>(a.size()) * sizeof(double));
    return out;
}

// Runs the shared checks, settles the two lengths they leave open (event and time2), then lets the
// core compute time, lower, upper and truncation in one pass over the observations.
py::object build_single_event(pykit::Args& a) {
    Checked c = check_inputs(a, true);
    require_length("event", c.event, c.n);
    // Declared outside the block without the GIL because these arrays own the memory that the
    // spans t2 and tr point into.
    pykit::F64Array time2, truncation;
    if (!c.time2.is_none()) {
        time2 = pykit::F64Array(c.time2);
        require_length("time2", time2, c.n);
    }
    if (!c.truncation.is_none()) truncation = pykit::F64Array(c.truncation);

    // Created while the GIL is held; the core then only writes through views of them. The
    // truncation output is an array even when no truncation was given.
    pykit::F64Array out_time(c.n), out_lower(c.n), out_upper(c.n), out_truncation(c.n);
    {
        pykit::ReleasedGil nogil;
        // An empty span tells the core that the optional input is absent.
        std::span<const double> t2 = c.time2.is_none() ? std::span<const double>() : pykit::view(time2);
        std::span<const double> tr = c.truncation.is_none() ? std::span<const double>() : pykit::view(truncation);
        core::fill_single_event({pykit::view(c.time), t2, tr, pykit::view(c.event)},
                                {pykit::mutable_view(out_time), pykit::mutable_view(out_lower), pykit::mutable_view(out_upper),
                                 pykit::mutable_view(out_truncation)});
    }
    py::dict out = record(out_time, out_lower, out_upper, c, out_truncation);
    out["_class"] = "keld.surv";
    return out;
}

// Builds an event history. No interval ends are computed: lower and upper are all zeros, and
// missing times stay missing in the returned time.
py::object build_per_subject(pykit::Args& a) {
    Checked c = check_inputs(a, false);
    if (a["subject"].is_none()) pykit::raise(PyExc_ValueError, "'subject' is missing");
    py::object np = a.g("np");
    // May return the caller's own array, which then goes into the result without a copy.
    py::array subject = np.attr("asarray")(a["subject"], py::arg("dtype") = np.attr("int_"));
    require_length("subject", subject, c.n);
    require_length("event", c.event, c.n);

    // Zeros stand for no truncation. A given array is copied, since the checked one can still be
    // the caller's; time is copied below for the same reason.
    py::object truncation = c.truncation.is_none() ? py::object(zeros(c.n)) : py::object(copy_of(pykit::F64Array(c.truncation)));
    py::dict out = record(copy_of(c.time), zeros(c.n), zeros(c.n), c, truncation);
    out["subject"] = subject;
    out["_class"] = "keld.surv";
    return out;
}

// Chooses the builder by whether subject is given. The two refusals come first, so the per-subject
// builder gets None for both. An event code 3 or 4 together with subject therefore fails in
// check_inputs, which demands time2.
py::object keld_surv(pykit::Args& a) {
    if (a["subject"].is_none()) {
        return a.g("_keld_surv_1")(a["time"], a["event"], a["time2"], a["truncation"], a["cure"]);
    }
    if (!a["time2"].is_none()) {
        pykit::raise(PyExc_ValueError, "Argument 'time2' is not allowed when 'subject' is used");
    }
    if (!a["truncation"].is_none()) {
        pykit::raise(PyExc_ValueError, "Argument 'truncation' is not allowed when 'subject' is used");
    }
    return a.g("_keld_surv_2")(a["time"], a["event"], py::none(), py::none(), a["cure"], a["subject"]);
}

py::object as_numeric(pykit::Args& a) {
    py::object np = a.g("np");
    const std::string message = "'" + a["name"].cast<std::string>() + "' variable is not numeric";
    py::object out;
    // An ordinary conversion failure, such as text that is not a number, becomes a TypeError
    // naming the variable, with the first error as its cause. Other exceptions pass through
    // unchanged.
    try {
        out = np.attr("asarray")(a["x"], py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(PyExc_TypeError, message, e);
    }
    // A scalar such as 5.0 converts to a zero-dimensional array and is refused here with the same
    // message.
    if (py::array(out).ndim() != 1) pykit::raise(PyExc_TypeError, message);
    return out;
}

py::object as_cure_matrix(pykit::Args& a) {
    py::object np = a.g("np");
    const py::ssize_t nn = static_cast<py::ssize_t>(a.integer("nn"));
    py::array arr = np.attr("asarray")(a["cure"]);
    if (arr.ndim() == 1) {
        if (arr.size() != nn) pykit::raise(PyExc_ValueError, "cure has incompatible length");
        // A vector becomes a single column: with nn = 3, [1, NaN, 0] turns into a 3 by 1 matrix
        // and ends as 1, 0, 0.
        arr = arr.attr("reshape")(nn, 1);
    } else if (arr.ndim() == 2) {
        if (arr.shape(0) != nn) pykit::raise(PyExc_ValueError, "cure has incompatible number of rows");
    } else {
        pykit::raise(PyExc_ValueError, "cure must be 1D or 2D array-like");
    }
    // astype copies by default, so the NaN replacement below does not reach the caller's matrix.
    pykit::F64Array out(arr.attr("astype")(np.attr("float64"), py::arg("order") = "C"));
    {
        pykit::ReleasedGil nogil;
        core::replace_missing(pykit::mutable_view(out), 0.0);
    }
    return out;
}

}  // namespace

// The underscored names must match the strings used in the lookups above, and their argument order
// matters because keld_surv passes its values by position.
void register_builders(pykit::Module& mod) {
    mod.def("keld_surv",
            {arg("time"), arg("event") = py::none(), arg("time2") = py::none(), arg("truncation") = py::none(),
             arg("subject") = py::none(), arg("cure") = py::none()},
            keld_surv,
            "keld_surv(time, event=None, time2=None, truncation=None, subject=None, cure=None)\n\n"
            "Build a survival response.\n\n"
            "time: failure or censoring times (not negative; NaN marks a failure at an unknown time).\n"
            "event: codes 0 right censored, 1 failure, 2 left censored, 3 interval censored,\n"
            "    4 failure inside (truncation, time2]; fractions truncate toward zero, NaN means 1;\n"
            "    all failures when omitted.\n"
            "time2: the upper ends of the intervals of codes 3 and 4.\n"
            "truncation: truncation times (not negative, no NaN).\n"
            "subject: the subject of each observation, for event histories (time2 and truncation\n"
            "    are then refused).\n"
            "cure: cure covariates, a vector or a matrix with one row per observation (NaN reads as 0).\n\n"
            "Returns a dictionary with time, lower, upper, event, truncation, cure (and subject),\n"
            "tagged with \"_class\" = \"keld.surv\". Repairs are reported as UserWarning; invalid\n"
            "values raise ValueError and values that are not numeric TypeError.");
    mod.def("_keld_surv_1", {arg("time"), arg("event"), arg("time2"), arg("truncation"), arg("cure")},
            build_single_event, "The single-event builder behind keld_surv.");
    mod.def("_keld_surv_2",
            {arg("time"), arg("event"), arg("time2"), arg("truncation"), arg("cure"), arg("subject")},
            build_per_subject, "The per-subject builder behind keld_surv.");
    mod.def("_as_numeric", {arg("x"), arg("name").str()}, as_numeric,
            "`x` as a one-dimensional float64 array; TypeError naming `name` otherwise.");
    mod.def("_as_cure_matrix", {arg("cure"), arg("nn").integer()}, as_cure_matrix,
            "`cure` as a float64 matrix of `nn` rows, NaN entries set to 0.");
}

}  // namespace velmor::ext::surv
