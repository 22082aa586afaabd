// Fit criteria: DIC, CPO and PIT, predictive ordinates and WAIC, the marginal likelihood and
// the group-wise CPO.
#include "diagnostics.hpp"

#include "velmor/core/diagnostics/ordinates.hpp"

namespace velmor::ext::collect::diagnostics {

namespace {

namespace core = velmor::diagnostics;
using pykit::arg;

std::size_t length(py::handle x) { return py::len(x); }

// Element-wise operands must agree in length; a single value is not spread over the others.
void same_length(py::handle a, const char* a_name, py::handle b, const char* b_name) {
    if (length(a) != length(b)) {
        // Nothing in collect_dic catches this error, so files that disagree in length fail the
        // whole DIC block instead of dropping a single entry.
        pykit::raise(PyExc_ValueError, std::string("dic: ") + a_name + " holds " + std::to_string(length(a)) +
                                           " values but " + b_name + " holds " + std::to_string(length(b)));
    }
}

// ---- DIC ----------------------------------------------------------------------------------

py::object collect_dic(pykit::Args& a) {
    // Only dic.dat is required. Each other file adds its keys when it is there, and the family
    // totals at the end look up the local.* entries in `block`, so those must be stored first.
    py::object d = join(a, a["results_dir"], "dic");
    if (!isdir(a, d)) return py::none();
    py::object vals = call(a, "_read_float64_auto", join(a, d, "dic.dat"));
    // Positions 0 to 3 are read below without a further check, so a shorter vector has to stop
    // here.
    if (vals.is_none() || length(vals) < 4) return py::none();

    // A per-observation trellan file as a vector, row by row; sparse storage counts as absent.
    auto v1 = [&](const char* name) -> py::object {
        py::object m = call(a, "_read_trellan", join(a, d, name));
        // The array test turns away both None and the sparse forms, so past this point a result
        // that is not None is a dense array.
        if (!py::isinstance<py::array>(m)) return py::none();
        return a.g("np").attr("ravel")(m);
    };
    py::object dev_e = v1("deviance_e.dat");
    py::object dev_e_sat = v1("deviance_e_sat.dat");
    py::object e_dev = v1("e_deviance.dat");
    py::object e_dev_sat = v1("e_deviance_sat.dat");
    py::object sig = v1("sign.dat");

    const pykit::F64Array v = pykit::flat<double>(vals);
    // Reads through a raw pointer with no bounds check; the length tests before each group of
    // calls keep k in range.
    auto value = [&](std::size_t k) { return py::float_(v.data()[k]); };
    py::dict block;
    // The file's order is mean deviance, deviance at the mean, effective parameters, DIC, which is
    // why the positions here run 3, 2, 0, 1.
    block["dic"] = value(3);
    block["p.eff"] = value(2);
    block["mean.deviance"] = value(0);
    block["deviance.mean"] = value(1);
    // Position 7 is the highest one read, so eight values are needed. A file of four to seven
    // values gives only the unsaturated entries, and position 6 is not reported.
    if (v.size() >= 8) {
        block["mean.deviance.sat"] = value(4);
        block["deviance.mean.sat"] = value(5);
        block["dic.sat"] = value(7);
    }

    py::object fidx = call(a, "_read_trellan", join(a, d, "family_idx.dat"));
    std::optional<pykit::F64Array> family;
    if (py::isinstance<py::array>(fidx)) {
        const pykit::F64Array f = pykit::flat<double>(a.g("np").attr("ravel")(fidx));
        py::array_t<double> shifted = pykit::to_array(pykit::view(f));
        // Moves the family indices from 0-based to 1-based, so 0 becomes 1. The shifted values are
        // both what the block reports and what the family count and totals below work on.
        for (double& x : std::span<double>(shifted.mutable_data(), f.size())) x += 1.0;
        block["family"] = shifted;
        family = pykit::flat<double>(shifted);
    }

    py::float_ two(2.0);
    if (!e_dev.is_none() && !dev_e.is_none()) {
        same_length(e_dev, "e_deviance.dat", dev_e, "deviance_e.dat");
        // With e_dev 3.0 and dev_e 2.5 for an observation, the local effective number of
        // parameters is 0.5 and the local DIC is 3.5, that is e_dev plus the former.
        block["local.dic"] = two * e_dev - dev_e;
        block["local.p.eff"] = e_dev - dev_e;
    }
    if (!e_dev_sat.is_none() && !dev_e_sat.is_none()) {
        same_length(e_dev_sat, "e_deviance_sat.dat", dev_e_sat, "deviance_e_sat.dat");
        // The saturated form uses the same formula but stores no effective number of its own, as
        // the saturating term would cancel in the difference only if it were equal in both files.
        block["local.dic.sat"] = two * e_dev_sat - dev_e_sat;
    }
    if (!sig.is_none() && !e_dev_sat.is_none()) {
        // The residuals are computed over raw spans, where numpy's own shape checks do not apply,
        // so the lengths must be compared first.
        same_length(e_dev_sat, "e_deviance_sat.dat", sig, "sign.dat");
        const pykit::F64Array e = pykit::flat<double>(e_dev_sat), s = pykit::flat<double>(sig);
        py::array_t<double> res(e.size());
        core::deviance_residuals(pykit::view(e), pykit::view(s), {res.mutable_data(), static_cast<std::size_t>(e.size())});
        block["residuals.deviance"] = res;
    }

    if (family) {
        // The context names the file in an error about the indices. When no count comes back, the
        // block is returned without any family totals.
        const auto k = velmor::with_context("dic/family_idx.dat", [&] { return core::family_count(pykit::view(*family)); });
        if (k) {
            // Each pair names the total to store and the per-observation entry it is summed from.
            const char* totals[][2] = {{"family.dic", "local.dic"},
                                       {"family.dic.sat", "local.dic.sat"},
                                       {"family.p.eff", "local.p.eff"}};
            std::vector<py::array_t<double>> out;
            for (auto& t : totals) {
                // The zeros are appended before the test for the local entry, so `out` gets three
                // vectors in the order of `totals`. Without the saturated files, family.dic.sat is
                // therefore a vector of k zeros, not a missing key.
                out.push_back(a.g("np").attr("zeros")(static_cast<py::ssize_t>(*k)).cast<py::array_t<double>>());
                if (!block.contains(t[1])) continue;
                const pykit::F64Array local = pykit::flat<double>(py::object(block[t[1]]));
                velmor::with_context(std::string("dic/") + t[1], [&] {
                    core::family_totals(pykit::view(*family), pykit::view(local),
                                        {out.back().mutable_data(), static_cast<std::size_t>(*k)});
                });
            }
            for (std::size_t t = 0; t < 3; ++t) block[totals[t][0]] = out[t];
        }
    }
    return block;
}

// ---- CPO, PIT and failures; predictive ordinates and WAIC ---------------------------------

// The values of a record file, or None when it is missing, empty or of neither vector form.
py::object record_file(pykit::Args& a, py::handle path) {
    py::object v = call(a, "_read_float64_auto", path);
    // An empty vector counts as absent because scatter and collect_gcpo read the first value
    // without checking that there is one.
    if (v.is_none() || length(v) == 0) return py::none();
    return v;
}

// Scatters the records of `v` (a count, then records of `width` values) into `outputs`
// vectors of the count's length, NaN where no record lands.
std::vector<py::array_t<double>> scatter(const std::string& where, py::handle v, std::size_t width,
                                         std::size_t outputs) {
    const pykit::F64Array values = pykit::flat<double>(v);
    // `all` is only a view, so `values` must stay alive until the records have been scattered.
    const auto all = pykit::view(values);
    // The first value is the number of observations, which sets the length of the outputs; it is
    // not the number of records that follow.
    const std::uint64_t n = velmor::with_context(where, [&] { return core::record_count(all[0]); });
    std::vector<py::array_t<double>> out;
    std::vector<std::span<double>> spans;
    for (std::size_t k = 0; k < outputs; ++k) {
        out.push_back(nan_vector(n));
        // The span points at the numpy buffer, not at the handle in `out`, so it stays valid when
        // the vector grows and moves its handles.
        spans.emplace_back(out.back().mutable_data(), static_cast<std::size_t>(n));
    }
    velmor::with_context(where, [&] {
        // The lock is released inside the lambda, so it is held again before an exception reaches
        // with_context. The scattering itself works on plain memory only.
        pykit::ReleasedGil nogil;
        // subspan(1) skips the count, so the first record starts at position 0 of what is passed
        // on.
        core::scatter_records(all.subspan(1), width, spans);
    });
    return out;
}

// The three files are independent: each key starts as None and is filled only if its own file
// gives values, so the dictionary has the same keys even without the directory.
py::object collect_cpo(pykit::Args& a) {
    py::dict out;
    py::object d = join(a, a["results_dir"], "cpo");
    const bool present = isdir(a, d);
    for (const char* key : {"cpo", "pit", "failure"}) {
        out[key] = py::none();
        if (!present) continue;
        const std::string file = std::string(key) + ".dat";
        py::object v = record_file(a, join(a, d, file.c_str()));
        // Each key is also its file's name, as in cpo/pit.dat for "pit". Records are two numbers
        // wide and fill one vector, hence the [0].
        if (!v.is_none()) out[key] = scatter("cpo/" + file, v, 2, 1)[0];
    }
    return out;
}

// Shared by collect_po and collect_waic_from_po; each call reads the file anew.
py::object read_po(pykit::Args& a) {
    py::object d = join(a, a["results_dir"], "po");
    if (!isdir(a, d)) return py::none();
    return record_file(a, join(a, d, "po.dat"));
}

py::object collect_po(pykit::Args& a) {
    py::dict out;
    py::object v = read_po(a);
    if (v.is_none()) {
        out["po"] = py::none();
    } else {
        py::dict po;
        // The records of po.dat are three numbers wide, but only the first output vector is wanted
        // here; the WAIC asks for both.
        po["po"] = scatter("po/po.dat", v, 3, 1)[0];
        out["po"] = po;
    }
    return out;
}

py::object collect_waic_from_po(pykit::Args& a) {
    py::object v = read_po(a);
    if (v.is_none()) return py::none();
    // Both vectors have the length given by the file's count, with NaN for observations without a
    // record, and they go to the WAIC in that form.
    auto vecs = scatter("po/po.dat", v, 3, 2);
    const std::size_t n = static_cast<std::size_t>(vecs[0].size());
    py::array_t<double> local(static_cast<py::ssize_t>(n));
    std::pair<double, double> totals;
    {
        // The braces end the release of the GIL before the dictionary is built, which needs the
        // lock. The call fills `local` in place and returns the two totals.
        pykit::ReleasedGil nogil;
        totals = core::waic({vecs[0].data(), n}, {vecs[1].data(), n}, {local.mutable_data(), n});
    }
    py::dict out;
    out["waic"] = py::float_(totals.first);
    out["p.eff"] = py::float_(totals.second);
    out["local.waic"] = local;
    // The second scattered vector is returned unchanged as the local effective number of
    // parameters.
    out["local.p.eff"] = vecs[1];
    return out;
}

// ---- marginal likelihood ------------------------------------------------------------------

py::object collect_mlik(pykit::Args& a) {
    py::dict out;
    // Set first so that every early return below still carries the key.
    out["mlik"] = py::none();
    py::object d = join(a, a["results_dir"], "marginal-likelihood");
    if (!isdir(a, d)) return out;
    py::object v = call(a, "_read_float64_auto", join(a, d, "marginal-likelihood.dat"));
    if (v.is_none() || length(v) < 2) return out;
    const pykit::F64Array values = pykit::flat<double>(v);
    // The series that pd.Series([first, second], index=[...], dtype="float64") makes, given its
    // float64 values and its index as the constructor would make them.
    py::array_t<double> data(2);
    // Just the first two values are used; any further ones in the file are ignored.
    data.mutable_data()[0] = values.data()[0];
    data.mutable_data()[1] = values.data()[1];
    // The labels must stay in the order of the data: integration first, Gaussian second.
    py::list labels;
    labels.append("log marginal-likelihood (integration)");
    labels.append("log marginal-likelihood (Gaussian)");
    const FrameMaker frames(a);
    out["mlik"] = a.g("pd").attr("Series")(data, py::arg("index") = frames.index(labels));
    return out;
}

// ---- group-wise CPO -----------------------------------------------------------------------

py::object collect_gcpo(pykit::Args& a) {
    py::dict out;
    for (const char* key : {"gcpo", "kld", "mean", "sd", "groups"}) out[key] = py::none();
    py::object d = join(a, a["results_dir"], "gcpo");
    if (!isdir(a, d)) return out;
    py::object v = record_file(a, join(a, d, "gcpo.dat"));
    if (v.is_none()) return out;
    const pykit::F64Array values = pykit::flat<double>(v);
    // The layout's ranges count from the value after the leading count, so they must be applied to
    // `rest` and not to `values`.
    const auto rest = pykit::view(values).subspan(1);
    const auto layout = velmor::with_context("gcpo/gcpo.dat", [&] { return core::split_gcpo(values.data()[0], rest); });
    // Ranges are half-open: begin 4 and end 7 give the three values at positions 4, 5 and 6.
    auto piece = [&](core::Range r) { return pykit::to_array(rest.subspan(r.begin, r.end - r.begin)); };
    out["gcpo"] = piece(layout.values);
    out["kld"] = piece(layout.kld);
    out["mean"] = piece(layout.mean);
    out["sd"] = piece(layout.sd);
    py::list groups;
    for (const auto& g : layout.groups) {
        py::dict group;
        // A group that is not present still gets an entry, with None for both keys, so positions
        // in the list keep matching those in the layout.
        group["idx"] = g.present ? py::object(piece(g.idx)) : py::none();
        group["corr"] = g.present ? py::object(piece(g.corr)) : py::none();
        groups.append(group);
    }
    out["groups"] = groups;
    return out;
}

}  // namespace

// Unlike the configuration readers, these collectors are not wrapped in `guarded`: absent files
// give None, but malformed content raises to the caller.
void register_criteria(pykit::Module& mod) {
    mod.def("_collect_dic", {arg("results_dir").str()}, collect_dic,
            "The DIC block of a results directory: the criterion, its effective number of\n"
            "parameters, mean deviance and deviance at the mean (and their saturated forms),\n"
            "local and per-family values and the deviance residuals; None without dic/dic.dat.");
    mod.def("_collect_cpo", {arg("results_dir").str()}, collect_cpo,
            "The conditional predictive ordinates, PIT and failure values over all observations\n"
            "(NaN where the engine gave none), each None when its file is missing.");
    mod.def("_collect_po", {arg("results_dir").str()}, collect_po,
            "The predictive ordinates over all observations, as {'po': {'po': vector}} or {'po': None}.");
    mod.def("_collect_waic_from_po", {arg("results_dir").str()}, collect_waic_from_po,
            "The WAIC, its effective number of parameters and their values per observation, computed\n"
            "from the predictive ordinates; None without po/po.dat.");
    mod.def("_collect_mlik", {arg("results_dir").str()}, collect_mlik,
            "The two log marginal-likelihood estimates as a labelled series, in {'mlik': series or None}.");
    mod.def("_collect_gcpo", {arg("results_dir").str()}, collect_gcpo,
            "The group-wise CPO values with their kld values, means, standard deviations and groups.");
}

}  // namespace velmor::ext::collect::diagnostics
