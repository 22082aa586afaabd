"""A whole Model.ini, written the way the driver writes it, read back by the document's rules and
by the rules of a later run that reuses its file names."""

import math
import os

import numpy as np
import pytest
import scipy.sparse as sp

import velmor.sections as S
from velmor.create_data_file import create_data_file

from model_ini import boolean, list_items, parse_document, parse_reference, read_trellan, reals, text_value

GAUSS_HYPER = {
    "hyperid": 65001, "name": "log precision", "short_name": "prec", "initial": 4.0, "fixed": False,
    "prior": "loggamma", "param": [1.0, 5e-05], "to_theta": math.log, "from_theta": math.exp,
}
PRED_HYPER = {
    "initial": 13.81551, "fixed": True, "hyperid": 53001, "prior": "loggamma", "param": [1.0, 1e-05],
    "to.theta": "function (x) <<NEWLINE>>log(x)", "from.theta": "function (x) <<NEWLINE>>exp(x)",
}
EVIL = "x\n!KELD.Data9!\nfilename = evil\r\u2028 "


def prec_record(hyperid, initial=4.0):
    return {"hyperid": hyperid, "name": "log precision", "short_name": "prec", "initial": initial,
            "fixed": False, "prior": "pc.prec", "param": [1.0, 0.01]}


