"""collect_keld_results: the driver, on results directories written by results_writer.

The block collectors are replaced on the module by stand-ins that record their calls and
return dictionaries with the keys of the real ones, so that these tests check the driver's
own work: the directory rules, its own files, the order of calls and of keys, and the merge.
"""

import os

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, element_block, f64_plain, text

KEYS = [
    "names.fixed", "summary.fixed", "marginals.fixed",
    "summary.lincomb", "marginals.lincomb", "size.lincomb",
    "summary.lincomb.derived", "marginals.lincomb.derived", "size.lincomb.derived",
    "mlik", "cpo", "gcpo", "po", "waic", "residuals",
    "model.random", "summary.random", "marginals.random", "size.random",
    "summary.linear.predictor", "marginals.linear.predictor", "summary.fitted.values",
    "marginals.fitted.values", "size.linear.predictor",
    "summary.hyperpar", "marginals.hyperpar", "internal.summary.hyperpar", "internal.marginals.hyperpar",
    "offset.linear.predictor",
    "model.spde2.blc", "summary.spde2.blc", "marginals.spde2.blc", "size.spde2.blc",
    "model.spde3.blc", "summary.spde3.blc", "marginals.spde3.blc", "size.spde3.blc",
    "logfile", "misc", "dic", "mode", "joint.hyper", "nhyper", "version", "Q", "graph", "model.matrix",
    "ok", "cpu.intern",
]

BLOCK_KEYS = {
    "_collect_fixed": ["names.fixed", "summary.fixed", "marginals.fixed"],
    "_collect_random": ["model.random", "summary.random", "marginals.random", "size.random"],
    "_collect_spde2_blc": ["model.spde2.blc", "summary.spde2.blc", "marginals.spde2.blc", "size.spde2.blc"],
    "_collect_spde3_blc": ["model.spde3.blc", "summary.spde3.blc", "marginals.spde3.blc", "size.spde3.blc"],
    "_collect_predictor": ["summary.linear.predictor", "marginals.linear.predictor", "summary.fitted.values",
                           "marginals.fitted.values", "size.linear.predictor"],
    "_collect_hyperpar": ["summary.hyperpar", "marginals.hyperpar", "internal.summary.hyperpar",
                          "internal.marginals.hyperpar"],
    "_collect_cpo": ["cpo", "pit", "failure"],
    "_collect_gcpo": ["gcpo", "kld", "mean", "sd", "groups"],
}


