// collect_keld_results: from a run directory to one CollectedResults dictionary.
//
// The driver reads the top of the results directory itself and calls the block collectors
// by name, in a fixed order; their dictionaries are merged in a fixed key order. It catches
// errors in two places only (the labels of the derived linear-combination matrices and the
// joint hyperparameter table); everything else reaches the caller.
#include "collect.hpp"

#include <algorithm>
#include <initializer_list>

namespace velmor::ext::collect {

namespace {

using pykit::arg;

// Stands in for a block that is skipped. The keys are inserted in the order given, which carries
// over to the merged result.
py::dict nones(std::initializer_list<const char*> keys) {
    py::dict d;
    for (const char* k : keys) d[k] = py::none();
    return d;
}

// A float64 vector file without its leading count; empty when the file reads as nothing.
py::object mode_vector(const pykit::Args& a, py::handle dir, const char* name) {
    py::object v = call(a, "_read_float64_auto", join(a, dir, name));
    if (v.is_none()) v = empty_array(a, "float64");
    // Drops the count: 3, a, b, c becomes a, b, c. The large end is clipped to the length, and
    // slicing an empty array gives an empty array, so a missing file needs no special case.
    return v[py::slice(1, PY_SSIZE_T_MAX, 1)];
}

// The lines of one log file, tabs widened to eight blanks, empty lines dropped.
py::list collect_logfile(const pykit::Args& a, py::handle path) {
    py::list out;
    // None is tested before the length because len(None) raises. A missing log is no error and
    // gives an empty list.
    if (path.is_none() || py::len(path) == 0 || !exists(a, path)) return out;
    py::object lines = call(a, "_read_lines", path);
    if (lines.is_none()) return out;
    for (py::handle line : lines) {
        py::object wide = line.attr("replace")("\t", "        ");
        // Tested after the widening, and only for length: a line holding a single tab becomes
        // eight blanks and is kept.
        if (py::len(wide) > 0) out.append(wide);
    }
    return out;
}

// Gives the derived linear-combination matrices of `misc` the combination names as labels.
void label_derived_matrices(const pykit::Args& a, py::handle derived, py::handle misc) {
    // A failure at any point leaves the matrices not yet reached unlabelled; one that was already
    // replaced stays replaced.
    guarded([&] {
        py::object summ = get_or_none(derived, "summary.lincomb.derived");
        py::object pd = a.g("pd");
        if (!py::isinstance(summ, pd.attr("DataFrame"))) return;
        if (!pykit::truth(summ.attr("columns").attr("__contains__")("ID"))) return;
        py::list names = py::list(summ.attr("index"));
        const auto count = static_cast<long long>(py::len(names));
        py::list labels;
        for (py::handle id : summ[py::str("ID")]) {
            const long long k = pykit::to_int(id).cast<long long>();
            // IDs count from 1 and those outside the table are skipped: with names a, b, c the IDs
            // 2, 5, 1 give the labels b, a.
            if (k >= 1 && k <= count) labels.append(names[static_cast<std::size_t>(k - 1)]);
        }
        py::tuple square = py::make_tuple(py::len(labels), py::len(labels));
        for (const char* key : {"lincomb.derived.correlation.matrix", "lincomb.derived.covariance.matrix"}) {
            py::object x = get_or_none(misc, key);
            if (x.is_none() || !py::hasattr(x, "shape")) continue;
            // Labels are attached only when they match both sides. If one of three IDs was
            // skipped, the expected shape is (2, 2) and a 3 x 3 matrix stays as it was.
            if (!py::tuple(x.attr("shape")).equal(square)) continue;
            // Replaces the entry inside misc itself, which the driver later stores in the result;
            // nothing has to be returned.
            misc[py::str(key)] = pd.attr("DataFrame")(a.g("np").attr("asarray")(x), py::arg("index") = labels,
                                                     py::arg("columns") = labels);
        }
    });
}

// The integration points of the hyperparameters, named after the tags of `misc`.
py::object joint_table(const pykit::Args& a, py::handle dir, py::handle misc) {
    py::object path = join(a, dir, "joint.dat");
    if (!exists(a, path)) return py::none();
    // An empty file counts as no table and never gets to loadtxt. This size query lies outside the
    // guarded part, so an error in it reaches the caller.
    if (a.g("os").attr("path").attr("getsize")(path).cast<long long>() <= 0) return py::none();
    py::object joint = py::none();
    guarded([&] {
        py::object arr = a.g("np").attr("loadtxt")(path);
        // loadtxt returns a flat array for a file with one row; the reshape restores the row so
        // that the columns can be counted.
        if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(1, -1);
        py::object tags = get_or_none(misc, "theta.tags");
        // Covers both None and an empty list, so the slice below has something to work on.
        if (!pykit::truth(tags)) tags = py::list();
        // The last two columns are not hyperparameters, so five columns leave h = 3. Without the
        // lower bound of 0 a negative h would make the slice count from the end of the tags.
        const long long h = std::max(0LL, py::int_(arr.attr("shape")[py::int_(1)]).cast<long long>() - 2);
        py::list columns = py::list(tags[py::slice(0, static_cast<py::ssize_t>(h), 1)]);
        columns.append("Log posterior density");
        columns.append("Total integration weight (log.dens included)");
        // The number of names must equal the number of columns. With fewer tags than h pandas
        // raises, and the guard turns that into None.
        joint = a.g("pd").attr("DataFrame")(arr, py::arg("columns") = columns);
    });
    return joint;
}

// Settles the run and results directories first, then collects each block, and assembles the
// output only at the end, so an error on the way never yields a partial dictionary.
py::object collect_keld_results(pykit::Args& a) {
    const py::object& entry_dir = a["entry_dir"];
    const bool debug = a.flag("debug");
    const bool only_hyperparam = a.flag("only_hyperparam");
    auto dbg = [&](py::object msg) {
        if (!debug) return;
        py::object line = py::str("[collect] ") + py::str(msg);
        // sys.stdout is looked up for each message, so output redirected from Python is respected.
        a.g("print")(line, py::arg("file") = py::module_::import("sys").attr("stdout"));
    };

    py::object run_dir = a.flag("allow_parent") ? call(a, "_resolve_latest_model_dir", entry_dir) : entry_dir;
    // Needed in both modes: the lookup returns None when entry_dir is no directory, and without
    // allow_parent nothing has tested the path yet.
    if (run_dir.is_none() || !isdir(a, run_dir)) {
        dbg(py::str("Not a directory: ") + entry_dir);
        return py::none();
    }
    py::object D = call(a, "_resolve_results_dir_like_R", run_dir);
    if (D.is_none()) {
        dbg(py::str("No valid results.files(-NNNN...) with .ok under: ") + py::str(run_dir));
        return py::none();
    }

    py::object dryrun = join(a, D, "dryrun");
    // A dry run ends here, before any collector is called. Its dictionary has this single key and
    // no "ok".
    if (exists(a, dryrun)) {
        py::dict out;
        out["dryrun"] = call(a, "_read_lines", dryrun);
        return out;
    }

    // Lives until the function returns and so spans all collector calls below; a narrower scope
    // would end it before them.
    ListingCache listings;
    dbg(py::str("misc"));
    // Collected first, and also with only_hyperparam, because label_derived_matrices and
    // joint_table both take their input from it.
    py::object misc = call(a, "_collect_misc", D, py::arg("debug") = debug);

    // These start as null handles, not as None, so both branches below must assign each one before
    // it is merged or stored.
    py::object fixed, lincomb, derived, dic, cpo, gcpo, po, waic, random, predictor, spde2, spde3;
    if (!only_hyperparam) {
        dbg(py::str("fixed"));
        fixed = call(a, "_collect_fixed", D);
        dbg(py::str("lincomb"));
        lincomb = call(a, "_collect_lincomb", D, py::arg("derived") = false);
        dbg(py::str("lincomb*"));
        derived = call(a, "_collect_lincomb", D, py::arg("derived") = true);
        // Has to follow both collectors: it takes the names and IDs from derived and writes the
        // labelled matrices into misc.
        label_derived_matrices(a, derived, misc);
        dbg(py::str("dic"));
        dic = call(a, "_collect_dic", D);
        dbg(py::str("cpo"));
        cpo = call(a, "_collect_cpo", D);
        dbg(py::str("gcpo"));
        gcpo = call(a, "_collect_gcpo", D);
        dbg(py::str("po/waic"));
        po = call(a, "_collect_po", D);
        waic = call(a, "_collect_waic_from_po", D);
        dbg(py::str("random"));
        random = call(a, "_collect_random", D);
        dbg(py::str("predictor"));
        predictor = call(a, "_collect_predictor", D);
        dbg(py::str("spde2.blc"));
        spde2 = call(a, "_collect_spde2_blc", D);
        dbg(py::str("spde3.blc"));
        spde3 = call(a, "_collect_spde3_blc", D);
    } else {
        // The skipped blocks get their keys with the value None, so a reader of the result finds
        // the same keys in both modes.
        fixed = nones({"names.fixed", "summary.fixed", "marginals.fixed"});
        lincomb = nones({"summary.lincomb", "marginals.lincomb", "size.lincomb"});
        derived = nones({"summary.lincomb.derived", "marginals.lincomb.derived", "size.lincomb.derived"});
        // Plain None, unlike its neighbours, because dic is stored under a single key and is not
        // merged; the same goes for waic.
        dic = py::none();
        cpo = nones({"cpo", "pit", "failure"});
        gcpo = nones({"gcpo", "kld", "mean", "sd", "groups"});
        po = nones({"po"});
        waic = py::none();
        random = nones({"model.random", "summary.random", "marginals.random", "size.random"});
        predictor = nones({"summary.linear.predictor", "marginals.linear.predictor", "summary.fitted.values",
                           "marginals.fitted.values", "size.linear.predictor"});
        spde2 = nones({"model.spde2.blc", "summary.spde2.blc", "marginals.spde2.blc", "size.spde2.blc"});
        spde3 = nones({"model.spde3.blc", "summary.spde3.blc", "marginals.spde3.blc", "size.spde3.blc"});
    }

    // From here on the steps run in both modes.
    dbg(py::str("mlik"));
    py::object mlik = call(a, "_collect_mlik", D);
    dbg(py::str("Q"));
    py::object Q = call(a, "_collect_q", D);
    dbg(py::str("graph"));
    py::object graph = call(a, "_collect_graph", D);

    py::object offsets_path = a.g("os").attr("path").attr("join")(D, "totaloffset", "totaloffset.dat");
    // Tested explicitly so that a missing file raises with its path instead of passing as an
    // offset of None.
    if (!exists(a, offsets_path)) {
        PyErr_SetObject(PyExc_RuntimeError, (py::str("Missing required file: ") + offsets_path).ptr());
        // error_already_set picks up the pending Python error, so the exception has to be set
        // first.
        throw py::error_already_set();
    }
    py::object offset = call(a, "_read_float64_auto", offsets_path);

    py::object theta = mode_vector(a, D, ".theta_mode");
    py::object x = mode_vector(a, D, ".x_mode");
    py::object gitid = call(a, "_read_lines", join(a, D, ".gitid"));

    py::object hyper, joint = py::none();
    // The count was already removed from theta, so a file holding 2, 0.5, 1.3 gives nhyper = 2. A
    // missing file gives 0 and thus the branch without hyperparameters.
    const auto nhyper = theta.attr("size").cast<py::ssize_t>();
    if (nhyper >= 1) {
        dbg(py::str("hyperpar"));
        hyper = call(a, "_collect_hyperpar", D);
        joint = joint_table(a, D, misc);
    } else {
        hyper = nones({"summary.hyperpar", "marginals.hyperpar", "internal.summary.hyperpar",
                       "internal.marginals.hyperpar"});
    }

    py::list logfile;
    const py::object& file_log = a["file_log"];
    if (!file_log.is_none() && py::len(file_log) > 0) {
        for (py::handle line : collect_logfile(a, file_log)) logfile.append(line);
        // The separator of 72 stars between two empty strings is added whenever file_log is given,
        // even if that file yielded no lines or no second log follows.
        logfile.append("");
        logfile.append(std::string(72, '*'));
        logfile.append("");
    }
    const py::object& file_log2 = a["file_log2"];
    if (!file_log2.is_none() && py::len(file_log2) > 0) {
        for (py::handle line : collect_logfile(a, file_log2)) logfile.append(line);
    }

    py::dict residuals;
    residuals["deviance.residuals"] = py::none();
    // dic is None with only_hyperparam, so the residuals then stay None, but the key is still
    // there.
    if (!dic.is_none() && !po.is_none() && pykit::truth(po.attr("__contains__")("po"))) {
        const bool has = pykit::truth(dic) && pykit::truth(dic.attr("__contains__")("residuals.deviance"));
        if (has) {
            residuals["deviance.residuals"] = dic[py::str("residuals.deviance")];
            // The residuals are moved, not copied: they appear under "residuals" and no longer
            // inside "dic".
            dic.attr("__delitem__")("residuals.deviance");
        }
    }

    py::object cpu = call(a, "_read_lines", join(a, D, "cpu-intern"));
    dbg(py::str("model.matrix"));
    py::object mm = call(a, "_collect_model_matrix", D);

    py::dict out;
    // update() spreads the keys of a block into the result in their own order. A key that already
    // exists takes the new value but keeps its old place. Each merged block must be a dictionary,
    // since update(None) raises; values that may be None are assigned under a key instead.
    auto merge = [&](py::handle block) { out.attr("update")(block); };
    merge(fixed);
    merge(lincomb);
    merge(derived);
    merge(mlik);
    // Kept as a nested dictionary under its own key, as is gcpo, whereas the po block is merged
    // and brings its key along.
    out["cpo"] = cpo;
    out["gcpo"] = gcpo;
    merge(po);
    out["waic"] = waic;
    out["residuals"] = residuals;
    merge(random);
    merge(predictor);
    merge(hyper);
    out["offset.linear.predictor"] = offset;
    merge(spde2);
    merge(spde3);
    out["logfile"] = logfile;
    out["misc"] = misc;
    out["dic"] = dic;
    py::dict mode;
    mode["theta"] = theta;
    mode["x"] = x;
    // These repeat entries of misc for readers of "mode"; the objects are shared with misc, and an
    // entry that is missing there becomes None here.
    for (const char* key : {"theta.tags", "mode.status", "log.posterior.mode"}) mode[key] = get_or_none(misc, key);
    out["mode"] = mode;
    out["joint.hyper"] = joint;
    out["nhyper"] = py::int_(nhyper);
    py::dict version;
    // The first line of .gitid, or None when the file is missing or has no lines.
    version["keld.call"] = PyList_Check(gitid.ptr()) && py::len(gitid) > 0 ? py::object(gitid[py::int_(0)]) : py::none();
    version["R.KELD"] = py::none();
    out["version"] = version;
    out["Q"] = Q;
    // Both collectors return a dictionary with their key even when nothing was found, so they can
    // be merged without a test; Q just above may be None and cannot.
    merge(graph);
    merge(mm);
    // Reached only when every step before it succeeded; the early returns for missing directories
    // and dry runs do not set it.
    out["ok"] = py::bool_(true);
    out["cpu.intern"] = cpu;
    return out;
}

}  // namespace

// Both log files default to None, which leaves "logfile" an empty list. allow_parent defaults to
// true, so a caller who means exactly entry_dir has to switch it off.
void register_driver(pykit::Module& mod) {
    mod.def("collect_keld_results",
            {arg("entry_dir").str(), arg("debug").flag() = false, arg("only_hyperparam").flag() = false,
             arg("file_log").str().none_ok() = py::none(), arg("file_log2").str().none_ok() = py::none(),
             arg("allow_parent").flag() = true},
            collect_keld_results,
            "collect_keld_results(entry_dir, debug=False, only_hyperparam=False, file_log=None,\n"
            "                     file_log2=None, allow_parent=True)\n\n"
            "Read the engine's results for the run directory `entry_dir` (with `allow_parent`,\n"
            "the newest run directory under it) into one CollectedResults dictionary.\n\n"
            "Returns None when there is no run directory or no results directory marked '.ok',\n"
            "{'dryrun': lines} for a dry run, and otherwise the dictionary of the 49 result keys\n"
            "in their fixed order. `only_hyperparam` skips the block collectors; `file_log` and\n"
            "`file_log2` name the log files whose lines make up 'logfile'; `debug` prints one\n"
            "'[collect] ' line per step on standard output. A missing\n"
            "totaloffset/totaloffset.dat raises RuntimeError.");
}

}  // namespace velmor::ext::collect