@pytest.fixture
def run(tmp_path):
    """A run directory holding a complete Model.ini with every kind of section and file."""
    keld_dir = tmp_path / "keld.model"
    data_dir = keld_dir / "data.files"
    data_dir.mkdir(parents=True)
    ini, dd = str(keld_dir / "Model.ini"), str(data_dir)

    def dat(name, matrix):
        S.keld_write_trellan_file(matrix, os.path.join(dd, name))
        return f"$kelddatadir/{name}"

    S.keld_problem_section(
        file=ini, data_dir=dd, result_dir=str(keld_dir / "results.files-%10.10d"), hyperpar=True,
        return_marginals=True, return_marginals_predictor=False, dic=True, cpo=False,
        gcpo={"enable": False, "num_level_sets": -1, "weights": None, "selection": np.array([1, 4])},
        po=True, mlik=True, quantiles=[0.025, 0.5, 0.975], smtp="default", q=False, openmp_strategy="default",
        graph=False, config="yes", likelihood_info=None, internal_opt=True, save_memory=None,
    )
    n = 6
    likelihoods = [
        ("gaussian", [1.0, 2.5, -0.3, np.nan, np.nan, np.nan], {"scale": [1, 2, 1, 1, 1, 1], "weights": [1, 1, 0.5, 1, 1, 1]},
         {"hyper": [GAUSS_HYPER], "link": "default", "__control__": "family", "__user_keys__": ("hyper",)}),
        ("binomial", [np.nan, np.nan, np.nan, 3, 0, 5], {"Ntrials": [1, 1, 1, 5, 5, 5]}, {"hyper": [], "link": "default"}),
    ]
    for i, (family, y, extra, control) in enumerate(likelihoods, start=1):
        created = create_data_file(y_orig=np.array(y), family=family, data_dir=dd, debug=False, reuse_names={}, **extra)
        S.keld_data_section(
            file=ini, family=family, file_data=created["file.data"], file_weights=created["file.weights"],
            file_attr=created["file.attr"], file_lp_scale=created["file.lp.scale"], control=control,
            i_family=str(i), link_covariates=None, data_dir=dd,
        )
    offset = dat("offset-123456789.dat", np.column_stack([np.arange(n, dtype=np.int64), np.full(n, 0.5)]))
    S.keld_predictor_section(
        file=ini, n=n, m=0, predictor_spec={"hyper": [PRED_HYPER], "compute": True, "quantiles": [0.5], "__user_keys__": ()},
        file_offset=offset, data_dir=dd, file_link_fitted_values=None,
    )
    control_fixed = {"mean": 0.0, "prec": 0.001, "mean_intercept": 0.0, "prec_intercept": 0.0, "cdf": [0.0]}
    hypers = []
    for j, (label, col) in enumerate([("(Intercept)", np.ones(n)), ("x", np.arange(n) / 2)], start=1):
        path = dat(f"fixed-{j}.dat", np.column_stack([np.arange(n), col]))
        hypers.append(S.keld_linear_section(file=ini, file_fixed=path, label=label, results_dir=f"fixed.effect{j:010d}",
                                            control_fixed=control_fixed, only_hyperparam=False))
    # Random component 1: model linear.
    path = dat("linear-1.dat", np.column_stack([np.arange(n), np.linspace(0, 1, n)]))
    hypers.append(S.keld_linear_section(file=ini, file_fixed=path, label="z", results_dir="fixed.effect0000000003",
                                        control_fixed=dict(control_fixed, mean=2.0, prec=0.5), only_hyperparam=False))
    # Random component 2: iid with two replicates and two groups, weights and id names.
    cov = dat("rand-2-cov.dat", np.column_stack([np.arange(n), np.array([0, 1, 2, 3, 4, -1], dtype=np.int64)]))
    loc = dat("rand-2-loc.dat", np.array([[1.0], [2.0], [3.0]]))
    weights = dat("rand-2-weights.dat", np.column_stack([np.arange(n), np.ones(n)]))
    S.write_id_names_file(["a", "b c", "line\nbreak"], os.path.join(dd, "rand-2-id-names.dat"))
    iid = {"id": "idx", "model": "IID", "hyper": [prec_record(1001)], "replicate": "r", "constr": False,
           "control_group": {"model": "exchangeable", "hyper": [prec_record(2001, 0.0)]}}
    rs_iid = S.keld_ffield_section(
        file=ini, file_loc=loc, file_cov=cov, file_id_names="$kelddatadir/rand-2-id-names.dat", n=3, nrep=2, ngroup=2,
        file_extraconstr=None, file_weights=weights, random_spec=iid, results_dir="random.effect0000000002",
        only_hyperparam=False, data_dir=dd,
    )
    # Random component 3: besag on a graph file, with an extra constraint.
    graph_file = tmp_path / "map.graph"
    graph_file.write_text("3\n1 1 2\n2 1 1\n3 0\n")
    dat("rand-3-cov.dat", np.column_stack([np.arange(n), np.array([0, 1, 2, 0, 1, 2], dtype=np.int64)]))
    dat("rand-3-loc.dat", np.array([1.0, 2.0, 3.0]))
    extra = dat("rand-3-extraconstr.dat", np.array([[1.0], [1.0], [0.0], [0.0]]))
    besag = {"id": EVIL, "model": "besag", "graph": str(graph_file), "hyper": [prec_record(3001)], "constr": False,
             "diagonal": 1e-4, "rankdef": 1, "scale.model": True, "adjust.for.con.comp": True}
    S.keld_ffield_section(
        file=ini, file_loc="$kelddatadir/rand-3-loc.dat", file_cov="$kelddatadir/rand-3-cov.dat", file_id_names=None,
        n=3, nrep=None, ngroup=None, file_extraconstr=extra, file_weights=None, random_spec=besag,
        results_dir="random.effect0000000003", only_hyperparam=False, data_dir=dd,
    )
    # Random component 4: generic with its structure matrix, no id (named by its section).
    dat("rand-4-loc.dat", np.array([1.0, 2.0]))
    generic = {"model": "generic", "Cmatrix": sp.csr_matrix(np.array([[2.0, -1.0], [-1.0, 2.0]])), "hyper": [prec_record(4001)]}
    S.keld_ffield_section(
        file=ini, file_loc="$kelddatadir/rand-4-loc.dat", file_cov=None, file_id_names=None, n=2, nrep=None, ngroup=None,
        file_extraconstr=None, file_weights=None, random_spec=generic, results_dir="random.effect0000000004",
        only_hyperparam=True, data_dir=dd,
    )
    S.keld_keld_section(file=ini, keld_spec={"strategy": "auto", "int_strategy": "eb", "__control__": "keld",
                                             "__user_keys__": ("strategy",)}, data_dir=dd, keld_mode="compact")
    S.keld_mode_section(file=ini, args={"theta": [1.0, -2.5], "restart": True, "fixed": False, "x": None}, data_dir=dd)
    S.keld_expert_section(file=ini, args={"cpo_manual": False, "label": EVIL}, data_dir=dd)
    S.keld_lincomb_section(file=ini, data_dir=dd, contr={"verbose": False},
                           lincomb={"lc one": {"(Intercept)": 1, "idx": [np.nan, 2.0, np.nan]}})
    S.keld_update_section(file=ini, data_dir=dd, contr={})
    S.keld_lp_scale_section(file=ini, contr={"hyper": [prec_record(5001)]}, data_dir=dd, write_hyper=False)
    S.keld_pardiso_section(file=ini, data_dir=dd, contr={"verbose": False, "nrhs": -1})
    S.keld_numa_section(file=ini, data_dir=dd, contr={"enable": 0})
    S.keld_stiles_section(file=ini, data_dir=dd, contr={"tile_size": 0})
    S.keld_taucs_section(file=ini, data_dir=dd, contr={"tolerance": 1e-9})
    return {"ini": ini, "dir": dd, "hypers": hypers, "iid": iid, "rs_iid": rs_iid}


def sections_of(run):
    with open(run["ini"], encoding="utf-8") as fh:
        return parse_document(fh.read())


