// Plots of survival responses through matplotlib's pyplot (optional).
//
// A single-event response draws one horizontal segment per observation at heights 1, 2, ...
// with a symbol for its kind; an event history draws one line per subject with "x" at
// failures and "o" at right-censored times.
#include "surv.hpp"

#include "velmor/core/surv/events.hpp"
#include "velmor/core/surv/strata.hpp"

#include <vector>

namespace velmor::ext::surv {

namespace {

using pykit::arg;
namespace core = velmor::surv;

// Gives the column as float64 whatever its stored type, so event codes and subjects are handled as
// doubles below. A key that the dictionary lacks raises KeyError.
pykit::F64Array read_column(py::handle obj, const char* key) { return pykit::F64Array(obj[py::str(key)]); }

// The axes both plots start from: a figure, cleared, with the given limits and labels.
py::object start_figure(pykit::Args& a, py::object xax, py::object yax) {
    py::object plt = a.g("plt");
    plt.attr("figure")();
    // The line drawn here is wiped by `clf` on the next line. Limits and labels have to come after
    // that call, because clearing the figure discards the axes they belong to.
    plt.attr("plot")(xax, yax);
    plt.attr("clf")();
    plt.attr("xlim")(xax);
    plt.attr("ylim")(yax);
    plt.attr("xlabel")("time");
    plt.attr("ylabel")("");
    return plt;
}

// Must run before start_figure, since `plt` is bound in the module only when matplotlib was found.
void require_matplotlib(pykit::Args& a) {
    if (!pykit::truth(a.g("_HAVE_MPL"))) pykit::raise(PyExc_ImportError, "matplotlib is required for plotting.");
}

// A legend entry showing a marker alone, not tied to any drawn observation.
py::object legend_key(py::handle plt, const char* marker) {
    // The empty data lists mean the line has no points of its own; it is handed to the legend as a
    // sample of the marker.
    return plt.attr("Line2D")(py::list(), py::list(), py::arg("linestyle") = "None", py::arg("marker") = marker,
                              py::arg("color") = "black");
}

// Holds the two x ends of a segment, matching the two equal heights in `ys`.
py::list pair(double a, double b) {
    py::list out;
    out.append(a);
    out.append(b);
    return out;
}

// Checks all columns first, then sets the axes from the largest value, draws observation by
// observation while noting which codes occur, and finally builds the legend from those notes.
py::object plot_single_event(pykit::Args& a) {
    require_matplotlib(a);
    py::handle obj = a["obj"];
    pykit::F64Array time = read_column(obj, "time"), upper = read_column(obj, "upper"), lower = read_column(obj, "lower"),
        event = read_column(obj, "event"), truncation = read_column(obj, "truncation");
    // `time` is checked first because its length is the reference for the other four columns. The
    // checks must precede the loop: the `unchecked` accessors do not test indices, so a shorter
    // column would be read past its end.
    require_vector("time", time);
    const py::ssize_t nn = time.shape(0);
    require_length("upper", upper, nn);
    require_length("lower", lower, nn);
    require_length("event", event, nn);
    require_length("truncation", truncation, nn);

    // The event codes take part in the range (so a short record still shows its codes' scale).
    const double xmax = core::max_ignoring_missing({pykit::view(time), pykit::view(upper), pykit::view(lower), pykit::view(event)});
    // The right limit leaves an eighth of the range free for symbols and legend: a maximum of 8
    // gives an axis from 0 to 9. The upper y limit equals the count, so the last observation lies
    // on the top edge.
    py::object plt = start_figure(a, py::make_tuple(0.0, xmax + 0.125 * xmax),
                                  py::make_tuple(0.0, static_cast<double>(nn)));

    auto t = time.unchecked<1>(), up = upper.unchecked<1>(), lo = lower.unchecked<1>(), ev = event.unchecked<1>(),
         tr = truncation.unchecked<1>();
    py::object plot = plt.attr("plot"), text = plt.attr("text");
    // Indexed by event code, 0 to 4, and read again when the legend is built.
    bool present[5] = {false, false, false, false, false};
    for (py::ssize_t i = 0; i < nn; ++i) {
        py::int_ y(i + 1);
        py::list ys;
        ys.append(y);
        ys.append(y);
        const double code = ev(i);
        // A failure is drawn from its truncation time to its failure time. The two one-sided
        // censorings below also start at truncation but end at the known bound, `lower` for right
        // and `upper` for left censoring.
        if (code == core::kFailure) {
            plot(pair(tr(i), t(i)), ys);
            text(t(i), y, "*");
        } else if (code == core::kRightCensored) {
            plot(pair(tr(i), lo(i)), ys);
            text(lo(i), y, ">");
        } else if (code == core::kLeftCensored) {
            plot(pair(tr(i), up(i)), ys);
            text(up(i), y, "<");
        } else if (code == core::kIntervalCensored) {
            // Interval codes span `lower` to `upper` and leave the truncation time out; here both
            // ends get a bar, as no exact time is known.
            plot(pair(lo(i), up(i)), ys);
            text(up(i), y, "|");
            text(lo(i), y, "|");
        } else if (code == core::kInIntervalFailure) {
            // Same span as an interval, but the failure time is known, so one star marks it in
            // place of the end bars.
            plot(pair(lo(i), up(i)), ys);
            text(t(i), y, "*");
        } else {
            // An unknown code, or NaN, which equals no code, draws nothing but still uses up its
            // height. Skipping here also keeps such a value from becoming an index into `present`.
            continue;
        }
        present[static_cast<int>(code)] = true;
    }

    if (a.flag("legend")) {
        // "failure" always leads; each key shows the symbol drawn for its kind.
        py::list labels, keys;
        labels.append("failure");
        keys.append(legend_key(plt, "$*$"));
        // The order of this table fixes the legend order, whatever order the observations come in.
        // With codes 0, 1, 0 the legend reads "failure", "right cens".
        const struct {
            std::int64_t code;
            const char* label;
            const char* marker;
        } kinds[] = {{core::kRightCensored, "right cens", "$>$"},
                     {core::kLeftCensored, "left cens", "$<$"},
                     {core::kIntervalCensored, "interval cens", "$|$"},
                     {core::kInIntervalFailure, "in-interval failure", "$*$"}};
        for (const auto& k : kinds) {
            if (!present[k.code]) continue;
            labels.append(k.label);
            keys.append(legend_key(plt, k.marker));
        }
        // Keys and labels are matched by position, so each label appended above needs its key
        // appended with it.
        plt.attr("legend")(keys, labels, py::arg("loc") = "upper right");
    }
    plt.attr("show")();
    return py::none();
}

// Supplies the constant heights of one subject's points, since `plot` and `scatter` need as many y
// values as x values.
pykit::F64Array filled(std::size_t count, double value) {
    pykit::F64Array out(static_cast<py::ssize_t>(count));
    std::fill_n(out.mutable_data(), count, value);
    return out;
}

// Groups the observations by subject, then draws each group at the height given by the subject's
// own value, with markers over the line for codes 1 and 0.
py::object plot_per_subject(pykit::Args& a) {
    require_matplotlib(a);
    py::handle obj = a["obj"];
    pykit::F64Array time = read_column(obj, "time"), event = read_column(obj, "event"), subject = read_column(obj, "subject");
    require_vector("time", time);
    const py::ssize_t n = time.shape(0);
    require_length("event", event, n);
    require_length("subject", subject, n);

    // Declared outside the block so that the results outlive the stretch without the interpreter
    // lock.
    core::SubjectGroups groups;
    double xmin = 0.0, xmax = 0.0;
    {
        // Grouping and range scan work on plain views of the arrays, which the locals above keep
        // alive. No Python call may be added inside this block while the lock is released.
        pykit::ReleasedGil nogil;
        groups = core::group_by_subject(pykit::view(subject));
        xmin = core::min_ignoring_missing(pykit::view(time));
        xmax = core::max_ignoring_missing({pykit::view(time)});
    }
    // The left limit is the smallest time without a margin, the right one adds an eighth of the
    // maximum: times from 2 to 16 give an axis from 2 to 18.
    py::object plt = start_figure(a, py::make_tuple(xmin, xmax + 0.125 * xmax), py::make_tuple(0.0, groups.last + 0.5));

    auto t = time.unchecked<1>();
    auto ev = event.unchecked<1>();
    // Group g owns the members from `offsets[g]` up to, but not including, `offsets[g + 1]`, so
    // `offsets` needs one entry more than `subjects`. Offsets 0, 2, 5 mean two groups, of two and
    // three observations.
    for (std::size_t g = 0; g < groups.subjects.size(); ++g) {
        const double s = groups.subjects[g];
        std::vector<double> all, detected, not_detected;
        for (std::size_t k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
            const auto i = static_cast<py::ssize_t>(groups.members[k]);
            // Each time goes into the line whatever its code, so a time with code 2, 3 or 4 still
            // shapes the line but gets no marker.
            all.push_back(t(i));
            if (ev(i) == core::kFailure) detected.push_back(t(i));
            if (ev(i) == core::kRightCensored) not_detected.push_back(t(i));
        }
        auto array = [](const std::vector<double>& v) {
            pykit::F64Array out(static_cast<py::ssize_t>(v.size()));
            std::copy(v.begin(), v.end(), out.mutable_data());
            return out;
        };
        plt.attr("plot")(array(all), filled(all.size(), s));
        if (!detected.empty()) {
            plt.attr("scatter")(array(detected), filled(detected.size(), s), py::arg("marker") = "x");
        }
        if (!not_detected.empty()) {
            plt.attr("scatter")(array(not_detected), filled(not_detected.size(), s), py::arg("marker") = "o");
        }
    }

    if (a.flag("legend")) {
        py::list labels, keys;
        labels.append("detect");
        labels.append("not detect");
        keys.append(legend_key(plt, "x"));
        keys.append(legend_key(plt, "o"));
        plt.attr("legend")(keys, labels, py::arg("loc") = "upper right");
    }
    plt.attr("show")();
    return py::none();
}

py::object plot_keld_surv(pykit::Args& a) {
    py::handle x = a["x"];
    if (!pykit::truth(a.g("is_keld_surv")(x))) pykit::raise(PyExc_TypeError, "x is not an keld.surv object");
    // `get` yields None both for a missing key and for a stored None, so either one selects the
    // single-event plot.
    const bool per_subject = !x.attr("get")("subject").is_none();
    py::dict options(a["kwargs"]);
    // The call goes through the registered function, so `legend` is handled by its own argument
    // list and unknown keywords end in its `kwargs`. `y` is not passed on.
    return a.g(per_subject ? "_plot_keld_surv_2" : "_plot_keld_surv_1")(x, **options);
}

}  // namespace

void register_plots(pykit::Module& mod) {
    mod.def("plot_keld_surv", {arg("x").dict(), arg("y") = py::none(), pykit::varkw("kwargs")}, plot_keld_surv,
            "plot_keld_surv(x, y=None, **kwargs)\n\n"
            "Plot a survival response in a new figure and show it. A single-event response draws\n"
            "one segment per observation with \"*\" at failures, \">\" and \"<\" at right and left\n"
            "censoring and \"|\" at interval ends; an event history draws one line per subject\n"
            "with \"x\" at failures and \"o\" at right-censored times. `legend=False` leaves the\n"
            "legend out; `y` and other keywords are accepted and not used. Needs matplotlib\n"
            "(ImportError otherwise).");
    mod.def("_plot_keld_surv_1", {arg("obj").dict(), arg("legend").flag() = true, pykit::varkw("kwargs")},
            plot_single_event, "The plot of a single-event survival response.");
    mod.def("_plot_keld_surv_2", {arg("obj").dict(), arg("legend").flag() = true, pykit::varkw("kwargs")},
            plot_per_subject, "The plot of a per-subject survival response.");
}

}  // namespace velmor::ext::surv
