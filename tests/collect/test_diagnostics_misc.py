"""The misc block."""

import os

import numpy as np
import pytest

import velmor.collect as collect
from results_writer import (Results, configs_postopt, configs_preopt, f64_counted, f64_plain, link_functions,
                            opt_trace, text, trellan_bytes)

NAN = float("nan")
KEYS = ["cov.intern", "cor.intern", "cov.intern.eigenvalues", "cov.intern.eigenvectors", "reordering",
        "theta.tags", "log.posterior.mode", "stdev.corr.negative", "stdev.corr.positive",
        "lincomb.derived.correlation.matrix", "lincomb.derived.covariance.matrix", "opt.directions",
        "mode.status", "nfunc", "warnings", "opt.trace", "configs", "to.theta", "from.theta"]


@pytest.fixture
def res(tmp_path):
    r = Results(tmp_path)
    os.makedirs(r.join("misc"))
    return r


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def test_no_misc_directory(tmp_path, capsys):
    r = Results(tmp_path)
    r.write("linkfunctions.names", text(["identity"]))
    assert collect._collect_misc(r.path, debug=True) is None
    assert capsys.readouterr().out == "collect misc from " + r.join("misc") + "\n"


def test_empty_misc_directory(res, capsys):
    block = collect._collect_misc(res.path)
    assert list(block) == KEYS
    assert all(v is None for v in block.values())
    assert capsys.readouterr().out == ""


def test_debug_lines_come_before_the_link_functions(res, capsys, monkeypatch):
    printed = []
    monkeypatch.setattr(collect, "_read_lines", lambda p: printed.append(capsys.readouterr().out) or None)
    collect._collect_misc(res.path, debug=1)
    where = "collect misc from " + res.join("misc")
    assert printed[-1] == where + " ...done\n"  # linkfunctions.names is read after both lines


@pytest.mark.parametrize("writer", [f64_plain, f64_counted])
def test_covariance_and_correlation(res, writer):
    res.write("misc/covmat-hyper-internal.dat", writer([2.7, 4, 1, 1, 9]))
    block = collect._collect_misc(res.path)
    same(block["cov.intern"], [[4, 1], [1, 9]])
    np.testing.assert_allclose(block["cor.intern"], [[1, 1 / 6], [1 / 6, 1]])


@pytest.mark.parametrize("values, shape", [([2, 4, 1, 1], None), ([0], (0, 0))])
def test_covariance_sizes(res, values, shape):
    res.write("misc/covmat-hyper-internal.dat", f64_plain(values))
    block = collect._collect_misc(res.path)
    if shape is None:
        assert block["cov.intern"] is None and block["cor.intern"] is None
    else:
        assert block["cov.intern"].shape == shape and block["cor.intern"].shape == shape


def test_eigen_files_and_reordering(res):
    res.write("misc/covmat-eigenvectors.dat", f64_plain([2, 1, 2, 3, 4]))
    res.write("misc/covmat-eigenvalues.dat", f64_plain([2, 0.5, 0.2]))
    res.write("misc/reordering.dat", f64_plain([3.0, 0.0, 1.9]))
    block = collect._collect_misc(res.path)
    same(block["cov.intern.eigenvectors"], [[1, 2], [3, 4]])
    same(block["cov.intern.eigenvalues"], [0.5, 0.2])
    same(block["reordering"], [3, 0, 1])
    assert block["reordering"].dtype == np.int32

    res.write("misc/covmat-eigenvalues.dat", f64_plain([3, 0.5, 0.2]))
    res.write("misc/reordering.dat", f64_plain([1, NAN]))
    block = collect._collect_misc(res.path)
    assert block["cov.intern.eigenvalues"] is None
    assert block["reordering"] is None


@pytest.mark.parametrize("file, values, error", [
    ("covmat-hyper-internal.dat", [NAN, 1], ValueError),
    ("covmat-eigenvectors.dat", [float("inf")], OverflowError),
    ("covmat-eigenvalues.dat", [NAN], ValueError),
    ("covmat-hyper-internal.dat", [-2, 1, 2, 3, 4], ValueError),
])
def test_unusable_dimensions_reach_the_caller(res, file, values, error):
    res.write("misc/" + file, f64_plain(values))
    with pytest.raises(error):
        collect._collect_misc(res.path)


def test_text_and_numeric_files(res):
    res.write("misc/theta-tags", text(["Precision", "Rho"]))
    res.write("misc/theta-from", text(["function (x) exp(x)"]))
    res.write("misc/theta-to", text(["function (x) log(x)"]))
    res.write("misc/warnings.txt", text(["slow"]))
    res.write("misc/log-posterior-mode.dat", "3.5 7\n")
    res.write("misc/mode-status.dat", f64_plain([0.0]))
    res.write("misc/nfunc.dat", "12\n")
    res.write("misc/stdev_corr_pos.dat", trellan_bytes([1.0, 2.0], 2, 1))
    res.write("misc/opt_directions.dat", trellan_bytes([1, 2, 3, 4], 2, 2, int32=True))
    block = collect._collect_misc(res.path)
    assert block["theta.tags"] == ["Precision", "Rho"]
    assert block["from.theta"] == ["function (x) exp(x)"] and block["to.theta"] == ["function (x) log(x)"]
    assert block["warnings"] == ["slow"]
    assert block["log.posterior.mode"] == 3.5 and type(block["log.posterior.mode"]) is float
    same(block["mode.status"], [0.0])
    same(block["nfunc"], [12.0])
    same(block["stdev.corr.positive"], [[1.0], [2.0]])
    same(block["opt.directions"], [[1, 3], [2, 4]])
    assert block["opt.directions"].dtype == np.int32
    assert block["stdev.corr.negative"] is None

    res.write("misc/log-posterior-mode.dat", b"")
    assert collect._collect_misc(res.path)["log.posterior.mode"] is None