def test_sections_come_in_the_driver_order(run):
    assert [name for name, _ in sections_of(run)] == [
        "KELD.Problem", "KELD.Data1", "KELD.Data2", "Predictor",
        "fixed.effect0000000001", "fixed.effect0000000002", "fixed.effect0000000003",
        "random.effect0000000002", "random.effect0000000003", "random.effect0000000004",
        "KELD.Keld", "KELD.Mode", "KELD.Expert", "KELD.Lincomb", "KELD.Update", "KELD.LpScale",
        "KELD.Pardiso", "KELD.Numa", "KELD.Stiles", "KELD.Taucs",
    ]
    assert all(next(iter(keys)) == "type" for _, keys in sections_of(run))


def test_every_value_reads_back(run):
    sec = dict(sections_of(run))
    problem = sec["KELD.Problem"]
    assert problem["data_dir"] == "data.files" and problem["result_dir"] == "results.files-%10.10d"
    assert [boolean(problem[k]) for k in ("hyperpar", "dic", "cpo", "po", "mlik", "internal_opt")] == [True, True, False, True, True, True]
    assert reals(problem["quantiles"]) == [0.025, 0.5, 0.975]
    assert text_value(problem["config"]) == "yes"
    assert "likelihood_info" not in problem and "save_memory" not in problem and "gcpo.weights" not in problem
    assert problem["gcpo.enable"] == "false" and int(problem["gcpo.num_level_sets"]) == -1
    assert list_items(problem["gcpo.selection"]) == ["1", "4"]

    gauss, binom = sec["KELD.Data1"], sec["KELD.Data2"]
    assert (gauss["likelihood"], binom["likelihood"]) == ("gaussian", "binomial")
    assert {k: gauss[k] for k in gauss if k.startswith("hyper0.")} == {
        "hyper0.hyperid": "65001", "hyper0.name": "log precision", "hyper0.short_name": "prec",
        "hyper0.initial": "4", "hyper0.fixed": "false", "hyper0.prior": "loggamma", "hyper0.param": "1 5e-05",
    }
    assert "lpscale" not in gauss and "weights" not in binom and gauss["link"] == "default"

    pred = sec["Predictor"]
    assert (int(pred["n"]), int(pred["m"]), boolean(pred["compute"])) == (6, 0, True)
    assert float(pred["hyper0.initial"]) == 13.81551 and boolean(pred["hyper0.fixed"])
    assert text_value(pred["hyper0.to.theta"]) == "function (x) <<NEWLINE>>log(x)"
    assert reals(pred["quantiles"]) == [0.5] and "A" not in pred

    intercept, x, z = sec["fixed.effect0000000001"], sec["fixed.effect0000000002"], sec["fixed.effect0000000003"]
    assert [(s["type"], text_value(s["label"]), float(s["mean"]), float(s["precision"])) for s in (intercept, x, z)] == [
        ("linear", "(Intercept)", 0.0, 0.0), ("linear", "x", 0.0, 0.001), ("linear", "z", 2.0, 0.5)]
    assert reals(x["cdf"]) == [0.0]

    iid, besag, generic = (sec[f"random.effect000000000{k}"] for k in (2, 3, 4))
    assert (iid["label"], iid["model"], int(iid["n"]), int(iid["nrep"]), int(iid["ngroup"])) == ("idx", "iid", 3, 2, 2)
    assert iid["control_group.model"] == "exchangeable" and iid["control_group.hyper0.hyperid"] == "2001"
    assert text_value(besag["label"]) == EVIL
    assert (besag["constr"], float(besag["diagonal"]), int(besag["rankdef"]), besag["scale.model"]) == ("false", 1e-4, 1, "true")
    assert "nrep" not in besag and "replicate" not in iid
    assert (generic["label"], generic["only_hyperparam"], generic["constr"]) == ("random.effect0000000004", "true", "false")

    assert text_value(sec["KELD.Keld"]["mode"]) == "compact" and sec["KELD.Keld"]["int_strategy"] == "eb"
    assert reals(sec["KELD.Mode"]["theta"]) == [1.0, -2.5] and "x" not in sec["KELD.Mode"]
    assert text_value(sec["KELD.Expert"]["label"]) == EVIL
    lincomb = sec["KELD.Lincomb"]
    assert (int(lincomb["count"]), text_value(lincomb["lincomb0.name"])) == (1, "lc one")
    assert [(text_value(lincomb[f"lincomb0.entry{j}.block"]), list_items(lincomb[f"lincomb0.entry{j}.index"]),
             reals(lincomb[f"lincomb0.entry{j}.weight"])) for j in (0, 1)] == [("(Intercept)", ["0"], [1.0]), ("idx", ["1"], [2.0])]
    assert not any(k.startswith("hyper") for k in sec["KELD.LpScale"])
    assert float(sec["KELD.Taucs"]["tolerance"]) == 1e-9 and int(sec["KELD.Pardiso"]["nrhs"]) == -1