class Collectors:
    """Stand-ins for the block collectors, installed on the module for one test."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.out = {}  # name -> the value a stand-in returns (by default a filled dictionary)
        names = list(BLOCK_KEYS) + ["_collect_lincomb", "_collect_misc", "_collect_dic", "_collect_po",
                                    "_collect_waic_from_po", "_collect_mlik", "_collect_q", "_collect_graph",
                                    "_collect_model_matrix"]
        for name in names:
            monkeypatch.setattr(collect, name, self._stand_in(name), raising=False)

    def _stand_in(self, name):
        def collector(results_dir, **kwargs):
            self.calls.append((name, kwargs))
            if name in self.out:
                return self.out[name]
            if name in BLOCK_KEYS:
                return {k: f"{name}:{k}" for k in BLOCK_KEYS[name]}
            if name == "_collect_lincomb":
                suffix = ".derived" if kwargs["derived"] else ""
                return {f"{k}.lincomb{suffix}": f"lincomb{suffix}" for k in ("summary", "marginals", "size")}
            return {
                "_collect_misc": None, "_collect_dic": {"dic": 1.0}, "_collect_po": {"po": {"po": "po"}},
                "_collect_waic_from_po": {"waic": 2.0}, "_collect_mlik": {"mlik": "mlik"}, "_collect_q": None,
                "_collect_graph": {"graph": "graph"}, "_collect_model_matrix": {"model.matrix": "mm"},
            }[name]
        return collector

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def collectors(monkeypatch):
    return Collectors(monkeypatch)


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def collect_from(res, **kwargs):
    return collect.collect_keld_results(res.run_dir, **kwargs)


def test_full_collection(res, collectors, capsys):
    res.offsets([0.5, -1.0]).theta_mode([0.1, 0.2, 0.3]).x_mode([1.0, 2.0]).gitid("keld 1.2.3")
    res.cpu_intern(["cpu 1", "cpu 2"]).ok()
    collectors.out["_collect_misc"] = {"theta.tags": ["a", "b", "c"], "mode.status": 0.0}
    out = collect_from(res, debug=True)

    assert list(out) == KEYS
    np.testing.assert_array_equal(out["offset.linear.predictor"], [0.5, -1.0])
    np.testing.assert_array_equal(out["mode"]["theta"], [0.1, 0.2, 0.3])
    np.testing.assert_array_equal(out["mode"]["x"], [1.0, 2.0])
    assert list(out["mode"]) == ["theta", "x", "theta.tags", "mode.status", "log.posterior.mode"]
    assert out["mode"]["theta.tags"] == ["a", "b", "c"] and out["mode"]["mode.status"] == 0.0
    assert out["mode"]["log.posterior.mode"] is None
    assert out["nhyper"] == 3 and out["joint.hyper"] is None
    assert out["version"] == {"keld.call": "keld 1.2.3", "R.KELD": None}
    assert out["cpu.intern"] == ["cpu 1", "cpu 2"] and out["ok"] is True and out["logfile"] == []
    assert out["summary.fixed"] == "_collect_fixed:summary.fixed" and out["size.lincomb.derived"] == "lincomb.derived"
    assert out["cpo"] == {k: f"_collect_cpo:{k}" for k in BLOCK_KEYS["_collect_cpo"]}
    assert out["po"] == {"po": "po"} and out["waic"] == {"waic": 2.0} and out["dic"] == {"dic": 1.0}
    assert out["residuals"] == {"deviance.residuals": None}
    assert (out["mlik"], out["graph"], out["model.matrix"], out["Q"]) == ("mlik", "graph", "mm", None)
    assert out["misc"] is collectors.out["_collect_misc"]

    assert collectors.names() == [
        "_collect_misc", "_collect_fixed", "_collect_lincomb", "_collect_lincomb", "_collect_dic", "_collect_cpo",
        "_collect_gcpo", "_collect_po", "_collect_waic_from_po", "_collect_random", "_collect_predictor",
        "_collect_spde2_blc", "_collect_spde3_blc", "_collect_mlik", "_collect_q", "_collect_graph",
        "_collect_hyperpar", "_collect_model_matrix",
    ]
    assert collectors.calls[0][1] == {"debug": True}
    assert [kw for name, kw in collectors.calls if name == "_collect_lincomb"] == [{"derived": False}, {"derived": True}]
    labels = ["misc", "fixed", "lincomb", "lincomb*", "dic", "cpo", "gcpo", "po/waic", "random", "predictor",
              "spde2.blc", "spde3.blc", "mlik", "Q", "graph", "hyperpar", "model.matrix"]
    assert capsys.readouterr().out == "".join(f"[collect] {label}\n" for label in labels)


def test_every_key_without_any_block(res, collectors, capsys):
    res.minimal()
    for name, keys in BLOCK_KEYS.items():
        collectors.out[name] = dict.fromkeys(keys)
    out = collect_from(res)
    assert list(out) == KEYS
    assert out["residuals"] == {"deviance.residuals": None} and out["nhyper"] == 0 and out["joint.hyper"] is None
    assert out["summary.hyperpar"] is None and "_collect_hyperpar" not in collectors.names()
    assert out["offset.linear.predictor"].size == 0 and out["cpu.intern"] is None
    assert out["version"] == {"keld.call": None, "R.KELD": None}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("theta_values, nhyper", [([1.0], 0), ([], 0), ([3.0, 0.1, 0.2, 0.3], 3)])
def test_hyperparameters_follow_the_theta_mode(res, collectors, theta_values, nhyper):
    res.write(".theta_mode", f64_plain(theta_values)).minimal()
    res.joint([[0.1, 0.2, 0.3, -1.0, 0.5]])
    collectors.out["_collect_misc"] = {"theta.tags": ["a", "b", "c"]}
    out = collect_from(res)
    assert out["nhyper"] == nhyper and out["mode"]["theta"].size == nhyper
    assert ("_collect_hyperpar" in collectors.names()) == (nhyper > 0)
    assert (out["joint.hyper"] is None) == (nhyper == 0)


def test_only_hyperparameters(res, collectors):
    res.theta_mode([0.5]).minimal()
    out = collect_from(res, only_hyperparam=True)
    assert list(out) == KEYS
    assert collectors.names() == ["_collect_misc", "_collect_mlik", "_collect_q", "_collect_graph",
                                  "_collect_hyperpar", "_collect_model_matrix"]
    assert out["summary.fixed"] is None and out["size.spde3.blc"] is None and out["summary.lincomb.derived"] is None
    assert out["cpo"] == {"cpo": None, "pit": None, "failure": None}
    assert out["gcpo"] == {"gcpo": None, "kld": None, "mean": None, "sd": None, "groups": None}
    assert out["po"] is None and out["waic"] is None and out["dic"] is None
    assert out["residuals"] == {"deviance.residuals": None}
    assert out["mlik"] == "mlik" and out["model.matrix"] == "mm"


def test_not_a_directory(tmp_path, collectors, capsys):
    path = str(tmp_path / "nothing")
    assert collect.collect_keld_results(path, debug=True) is None
    assert capsys.readouterr().out == f"[collect] Not a directory: {path}\n"
    assert collectors.calls == []


def test_parent_directories(tmp_path, collectors, capsys):
    for name in ("keld.model-2", "keld.model-10"):
        Results(tmp_path, name).offsets([float(name[-1])]).ok()
    out = collect.collect_keld_results(str(tmp_path))
    assert out["offset.linear.predictor"].tolist() == [0.0]  # from keld.model-10
    assert collect.collect_keld_results(str(tmp_path), True, allow_parent=False) is None
    assert capsys.readouterr().out == f"[collect] No valid results.files(-NNNN...) with .ok under: {tmp_path}\n"


def test_dry_run(res, collectors):
    res.dryrun(["Model.ini written", "dry run"]).ok()  # no offsets: not needed
    assert collect_from(res, debug=True) == {"dryrun": ["Model.ini written", "dry run"]}
    assert collectors.calls == []


def test_dry_run_entry_that_is_a_directory(res, collectors):
    os.makedirs(res.join("dryrun"))
    res.ok()
    with pytest.raises(IsADirectoryError):
        collect_from(res)


def test_missing_offsets(res, collectors, capsys):
    res.theta_mode([1.0]).ok()
    path = os.path.join(res.path, "totaloffset", "totaloffset.dat")
    with pytest.raises(RuntimeError, match=f"^Missing required file: {path}$"):
        collect_from(res, debug=True)
    assert capsys.readouterr().out.splitlines()[-1] == "[collect] graph"


def test_unreadable_offsets_are_none(res, collectors):
    res.write("totaloffset/totaloffset.dat", b"\x00" * 5).ok()
    assert collect_from(res)["offset.linear.predictor"] is None


@pytest.mark.parametrize(
    "rows, tags, columns",
    [
        ([[0.1, 0.2, -1.0, 0.5], [0.3, 0.4, -2.0, 0.5]], ["a", "b"],
         ["a", "b", "Log posterior density", "Total integration weight (log.dens included)"]),
        ([[0.1, 0.2, -1.0, 0.5]], ["a", "b", "c"],
         ["a", "b", "Log posterior density", "Total integration weight (log.dens included)"]),
        ([[0.1, 0.2, -1.0, 0.5]], ["a"], None),
        ([[-1.0, 0.5], [-2.0, 0.5]], ["a", "b"], ["Log posterior density", "Total integration weight (log.dens included)"]),
        ([[-1.0, 0.5]], None, ["Log posterior density", "Total integration weight (log.dens included)"]),
    ],
)
def test_joint_table(res, collectors, rows, tags, columns):
    res.theta_mode([0.0]).joint(rows).minimal()
    collectors.out["_collect_misc"] = None if tags is None else {"theta.tags": tags}
    joint = collect_from(res)["joint.hyper"]
    if columns is None:
        assert joint is None
    else:
        assert isinstance(joint, pd.DataFrame) and list(joint.columns) == columns
        np.testing.assert_array_equal(joint.to_numpy(), rows)


@pytest.mark.parametrize("content", [b"", b"# only a comment\n1 2 x\n"])
def test_joint_table_empty_or_bad(res, collectors, content):
    res.theta_mode([0.0]).write("joint.dat", content).minimal()
    assert collect_from(res)["joint.hyper"] is None


LOG = text(["a\tb", "", "c"])
TAIL = ["", "*" * 72, ""]


@pytest.mark.parametrize(
    "first, second, expected",
    [
        ("log", None, ["a        b", "c", *TAIL]),
        (None, "log", ["a        b", "c"]),
        ("log", "log", ["a        b", "c", *TAIL, "a        b", "c"]),
        ("missing", None, TAIL),
        ("", "log", ["a        b", "c"]),
        (None, None, []),
    ],
)
def test_logfile(res, collectors, tmp_path, first, second, expected):
    res.minimal()
    (tmp_path / "log").write_bytes(LOG)
    names = {None: None, "": "", "log": str(tmp_path / "log"), "missing": str(tmp_path / "missing")}
    out = collect_from(res, file_log=names[first], file_log2=names[second])
    assert out["logfile"] == expected


def test_deviance_residuals_move_out_of_dic(res, collectors):
    res.minimal()
    residuals = np.array([0.1, -0.2])
    collectors.out["_collect_dic"] = {"dic": 1.0, "residuals.deviance": residuals}
    out = collect_from(res)
    assert out["residuals"]["deviance.residuals"] is residuals and out["dic"] == {"dic": 1.0}
    # Without predictive ordinates the dic block keeps the key.
    collectors.out["_collect_dic"] = {"dic": 1.0, "residuals.deviance": residuals}
    collectors.out["_collect_po"] = {}
    out = collect_from(res)
    assert out["residuals"] == {"deviance.residuals": None} and "residuals.deviance" in out["dic"]


def test_derived_matrices_take_the_combination_names(res, collectors):
    res.minimal()
    summary = pd.DataFrame({"ID": [2.0, 1.0, 7.0], "mean": [0.0, 0.0, 0.0]}, index=["L1", "L2", "L3"])
    collectors.out["_collect_lincomb"] = {"summary.lincomb.derived": summary}
    cor, cov = np.array([[1.0, 0.5], [0.5, 1.0]]), np.eye(3)
    collectors.out["_collect_misc"] = {"lincomb.derived.correlation.matrix": cor,
                                       "lincomb.derived.covariance.matrix": cov}
    misc = collect_from(res)["misc"]
    table = misc["lincomb.derived.correlation.matrix"]
    assert list(table.index) == ["L2", "L1"] and list(table.columns) == ["L2", "L1"]
    np.testing.assert_array_equal(table.to_numpy(), cor)
    assert misc["lincomb.derived.covariance.matrix"] is cov


def test_derived_matrices_left_alone_on_a_bad_summary(res, collectors):
    res.minimal()
    cor = np.eye(1)
    summary = pd.DataFrame({"ID": ["1", "x"]}, index=["L1", "L2"])  # "x" is no integer: nothing is relabelled
    collectors.out["_collect_lincomb"] = {"summary.lincomb.derived": summary}
    collectors.out["_collect_misc"] = {"lincomb.derived.correlation.matrix": cor}
    assert collect_from(res)["misc"]["lincomb.derived.correlation.matrix"] is cor


@pytest.mark.parametrize("content, call", [(text(["v1", "v2"]), "v1"), (b"", None)])
def test_version(res, collectors, content, call):
    res.write(".gitid", content).minimal()
    assert collect_from(res)["version"] == {"keld.call": call, "R.KELD": None}


def test_collector_errors_pass_through(res, collectors, monkeypatch):
    res.minimal()

    def broken(results_dir):
        raise RuntimeError("Invalid size.dat")

    monkeypatch.setattr(collect, "_collect_random", broken)
    with pytest.raises(RuntimeError, match="Invalid size.dat"):
        collect_from(res)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "Argument 'entry_dir' has incorrect type (expected str, got NoneType)"),
        (("x",), {"file_log": 3}, "Argument 'file_log' has incorrect type (expected str, got int)"),
        (("x",) * 7, {}, "collect_keld_results() takes at most 6 positional arguments (7 given)"),
        ((), {}, "collect_keld_results() takes at least 1 positional argument (0 given)"),
        (("x",), {"bogus": 1}, "collect_keld_results() got an unexpected keyword argument 'bogus'"),
        (("x",), {"entry_dir": "y"}, "collect_keld_results() got multiple values for keyword argument 'entry_dir'"),
    ],
)
def test_argument_errors(collectors, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        collect.collect_keld_results(*args, **kwargs)
    assert str(info.value) == message and collectors.calls == []


def test_flag_truth_errors_propagate(collectors):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        collect.collect_keld_results("x", debug=Bad())


def test_one_collection_lists_the_results_directory_once(res, monkeypatch):
    # Every block collector looks through the results directory; one collection lists it once,
    # and the next collection sees what was added in between.
    element_block(res, "random.effect1", tag="a", means=[1.0], sds=[0.5])
    res.minimal()
    listed = []
    listdir = os.listdir
    monkeypatch.setattr(os, "listdir", lambda path=".": listed.append(os.fspath(path)) or listdir(path))
    first = collect_from(res, allow_parent=False)
    assert listed.count(res.path) == 1 and list(first["summary.random"]) == ["a"]
    element_block(res, "random.effect2", tag="b", means=[2.0], sds=[0.5])
    second = collect_from(res, allow_parent=False)
    assert listed.count(res.path) == 2 and list(second["summary.random"]) == ["a", "b"]
    assert list(collect._collect_random(res.path)["summary.random"]) == ["a", "b"]