def test_opt_trace(res):
    res.write("misc/opt-trace.dat", opt_trace(2, [5, 6, 7], [0.1, 0.2, 0.3], [1, 2, 3, 4, 5, 6]))
    trace = collect._collect_misc(res.path)["opt.trace"]
    assert list(trace) == ["f", "nfunc", "theta"]
    same(trace["f"], [0.1, 0.2, 0.3])
    same(trace["nfunc"], [5, 6, 7])
    assert trace["nfunc"].dtype == np.int32
    same(trace["theta"], [[1, 2], [3, 4], [5, 6]])

    res.write("misc/opt-trace.dat", opt_trace(2, [], [], []))
    assert collect._collect_misc(res.path)["opt.trace"]["theta"].shape == (0, 2)


@pytest.mark.parametrize("content", [opt_trace(2, [5, 6, 7], [0.1, 0.2, 0.3], [1, 2, 3, 4, 5, 6])[:-1],
                                     opt_trace(-2, [1], [1], []), b"\x02\0\0\0\xff\xff\xff\x7f"])
def test_opt_trace_unreadable(res, content):
    res.write("misc/opt-trace.dat", content)
    res.write("misc/theta-tags", text(["a"]))
    block = collect._collect_misc(res.path)
    assert block["opt.trace"] is None
    assert block["theta.tags"] == ["a"]


def test_link_functions(res):
    res.write("linkfunctions.names", text(["identity", "log", "logit"]))
    res.write("linkfunctions.link", link_functions([0, NAN, 2]))
    block = collect._collect_misc(res.path)
    assert list(block)[-2:] == ["linkfunctions", "family"]
    assert block["linkfunctions"]["names"] == ["identity", "log", "logit"]
    same(block["linkfunctions"]["link"], [1, NAN, 3])
    assert block["family"] is block["linkfunctions"]["link"]

    res.write("linkfunctions.link", link_functions([]))
    same(collect._collect_misc(res.path)["family"], [])


@pytest.mark.parametrize("setup", ["no names", "short", "negative count", "inside misc"])
def test_link_functions_absent(res, setup):
    if setup != "no names":
        res.write("linkfunctions.names", text(["identity"]))
    link = {"short": link_functions([0, 1])[:-1], "negative count": b"\xff\xff\xff\xff"}.get(
        setup, link_functions([0]))
    res.write(os.path.join("misc", "linkfunctions.link") if setup == "inside misc" else "linkfunctions.link", link)
    if setup == "inside misc":
        res.write("misc/linkfunctions.names", text(["identity"]))
        os.remove(res.join("linkfunctions.names"))
    block = collect._collect_misc(res.path)
    assert "linkfunctions" not in block and "family" not in block


def test_link_file_that_cannot_be_opened_reaches_the_caller(res):
    os.makedirs(res.join("linkfunctions.link"))
    with pytest.raises(IsADirectoryError):
        collect._collect_misc(res.path)


def postopt_file():
    b = {"log_post": 0, "log_post_orig": -5, "mean": [1], "improved_mean": [1], "skewness": [0], "offsets": [0],
         "Q": [1], "Qinv": [1], "prior_diag": [1]}
    return configs_postopt(1, [(0, 0)], [b])


def preopt_file():
    h = {"mpred": 0, "npred": 0, "mnpred": 0, "n": 1, "pairs": [(0, 0)]}
    return configs_preopt(h, [{"log_post": 0, "log_post_orig": 0, "mean": [1], "improved_mean": [1], "Q": [1],
                               "Qinv": [1]}])


@pytest.mark.parametrize("files, preopt", [({"config": postopt_file(), "config_preopt": preopt_file()}, False),
                                           ({"config_preopt": preopt_file()}, True),
                                           ({"config": b"broken", "config_preopt": preopt_file()}, True)])
def test_configurations_prefer_the_post_optimisation_file(res, monkeypatch, files, preopt):
    calls = []
    real = collect._collect_misc_configs_preopt
    monkeypatch.setattr(collect, "_collect_misc_configs_preopt", lambda d: calls.append(d) or real(d))
    for sub, data in files.items():
        res.write(f"misc/{sub}/configs.dat", data)
    configs = collect._collect_misc(res.path)["configs"]
    assert configs[".preopt"] is preopt
    assert calls == [res.join("misc")]  # the second file is read in every case