def test_paths_name_existing_files_in_the_data_directory(run):
    for name, keys in sections_of(run)[1:]:  # the problem section's "graph" is a flag
        for key in ("filename", "attributes", "weights", "lpscale", "offset", "covariates", "locations",
                    "id.names", "extraconstraint", "graph", "Cmatrix", "A"):
            if key in keys:
                assert keys[key].startswith("$kelddatadir/")
                assert os.path.isfile(os.path.join(run["dir"], keys[key][len("$kelddatadir/"):]))


def test_a_later_run_finds_every_file_name(run):
    ref = parse_reference(run["ini"])
    assert ref["data"] == {"file.data": "lik-2-data.dat", "file.attr": "lik-2-attr.dat", "file.weights": "lik-1-weights.dat"}
    assert ref["predictor"] == {"offset": "offset-123456789.dat"}
    assert ref["fixed"] == ["fixed-1.dat", "fixed-2.dat", "linear-1.dat"]
    assert ref["random"] == [
        {"name": "random.effect0000000002", "type": "ffield", "covariates": "rand-2-cov.dat", "locations": "rand-2-loc.dat",
         "id.names": "rand-2-id-names.dat", "weights": "rand-2-weights.dat"},
        {"name": "random.effect0000000003", "type": "ffield", "covariates": "rand-3-cov.dat", "locations": "rand-3-loc.dat",
         "extraconstraint": "rand-3-extraconstr.dat"},
        {"name": "random.effect0000000004", "type": "ffield", "locations": "rand-4-loc.dat"},
    ]


def test_files_written_by_the_section_writers(run):
    sec = dict(sections_of(run))
    graph = os.path.join(run["dir"], sec["random.effect0000000003"]["graph"].split("/", 1)[1])
    assert open(graph).read() == "3\n1 1 2\n2 1 1\n3 0\n"
    rows, cols, values, shape = read_trellan(os.path.join(run["dir"], "random.effect0000000004-Cmatrix.dat"))
    dense = np.zeros(shape)
    dense[rows, cols] = values
    np.testing.assert_array_equal(dense, [[2.0, -1.0], [-1.0, 2.0]])
    names = open(os.path.join(run["dir"], "rand-2-id-names.dat"), encoding="utf-8").read().split("\n")
    assert [text_value(line) for line in names[:-1]] == ["a", "b c", "line\nbreak"]


def test_records_returned_to_the_driver(run):
    assert run["hypers"] == [{"label": "(Intercept)", "mean": 0.0, "prec": 0.0}, {"label": "x", "mean": 0.0, "prec": 0.001},
                             {"label": "z", "mean": 2.0, "prec": 0.5}]
    rs = run["rs_iid"]
    assert rs["hyper"] == run["iid"]["hyper"] and rs["control_group"]["hyper"][0]["hyperid"] == 2001
    assert rs is not run["iid"] and rs["model"] == "IID"


@pytest.mark.parametrize("rewrite", ["problem section", "replaced", "rewritten"])
def test_each_section_takes_the_data_directory_its_file_names_now(tmp_path, rewrite):
    # Writers remember the data directory of the file they read last while that file is as
    # their own appends left it; a Model.ini written anew in any other way is read again.
    first, second = tmp_path / "run-a", tmp_path / "run-b"
    for d in (first, second):
        (d / "data.files").mkdir(parents=True)
        S.keld_write_trellan_file(np.ones((2, 2)), str(d / "data.files" / "x.dat"))
    ini = str(tmp_path / "Model.ini")

    def problem(file, run):
        S.keld_problem_section(file=file, data_dir=str(run / "data.files"), result_dir=str(run / "results"))

    def covariates_of_a_new_section(run, k):
        S.keld_linear_section(file=ini, file_fixed=str(run / "data.files" / "x.dat"), label=f"x{k}",
                              results_dir=f"fixed.effect{k}")
        with open(ini, encoding="utf-8") as fh:
            return [line for line in fh.read().splitlines() if line.startswith("covariates")][-1]

    other = str(tmp_path / "other.ini")
    problem(other, second)
    problem(ini, first)
    assert covariates_of_a_new_section(first, 1) == "covariates = $kelddatadir/x.dat"
    assert covariates_of_a_new_section(first, 2) == "covariates = $kelddatadir/x.dat"
    if rewrite == "problem section":
        problem(ini, second)
    elif rewrite == "replaced":
        os.replace(other, ini)
    else:
        with open(other, encoding="utf-8") as src, open(ini, "w", encoding="utf-8") as fh:
            fh.write(src.read())
    assert covariates_of_a_new_section(second, 3) == "covariates = $kelddatadir/x.dat"
    assert covariates_of_a_new_section(first, 4) == f"covariates = {first / 'data.files' / 'x.dat'}"
