// Building blocks of the latent model tables: hyperparameter records, model definitions and
// the transforms between the user's scale and the internal scale.
//
// The tables are plain interpreter data. Numbers keep the kind they are written with (the
// integer 4 and the float 4.0 are different values of `initial`), dictionaries keep their
// insertion order, and every record owns its lists and its transform functions. The
// transforms do their arithmetic on interpreter objects, so a plain number, a numpy scalar and
// an array each behave as they would in a Python expression (a plain 2/0 raises, an array
// element becomes inf), and `np` is looked up on the table module each time they run.
#pragma once

#include <pykit/pykit.hpp>

#include <string>
#include <utility>
#include <vector>

namespace velmor::ext::latent {

namespace py = pybind11;

// A number as a table stores it: an int literal stays an int, a double literal stays a float.
class Num {
public:
    Num(int v) : obj_(py::int_(v)) {}
    Num(double v) : obj_(py::float_(v)) {}
    Num(py::object v) : obj_(std::move(v)) {}
    const py::object& obj() const { return obj_; }

private:
    py::object obj_;
};

// The pairs of transforms that occur in the tables.
enum class Scale {
    Identity,     // x and x
    Log,          // log(x) and exp(x)
    Correlation,  // log((1 + x)/(1 - x)) and 2*exp(x)/(1 + exp(x)) - 1
    Logit,        // log(x/(1 - x)) and exp(x)/(1 + exp(x))
};

inline py::object numpy_function(pykit::Args& a, const char* name) { return a.g("np").attr(name); }

// A new function object of one argument `x` mapping the user's scale to the internal scale.
inline py::object make_to_theta(pykit::Module& mod, Scale scale) {
    switch (scale) {
        case Scale::Identity:
            return mod.function("to_theta", {pykit::arg("x")}, [](pykit::Args& a) -> py::object { return a["x"]; },
                                "x");
        case Scale::Log:
            return mod.function("to_theta", {pykit::arg("x")},
                                [](pykit::Args& a) -> py::object { return numpy_function(a, "log")(a["x"]); },
                                "log(x)");
        case Scale::Correlation:
            return mod.function(
                "to_theta", {pykit::arg("x")},
                [](pykit::Args& a) -> py::object {
                    py::object log = numpy_function(a, "log");
                    const py::object& x = a["x"];
                    py::object upper = py::int_(1) + x;
                    py::object lower = py::int_(1) - x;
                    return log(upper / lower);
                },
                "log((1 + x)/(1 - x))");
        case Scale::Logit:
            return mod.function(
                "to_theta", {pykit::arg("x")},
                [](pykit::Args& a) -> py::object {
                    py::object log = numpy_function(a, "log");
                    const py::object& x = a["x"];
                    py::object rest = py::int_(1) - x;
                    return log(x / rest);
                },
                "log(x/(1 - x))");
    }
    throw std::logic_error("unknown transform");
}

// A new function object of one argument `x` mapping the internal scale back to the user's.
inline py::object make_from_theta(pykit::Module& mod, Scale scale) {
    switch (scale) {
        case Scale::Identity:
            return mod.function("from_theta", {pykit::arg("x")}, [](pykit::Args& a) -> py::object { return a["x"]; },
                                "x");
        case Scale::Log:
            return mod.function("from_theta", {pykit::arg("x")},
                                [](pykit::Args& a) -> py::object { return numpy_function(a, "exp")(a["x"]); },
                                "exp(x)");
        case Scale::Correlation:
            return mod.function(
                "from_theta", {pykit::arg("x")},
                [](pykit::Args& a) -> py::object {
                    const py::object& x = a["x"];
                    py::object twice = py::int_(2) * numpy_function(a, "exp")(x);
                    py::object denominator = py::int_(1) + numpy_function(a, "exp")(x);
                    return twice / denominator - py::int_(1);
                },
                "2*exp(x)/(1 + exp(x)) - 1");
        case Scale::Logit:
            return mod.function(
                "from_theta", {pykit::arg("x")},
                [](pykit::Args& a) -> py::object {
                    const py::object& x = a["x"];
                    py::object numerator = numpy_function(a, "exp")(x);
                    py::object denominator = py::int_(1) + numpy_function(a, "exp")(x);
                    return numerator / denominator;
                },
                "exp(x)/(1 + exp(x))");
    }
    throw std::logic_error("unknown transform");
}

// One hyperparameter as the tables write it.
struct Hyper {
    long hyperid;
    std::string name;
    std::string short_name;
    Num initial;
    bool fixed;
    std::string prior;
    std::vector<Num> param;
    Scale scale;
};

// Where `prior` and `param` stand in a record: after `fixed` (the common order) or before
// `initial` (the first-order autoregressive and Ornstein-Uhlenbeck records).
enum class Order { Common, PriorFirst };

inline py::list number_list(const std::vector<Num>& values) {
    py::list out;
    for (const Num& v : values) out.append(v.obj());
    return out;
}

// [first, first + 1, ..., last] as integers.
inline py::list int_range(long first, long last) {
    py::list out;
    for (long i = first; i <= last; ++i) out.append(py::int_(i));
    return out;
}

inline std::string theta_key(long index) { return "theta" + std::to_string(index); }

inline py::dict record_head(const Hyper& h) {
    py::dict r;
    r["hyperid"] = py::int_(h.hyperid);
    r["name"] = py::str(h.name);
    r["short_name"] = py::str(h.short_name);
    return r;
}

inline void put_start(py::dict& r, const Hyper& h) {
    r["initial"] = h.initial.obj();
    r["fixed"] = py::bool_(h.fixed);
}

inline void put_prior(py::dict& r, const Hyper& h) {
    r["prior"] = py::str(h.prior);
    r["param"] = number_list(h.param);
}

// A HyperSpec record with its own param list and its own pair of transform functions.
inline py::dict hyper_spec(pykit::Module& mod, const Hyper& h, Order order = Order::Common) {
    py::dict r = record_head(h);
    if (order == Order::Common) {
        put_start(r, h);
        put_prior(r, h);
    } else {
        put_prior(r, h);
        put_start(r, h);
    }
    r["to_theta"] = make_to_theta(mod, h.scale);
    r["from_theta"] = make_from_theta(mod, h.scale);
    return r;
}

// A HyperSpec record whose transforms are stored as texts under the dotted keys.
inline py::dict text_hyper_spec(const Hyper& h, const py::object& to_text, const py::object& from_text) {
    py::dict r = record_head(h);
    put_start(r, h);
    put_prior(r, h);
    r["to.theta"] = to_text;
    r["from.theta"] = from_text;
    return r;
}

// The layout flags of a model definition; the defaults are those of most entries.
struct Layout {
    bool constr = false;
    bool nrow_ncol = false;
    bool augmented = false;
    long aug_factor = 1;
    py::object aug_constr = py::none();
    py::object n_div_by = py::none();
    bool n_required = false;
    bool set_default_values = false;
    std::string pdf;
};

// A LatentModelDefinition: doc, hyper, then the nine flags in their fixed order.
inline py::dict definition(const std::string& doc, py::dict hyper, const Layout& l) {
    py::dict d;
    d["doc"] = py::str(doc);
    d["hyper"] = std::move(hyper);
    d["constr"] = py::bool_(l.constr);
    d["nrow_ncol"] = py::bool_(l.nrow_ncol);
    d["augmented"] = py::bool_(l.augmented);
    d["aug_factor"] = py::int_(l.aug_factor);
    d["aug_constr"] = l.aug_constr;
    d["n_div_by"] = l.n_div_by;
    d["n_required"] = py::bool_(l.n_required);
    d["set_default_values"] = py::bool_(l.set_default_values);
    d["pdf"] = py::str(l.pdf);
    return d;
}

// Binds `np` first, as every table module does before anything else.
inline void bind_numpy(pykit::Module& mod) { mod.set("np", py::module_::import("numpy")); }

}  // namespace velmor::ext::latent
