"""A control tree made from no control at all, written the way the model driver writes it,
is a Model.ini that the bundled engine fits."""

import os
import subprocess

import numpy as np

import velmor
import velmor.sections as S
from velmor.create_data_file import create_data_file

KELD = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")

# The driver's own predictor hyperparameter: a tiny noise, fixed.
PREDICTOR_HYPER = {"initial": 13.81551, "fixed": True, "hyperid": 53001, "prior": "loggamma", "param": [1.0, 1e-05],
                   "to.theta": "function (x) <<NEWLINE>>log(x)", "from.theta": "function (x) <<NEWLINE>>exp(x)"}


def control_for_a_run(api):
    """The control tree and family controls as the driver prepares them for one Gaussian fit."""
    tree = api._apply_control_defaults(None, primary_family=None)
    api._normalize_control_priors(tree)
    api._ensure_predictor_compute(tree)
    fams = api._normalize_family(None) or ["gaussian"]
    fams, tree, n_family = api._finalize_and_validate_families(fams, tree)
    return fams, tree


def write_model(api, run, tree, fams, y, x, groups):
    data = os.path.join(run, "data.files")
    os.makedirs(data)
    ini = os.path.join(run, "Model.ini")
    n = len(y)
    compute = tree["compute"]
    S.keld_problem_section(
        file=ini, data_dir=data, result_dir=os.path.join(run, "results.files-%10.10d"),
        hyperpar=bool(compute.get("hyperpar", True)), return_marginals=bool(compute.get("return_marginals", True)),
        return_marginals_predictor=bool(compute.get("return_marginals_predictor", False)),
        dic=bool(compute.get("dic", False)), cpo=bool(compute.get("cpo", False)),
        gcpo=compute.get("control_gcpo", {"enable": False}),
        po=bool(compute.get("po", False)) or bool(compute.get("waic", False)), mlik=bool(compute.get("mlik", False)),
        quantiles=[0.025, 0.5, 0.975], smtp=compute.get("smtp", "default"), q=bool(compute.get("q", False)),
        openmp_strategy=compute.get("openmp_strategy", "default"), graph=bool(compute.get("graph", False)),
        config=compute.get("config", False), likelihood_info=None, internal_opt=None, save_memory=None)

    for i, family in enumerate(fams):
        files = create_data_file(y_orig=y, family=family, data_dir=data, debug=bool(tree.get("debug", False)))
        S.keld_data_section(file=ini, family=family, file_data=files["file.data"], file_weights=files["file.weights"],
                            file_attr=files["file.attr"], file_lp_scale=files["file.lp.scale"],
                            control=tree["family"][i], i_family=str(i + 1), data_dir=data)

    offset = os.path.join(data, "offset-123456789.dat")
    S.keld_write_trellan_file(np.column_stack([np.arange(n, dtype=float), np.zeros(n)]), offset)
    pred_spec = dict(tree["predictor"])
    pred_spec.setdefault("compute", True)
    if not pred_spec.get("hyper"):
        pred_spec["hyper"] = [dict(PREDICTOR_HYPER)]
    S.keld_predictor_section(file=ini, n=n, m=0, predictor_spec=pred_spec, file_offset=offset, data_dir=data)

    for j, (label, column) in enumerate([("(Intercept)", np.ones(n)), ("x", x)], start=1):
        path = os.path.join(data, f"fixed-{j}.dat")
        S.keld_write_trellan_file(np.column_stack([np.arange(n, dtype=float), column]), path)
        S.keld_linear_section(file=ini, file_fixed=path, label=label, results_dir="fixed.effect%010d" % j,
                              control_fixed=tree.get("fixed", {}), only_hyperparam=bool(tree["only_hyperparam"]))

    component = {"id": "g", "model": "iid"}
    api._merge_random_hyper_defaults(component)
    cov = os.path.join(data, "rand-3-cov.dat")
    S.keld_write_trellan_file(np.column_stack([np.arange(n), groups]).astype(np.int32), cov)
    S.keld_ffield_section(file=ini, n=int(groups.max()) + 1, random_spec=component, results_dir="random.effect%010d" % 3,
                          data_dir=data, file_cov=cov, only_hyperparam=bool(tree["only_hyperparam"]))

    S.keld_keld_section(file=ini, keld_spec=tree.get("keld", {}), data_dir=data, keld_mode="compact")
    S.keld_mode_section(file=ini, args=tree.get("mode", {}), data_dir=data)
    S.keld_expert_section(file=ini, args=tree.get("expert", {}), data_dir=data)
    S.keld_lincomb_section(file=ini, data_dir=data, contr=tree.get("lincomb", {}), lincomb=None)
    S.keld_update_section(file=ini, data_dir=data, contr=tree.get("update", {}))
    S.keld_lp_scale_section(file=ini, contr=tree.get("lp_scale", {}), data_dir=data, write_hyper=False)
    for writer, key in ((S.keld_pardiso_section, "pardiso"), (S.keld_numa_section, "numa"),
                        (S.keld_stiles_section, "stiles"), (S.keld_taucs_section, "taucs")):
        writer(file=ini, data_dir=data, contr=tree.get(key, {}))
    return ini


def test_the_default_control_tree_is_a_model_the_bundled_engine_fits(api, tmp_path):
    rng = np.random.default_rng(11)
    n, k = 60, 6
    groups = np.arange(n) % k
    x = rng.normal(size=n)
    y = 1.0 + 0.5 * x + rng.normal(scale=0.5, size=k)[groups] + rng.normal(scale=0.3, size=n)

    fams, tree = control_for_a_run(api)
    assert fams == ["gaussian"] and tree["predictor"]["compute"] is True
    run = str(tmp_path / "keld.model")
    ini = write_model(api, run, tree, fams, y, x, groups)

    proc = subprocess.run([KELD, "-t0:1", "-P", "compact", ini], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    from velmor.collect import collect_keld_results

    results = collect_keld_results(run, allow_parent=False)
    if os.environ.get("SHOW_INI"):
        print(open(ini).read())
    fixed = results["summary.fixed"]
    # The posterior means of the two fixed effects, near least squares with group means removed.
    X = np.column_stack([np.ones(n), x, np.eye(k)[groups]])
    beta = np.linalg.lstsq(X, y, rcond=None)[0]
    assert abs(fixed["mean"].iloc[1] - beta[1]) < 0.05
    assert len(results["summary.hyperpar"]) == 2  # the observations' precision and the group effect's
