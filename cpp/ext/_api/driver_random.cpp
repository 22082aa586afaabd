// velmor._api: the random components of a model, one section each, in the order given.
//
// Each component is numbered from 1 over all components (those of model "linear" included);
// the number names its files ("rand-<k>-...", "linear-<k>.dat", "spde-<k>") and its result
// label. Every pass works on a shallow copy of the caller's dictionary, so that neither the
// registry's hyperparameter defaults nor the driver's own entries reach the caller, and a
// repeated call (the crash retry among them) builds the same model.
#include "driver_random.hpp"

#include "data.hpp"

#include <cmath>

namespace velmor::ext::api {

// Takes the model's random-effect dictionaries one after another and drives each through the steps
// that end in its section of Model.ini. refuse_shared_labels runs first over the whole list, so a
// clash of labels stops the run before files exist. write_random_components then gives each
// specification a fresh Component, and the steps hand their results on through its fields and its
// dictionary r. resolve_model has to come before the other steps, since it turns an SPDE object
// into a named model and fills in the hyperparameters and properties they read. The remaining
// helpers read entries, coerce covariates and raise errors that name the component.
py::object entry(const py::dict& r, const char* key) { return r.attr("get")(key); }

// Only the top level is copied: replacing an entry stays local, but changing a nested list or
// dictionary in place would still reach the caller's object. PyDict_Copy returns a new reference,
// which reinterpret_steal takes over without a second increment.
py::dict shallow_copy(py::handle mapping) {
    PyObject* copy = PyDict_Copy(mapping.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// Tests for the presence of the key, not its value, so an "id" of None gives the text "None"; only
// a missing key falls back to the number.
py::str Component::label() const {
    return r.contains("id") ? py::str(r["id"]) : py::str(std::to_string(ridx));
}

// The message leaves the quote around the label open, so `rest` has to begin with the closing
// quote, as in "': covariate ...".
void component_error(const DriverState& s, const Component& c, py::handle rest) {
    pykit::raise(s.g("VelmorError"), text("Random component '", c.label(), rest));
}

void component_error(const DriverState& s, const Component& c, py::handle rest, py::error_already_set& cause) {
    raise_error_from(s, text("Random component '", c.label(), rest), cause);
}

void raise_error_from(const DriverState& s, py::handle message, py::error_already_set& cause) {
    py::object error = s.g("VelmorError")(message);
    py::object value = cause.value();
    // PyException_SetCause and PyException_SetContext each steal a reference, so each call needs
    // its own inc_ref; sharing one would release the cause too early.
    PyException_SetCause(error.ptr(), value.inc_ref().ptr());
    PyException_SetContext(error.ptr(), value.inc_ref().ptr());
    pykit::raise_instance(error);
}

bool is_sparse(const DriverState& s, const py::object& x) {
    py::object sp = s.g("sp");
    // The order of the tests matters: issparse is looked up only once the flag is true and the
    // module is not None.
    return pykit::truth(s.g("_HAVE_SCIPY")) && !sp.is_none() && pykit::truth(sp.attr("issparse")(x));
}

py::object placeholder(const DriverState& s, const py::object& path) { return mask_data_dir(s, path); }

py::object join(const DriverState& s, const py::object& dir, const py::object& name) {
    return s.g("os").attr("path").attr("join")(dir, name);
}

py::object reference_name(const DriverState& s, const Component& c, const char* key) {
    // random_pos counts from 1 and stays 0 until the loop sets it, so the lower bound covers
    // components without a position, and the upper one a reference list shorter than this model's.
    if (c.random_pos < 1 || c.random_pos > static_cast<long long>(py::len(s.random_refs))) return py::none();
    py::object refs = s.random_refs[py::int_(c.random_pos - 1)];
    py::object name = get_or(refs, key, py::none());
    return pykit::truth(name) ? name : py::object(py::none());
}

py::object numeric_column(const DriverState& s, const py::object& column) {
    py::object pd = s.g("pd");
    py::object f64 = py::dtype::of<double>();
    // Columns with to_numpy go through the data layer's conversion; anything else, or a run
    // without pandas, takes a plain float conversion, which raises on text that is no number.
    if (!pd.is_none() && py::hasattr(column, "to_numpy")) {
        return data::numeric_values(s.a, column);
    }
    return s.g("np").attr("asarray")(column, py::arg("dtype") = f64);
}

py::object covariate_values(DriverState& s, const py::str& label, const py::object& source) {
    py::object np = s.g("np");
    auto fail = [&](py::handle rest) { pykit::raise(s.g("VelmorError"), text("Random component '", label, rest)); };
    py::object values;
    if (py::isinstance<py::str>(source)) {
        // Checked before the lookup so that a misspelt name gets its own message instead of the
        // coercion error below.
        if (!s.df.attr("__contains__")(source).cast<bool>()) {
            fail(text("': covariate column '", source, "' not found in data."));
        }
        try {
            values = numeric_column(s, s.df[source]);
        } catch (py::error_already_set& e) {
            // Exceptions that is_ordinary rejects pass through unchanged rather than being
            // reported as bad data.
            if (!pykit::is_ordinary(e)) throw;
            raise_error_from(s, text("Random component '", label, "': unable to coerce covariate '", source,
                                     "' to numeric."),
                             e);
        }
    } else {
        try {
            values = np.attr("asarray")(data::missing_as_nan(s.a, source), py::arg("dtype") = py::dtype::of<double>());
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            raise_error_from(s, text("Random component '", label, "': covariate must be array-like of length ", s.n,
                                     "."),
                             e);
        }
    }
    // Flattened before the length check, so an n x 1 array is accepted and a scalar becomes a
    // vector of length 1.
    if (values.attr("ndim").cast<long long>() != 1) values = values.attr("reshape")(-1);
    const long long size = values.attr("size").cast<long long>();
    if (size != s.n) fail(text("': covariate length mismatch (expected ", s.n, ", got ", size, ")."));
    // np.where builds a new array, so the caller's data keeps its gaps: [1.5, nan, inf] comes back
    // as [1.5, 0.0, 0.0].
    return np.attr("where")(np.attr("isfinite")(values), values, 0.0);
}

namespace {

// An SPDE model object becomes an ordinary "spde2" component with its files under
// <data_dir>/spde-<k>/spde and two hyperparameters (range with a "pcmatern" prior, stdev).
void convert_spde_object(DriverState& s, Component& c) {
    py::object spde = entry(c.r, "model");
    if (spde.is_none()) {
        raise_velmor_error(s.a, "Random component " + std::to_string(c.ridx) + ": SPDE model object is None.");
    }
    py::object dir = join(s, s.data_dir, py::str("spde-" + std::to_string(c.ridx)));
    // exist_ok lets a repeated call reuse the directory instead of failing on it.
    s.g("os").attr("makedirs")(dir, py::arg("exist_ok") = true);
    py::object prefix = join(s, dir, py::str("spde"));
    spde.attr("write_spde_files")(prefix);
    // From here "model" holds a text, which resolve_model needs for its check and its
    // lower-casing.
    c.r["model"] = "spde2";
    c.r["spde2.prefix"] = prefix;
    c.r["spde2.transform"] = "identity";
    c.r["n"] = spde.attr("n_spde");

    auto pair = [&](const char* name) {
        // An object without the attribute gets the pair (1.0, 0.5).
        py::object value = py::getattr(spde, name, py::make_tuple(1.0, 0.5));
        py::tuple t = py::tuple(value);
        if (t.size() != 2) {
            pykit::raise(PyExc_ValueError, std::string(name) + " must hold exactly two numbers, got " +
                                               std::to_string(t.size()));
        }
        return t;
    };
    py::tuple range = pair("prior_range"), sigma = pair("prior_sigma");
    py::object log = s.g("math").attr("log");
    py::object r0 = range[0], p_r = range[1], s0 = sigma[0], p_s = sigma[1];
    // Both rates come from a (threshold, probability) pair. With range (10, 0.5), param1 = 0.693 *
    // 10 = 6.93; with sigma (2, 0.5), param2 = 0.693 / 2 = 0.347. A probability between 0 and 1
    // makes the negated logarithm positive; at 0 math.log raises.
    py::object param1 = -log(p_r) * r0;
    py::object param2 = -log(p_s) / s0;
    // Starting values are logarithms, shifted by one from the thresholds: with r0 = s0 = 1 they
    // are 1.0 and -1.0, a range of about 2.72 and a deviation of about 0.37.
    py::object initial0 = log(r0) + py::float_(1.0);
    py::object initial1 = log(s0) - py::float_(1.0);
    const char* identity = "function (x) <<NEWLINE>>x";
    auto record = [&](const char* name, const char* short_name, py::object initial, int hyperid, const char* prior,
                      py::list param) {
        py::dict h;
        h["name"] = name;
        h["short_name"] = short_name;
        h["initial"] = initial;
        h["fixed"] = false;
        h["hyperid"] = hyperid;
        h["prior"] = prior;
        h["param"] = param;
        h["to.theta"] = identity;
        h["from.theta"] = identity;
        return h;
    };
    // The prior is joint: the first hyperparameter carries the parameters for both range and
    // deviation, so the second is given "none" and an empty list.
    py::list pc;
    pc.append(param1);
    pc.append(param2);
    pc.append(2);
    py::list hyper;
    hyper.append(record("theta1", "Range", initial0, 23001, "pcmatern", pc));
    hyper.append(record("theta2", "Stdev", initial1, 23002, "none", py::list()));
    c.r["hyper"] = hyper;
    if (c.r.contains("__spde_object__")) PyDict_DelItemString(c.r.ptr(), "__spde_object__");
    // Keeps resolve_model from merging registry defaults into the list just built; it pops this
    // marker, so later steps do not see it.
    c.r["__skip_hyper_merge__"] = true;
}

// "extraconstraint" is the long spelling of "extraconstr" (in the component's copy); the two at
// once would leave it unclear which constraints hold.
void read_extraconstraint_spelling(DriverState& s, Component& c) {
    if (!c.r.contains("extraconstraint")) return;
    // Popped before the comparison, so the long spelling is gone from the copy in every case;
    // gather_constraints reads only "extraconstr". A None under either spelling counts as not
    // given.
    py::object spelled = c.r.attr("pop")("extraconstraint");
    if (!entry(c.r, "extraconstr").is_none() && !spelled.is_none()) {
        component_error(s, c, text("': its extra constraints are given twice, as 'extraconstr' and as 'extraconstraint'; "
                                   "give them once."));
    }
    if (!spelled.is_none()) c.r["extraconstr"] = spelled;
}

}  // namespace

namespace {

// The label under which the engine will report component `ridx` (its "id" text, or the name the
// loop gives it), read as the engine reads it: without surrounding blanks. None where the label
// is the section's own name, which no other effect has, or where the component is refused later.
// `model` is the component's model name in lower case.
py::object planned_label(const DriverState& s, const py::dict& r, long long ridx, const py::str& model) {
    auto stripped = [](py::handle text) -> py::object {
        py::str t = text.attr("strip")();
        return py::len(t) > 0 ? py::object(t) : py::object(py::none());
    };
    py::object id = entry(r, "id");
    if (model.equal(py::str("linear"))) {
        py::object label = PyUnicode_Check(id.ptr()) ? stripped(id) : py::object(py::none());
        return label.is_none() ? py::object(text("linear", ridx)) : label;
    }
    // Presence decides here: an "id" given as None yields no label and does not fall through to
    // the covariate.
    if (r.contains("id")) {
        if (id.is_none()) return py::none();
        if (PyUnicode_Check(id.ptr())) return stripped(id);
        bool one_per_row = false;
        // A failed conversion leaves one_per_row false, so an unusable id yields no label instead
        // of an error at this point.
        pykit::guarded([&] {
            py::object values =
                s.g("np").attr("asarray")(data::missing_as_nan(s.a, id), py::arg("dtype") = py::dtype::of<double>());
            one_per_row = values.attr("size").cast<long long>() == s.n;
        });
        return one_per_row ? py::object(text("random", ridx)) : py::object(py::none());
    }
    // Without an id, a covariate given by name lends its name; otherwise the label is model plus
    // number, such as "iid2".
    py::object cov = entry(r, "covariate");
    py::object label = PyUnicode_Check(cov.ptr()) ? stripped(cov) : py::object(py::none());
    return label.is_none() ? py::object(text(model, ridx)) : label;
}

}  // namespace

// Fixed and random effects have separate owner tables, so a linear component and an "iid" one may
// both be called "x", while two of the same kind may not.
void refuse_shared_labels(DriverState& s) {
    // Labels of the fixed effects (design columns, then components of model "linear") and of
    // the other components, each to the phrase that names its owner.
    py::dict fixed, random;
    for (py::handle column : design_labels(s)) {
        if (!PyUnicode_Check(column.ptr())) continue;
        py::str label = column.attr("strip")();
        // The first column keeps the label; repeated design columns are not refused here.
        if (!fixed.contains(label)) fixed[label] = text("the fixed-effect column '", column, "'");
    }
    long long ridx = 0;
    for (py::handle spec : s.random_specs) {
        // Counted before any skip, so the numbers agree with those of write_random_components,
        // which also refuses the entries that are not dictionaries.
        ++ridx;
        if (!PyDict_Check(spec.ptr())) continue;
        py::dict r = py::reinterpret_borrow<py::dict>(spec);
        // An SPDE object is named as convert_spde_object will name it, since the text of the
        // object itself is no model name.
        py::str model = pykit::truth(entry(r, "__spde_object__")) ? py::str("spde2")
                                                                  : py::str(py::str(r.attr("get")("model", "iid")).attr("lower")());
        py::object label = planned_label(s, r, ridx, model);
        if (label.is_none()) continue;
        py::dict& owners = model.equal(py::str("linear")) ? fixed : random;
        py::str phrase = text("random component ", ridx, " (model '", model, "')");
        if (!owners.contains(label)) {
            owners[label] = phrase;
            continue;
        }
        py::str first(owners[label]);
        // stratum_levels_component is 0 when there are no such levels, and ridx starts at 1, so
        // the branch is then not taken.
        if (ridx == s.stratum_levels_component) {
            // The strata's levels come last and take their label from the fit, not the caller.
            pykit::raise(s.g("VelmorError"),
                         py::str("family='coxph' with strata: {} has the label {!r}, under which the fit reports the "
                                 "strata's levels (a component that it adds). Give that component another label.")
                             .format(first[py::slice(0, 1, 1)].attr("upper")() +
                                         first[py::slice(1, static_cast<py::ssize_t>(py::len(first)), 1)],
                                     label));
        }
        // Suggests a distinct name built from the clash: label "year" on component 3 gives
        // "year.3".
        py::str copy = text(label, ".", ridx);
        pykit::raise(s.g("VelmorError"),
                     py::str("{}{} and {} both have the label {!r}, under which their results are collected: one would "
                             "hide the other's. Give component {} a label of its own: a copy of its column under "
                             "another name, for example data[{!r}] = data[{!r}] and 'id': {!r}.")
                         .format(first[py::slice(0, 1, 1)].attr("upper")(),
                                 first[py::slice(1, static_cast<py::ssize_t>(py::len(first)), 1)], phrase, label, ridx,
                                 copy, label, copy));
    }
}

void resolve_model(DriverState& s, Component& c) {
    if (pykit::truth(entry(c.r, "__spde_object__"))) convert_spde_object(s, c);
    require_model_ini_text(s, c.r.attr("get")("model", "iid"), py::str("Random component {}: model ").format(c.ridx));
    c.model_name = pykit::str(py::str(c.r.attr("get")("model", "iid")).attr("lower")());
    c.model_lower = c.model_name;
    const bool skip = pykit::truth(c.r.attr("pop")("__skip_hyper_merge__", false));
    // The return value is unused: the defaults arrive as changes to c.r itself, which is why it
    // must already be a copy.
    if (!skip) s.call("_merge_random_hyper_defaults", c.r);
    py::object props = s.call("keld_model_properties", c.model_name, "latent", py::arg("stop_on_error") = false);
    // A model without properties gets an empty dictionary, so later steps can call get on it
    // without testing for None.
    c.model_props = pykit::truth(props) ? props : py::object(py::dict());
}

void write_random_components(DriverState& s) {
    long long ridx = 0, random_pos = 0;
    for (py::handle spec : s.random_specs) {
        Component c;
        c.ridx = ++ridx;
        // Must precede shallow_copy, since PyDict_Copy accepts only dictionaries.
        if (!PyDict_Check(spec.ptr())) {
            raise_velmor_error(s.a, "Random component " + std::to_string(c.ridx) + " must be a dictionary, got " +
                                        pykit::str(py::type::of(spec).attr("__name__")) + ".");
        }
        c.r = shallow_copy(spec);
        read_extraconstraint_spelling(s, c);
        resolve_model(s, c);
        if (c.model_name == "linear") {
            write_linear_component(s, c);
            continue;
        }
        // Advances only past the linear branch: for iid, linear, rw1 the ridx values are 1, 2, 3,
        // while iid and rw1 get positions 1 and 2, which reference_name uses to index the
        // reference list.
        c.random_pos = ++random_pos;
        // The order is fixed by the fields: gather_constraints needs the block size and the graph
        // with its connected parts, and the section comes last because it depends on whether extra
        // constraints were written.
        index_component(s, c);
        write_component_files(s, c);
        read_component_graph(s, c);
        gather_constraints(s, c);
        write_component_section(s, c);
    }
}

}  // namespace velmor::ext::api
