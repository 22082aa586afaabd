// velmor.model_defs.latent.multidim: multivariate iid models with Wishart priors.
#include "../records.hpp"

namespace py = pybind11;
namespace latent = velmor::ext::latent;
using latent::Hyper;
using latent::Layout;
using latent::Num;
using latent::Scale;

namespace {

// Builds the tables of multivariate Gaussian effects and publishes them as MODELS at import.
// Dimensions 2 to 5 come from one builder that derives ids, keys and prior parameters from k; the
// other models have builders of their own. In the Wishart tables the prior of the whole block sits
// on the first record, and later records carry the prior "none".
constexpr const char* kDoc =
    "\nMultivariate IID models: iid1d, iid2d, iid3d, iid4d, iid5d, iidkd, 2diid\n\n"
    "Multivariate Gaussian random effects with Wishart priors.\n";

std::string doc_for_dimension(const std::string& k) {
    return "Gaussian random effect in dim=" + k + " with Wishart prior";
}

py::dict iid1d(pykit::Module& mod) {
    py::dict hyper;
    hyper["theta"] = latent::hyper_spec(mod, {25001, "precision", "prec", 4, false, "wishart1d", {2.0, 0.0001}, Scale::Log});
    return latent::definition(doc_for_dimension("1"), hyper,
                              {.set_default_values = true, .pdf = "iid123d"});
}

// The Wishart model of dimension k (2 to 5): k log precisions, then the correlations of the
// pairs (i, j), i < j, by i and then by j; the block prior stands on the first record.
py::dict iid_wishart(pykit::Module& mod, int k) {
    // Each dimension gets its own range of ids: k = 2 gives 26001 to 26003, and k = 5 gives 29001
    // to 29015, which stays below the 29101 where iidkd starts.
    const long base = 24000 + 1000L * k;
    const int n_pairs = k * (k - 1) / 2;
    // The braces make one element holding this value, not that many elements. With the ones and
    // zeros appended below, k = 2 gives 4, 1, 1, 0 and k = 3 gives 7, 1, 1, 1, 0, 0, 0.
    std::vector<Num> wishart{1 + k + n_pairs};
    for (int i = 0; i < k; ++i) wishart.emplace_back(1);
    for (int i = 0; i < n_pairs; ++i) wishart.emplace_back(0);

    py::dict hyper;
    // Runs on through both loops, so keys and ids have no gap: for k = 3 the precisions take
    // theta1 to theta3 and the pairs 12, 13 and 23 take theta4 to theta6.
    long index = 1;
    for (int i = 1; i <= k; ++i, ++index) {
        std::string digit = std::to_string(i);
        Hyper h{base + index, "log precision" + digit, "prec" + digit, 4, false, "none", {}, Scale::Log};
        if (i == 1) {
            h.prior = "wishart" + std::to_string(k) + "d";
            h.param = wishart;
        }
        hyper[py::str(latent::theta_key(index))] = latent::hyper_spec(mod, h);
    }
    for (int i = 1; i <= k; ++i) {
        for (int j = i + 1; j <= k; ++j, ++index) {
            // The single correlation of dimension 2 carries no pair digits and starts at 4.
            std::string pair = k == 2 ? "" : std::to_string(i) + std::to_string(j);
            Num initial = k == 2 ? 4 : 0;
            Hyper h{base + index, "logit correlation" + pair, "cor" + pair, initial, false, "none", {},
                    Scale::Correlation};
            hyper[py::str(latent::theta_key(index))] = latent::hyper_spec(mod, h);
        }
    }
    return latent::definition(doc_for_dimension(std::to_string(k)), hyper,
                              {.augmented = true,
                               .aug_constr = latent::int_range(1, k),
                               .n_div_by = py::int_(k),
                               .n_required = true,
                               .set_default_values = true,
                               .pdf = "iid123d"});
}

// Dimension k up to 24: 300 = 24 * 25 / 2 identity-scaled records, all starting at the
// special number that marks a value still to be set.
py::dict iidkd(pykit::Module& mod, const py::object& special) {
    constexpr int kRecords = 300;
    std::vector<Num> wishart{30};
    // The parameter list ends up with 301 entries: the leading 30, then the marker once per
    // record.
    for (int i = 0; i < kRecords; ++i) wishart.emplace_back(special);

    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {29101, "theta1", "theta1", special, false, "wishartkd", wishart,
                                               Scale::Identity});
    // Starts at 2 because theta1, which carries the prior, is written above; the ids run from
    // 29102 to 29400.
    for (long i = 2; i <= kRecords; ++i) {
        std::string key = latent::theta_key(i);
        hyper[py::str(key)] = latent::hyper_spec(mod, {29100 + i, key, key, special, false, "none", {}, Scale::Identity});
    }
    return latent::definition(doc_for_dimension("k"), hyper,
                              {.augmented = true,
                               .aug_constr = latent::int_range(1, 24),
                               .n_div_by = py::int_(-1),
                               .n_required = true,
                               .set_default_values = true,
                               .pdf = "iidkd"});
}

// Unlike iid_wishart with k = 2, each record here has a prior of its own and augmented stays
// false, though both definitions name the same pdf.
py::dict obsolete_2diid(pykit::Module& mod) {
    py::dict hyper;
    hyper["theta1"] = latent::hyper_spec(mod, {30001, "log precision1", "prec1", 4, false, "loggamma", {1, 5e-05}, Scale::Log});
    hyper["theta2"] = latent::hyper_spec(mod, {30002, "log precision2", "prec2", 4, false, "loggamma", {1, 5e-05}, Scale::Log});
    hyper["theta3"] = latent::hyper_spec(mod, {30003, "correlation", "cor", 4, false, "normal", {0, 0.15}, Scale::Correlation});
    return latent::definition("(This model is obsolete)", hyper,
                              {.aug_constr = latent::int_range(1, 2),
                               .n_div_by = py::int_(2),
                               .n_required = true,
                               .set_default_values = true,
                               .pdf = "iid123d"});
}

}  // namespace

PYBIND11_MODULE(multidim, m) {
    m.doc() = kDoc;
    pykit::Module mod(m);
    latent::bind_numpy(mod);
    // This one float object is both the module attribute and the marker stored throughout the
    // iidkd records, so the two cannot differ at import.
    py::float_ special(1048576.0);
    mod.set("_SPECIAL_NUMBER", special);

    py::dict models;
    models["iid1d"] = iid1d(mod);
    for (int k = 2; k <= 5; ++k) models[py::str("iid" + std::to_string(k) + "d")] = iid_wishart(mod, k);
    models["iidkd"] = iidkd(mod, special);
    models["2diid"] = obsolete_2diid(mod);
    mod.set("MODELS", models);
}
