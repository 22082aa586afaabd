"""DIC, CPO and PIT, predictive ordinates and WAIC, marginal likelihood and group-wise CPO."""

import math
import os

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, f64_counted, f64_plain, scattered, trellan_bytes

NAN = float("nan")


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def column(values, int32=False):
    """A per-observation trellan file: one column, dense."""
    return trellan_bytes(values, len(values), 1, int32=int32)


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


# --- DIC -------------------------------------------------------------------------------------

@pytest.mark.parametrize("collector", ["_collect_dic", "_collect_cpo", "_collect_po", "_collect_waic_from_po",
                                       "_collect_mlik", "_collect_gcpo", "_collect_misc", "_collect_q",
                                       "_collect_graph", "_collect_model_matrix"])
def test_results_dir_must_be_a_string(collector, res):
    with pytest.raises(TypeError, match="results_dir"):
        getattr(collect, collector)(None)
    with pytest.raises(TypeError, match="results_dir"):
        getattr(collect, collector)(type("S", (str,), {})(res.path))


@pytest.mark.parametrize("setup", ["none", "plain file", "no dic.dat", "three values"])
def test_dic_absent(res, setup):
    if setup == "plain file":
        res.write("dic", b"x")
    elif setup == "no dic.dat":
        res.write("dic/e_deviance.dat", column([1.0]))
    elif setup == "three values":
        res.write("dic/dic.dat", f64_plain([1, 2, 3]))
    assert collect._collect_dic(res.path) is None


@pytest.mark.parametrize("writer", [f64_plain, f64_counted])
def test_dic_summary_values(res, writer):
    res.write("dic/dic.dat", writer([30, 25, 5, 35]))
    block = collect._collect_dic(res.path)
    assert block == {"dic": 35.0, "p.eff": 5.0, "mean.deviance": 30.0, "deviance.mean": 25.0}
    assert list(block) == ["dic", "p.eff", "mean.deviance", "deviance.mean"]

    res.write("dic/dic.dat", writer([30, 25, 5, 35, 3, 2, 1, 7, 99]))
    block = collect._collect_dic(res.path)
    assert list(block)[4:] == ["mean.deviance.sat", "deviance.mean.sat", "dic.sat"]
    assert (block["mean.deviance.sat"], block["deviance.mean.sat"], block["dic.sat"]) == (3.0, 2.0, 7.0)


def test_dic_local_values_and_family_totals(res):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/family_idx.dat", column([0, 1, 0], int32=True))
    res.write("dic/e_deviance.dat", column([2.0, 3.0, 4.0]))
    res.write("dic/deviance_e.dat", column([1.0, 2.0, 2.0]))
    block = collect._collect_dic(res.path)
    same(block["local.dic"], [3, 4, 6])
    same(block["local.p.eff"], [1, 1, 2])
    same(block["family"], [1.0, 2.0, 1.0])
    assert block["family"].dtype == np.float64
    same(block["family.dic"], [9, 4])
    same(block["family.p.eff"], [3, 1])
    same(block["family.dic.sat"], [0, 0])
    assert "local.dic.sat" not in block and "residuals.deviance" not in block
    assert list(block)[4:] == ["family", "local.dic", "local.p.eff", "family.dic", "family.dic.sat", "family.p.eff"]


def test_dic_family_totals_skip_nan_and_empty_families(res):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/family_idx.dat", column([2.0, 2.0, 2.5]))
    res.write("dic/e_deviance.dat", column([1.0, NAN, 5.0]))
    res.write("dic/deviance_e.dat", column([1.0, 0.0, 0.0]))
    block = collect._collect_dic(res.path)
    same(block["family"], [3.0, 3.0, 3.5])
    same(block["family.dic"], [0, 0, 1])  # NaN skipped; 3.5 is no family; families 1, 2 empty


def test_dic_family_matrix_is_flattened_row_by_row(res):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/family_idx.dat", trellan_bytes([0, 1, 2, 3], 2, 2, int32=True))  # column-major
    same(collect._collect_dic(res.path)["family"], [1.0, 3.0, 2.0, 4.0])


@pytest.mark.parametrize("values, family, totals", [
    ([NAN, NAN], [NAN, NAN], None),   # no family number: no totals
    ([-1.0], [0.0], []),              # k = 0: empty totals
])
def test_dic_degenerate_families(res, values, family, totals):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/family_idx.dat", column(values))
    block = collect._collect_dic(res.path)
    same(block["family"], family)
    if totals is None:
        assert "family.dic" not in block
    else:
        same(block["family.dic"], totals)


def test_dic_sparse_family_file_counts_as_absent(res):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/family_idx.dat", trellan_bytes([0.0], 2, 1, sparse=([0], [0])))
    assert "family" not in collect._collect_dic(res.path)


def test_dic_deviance_residuals(res):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/e_deviance_sat.dat", column([4.0, NAN, -1.0, 9.0]))
    res.write("dic/sign.dat", column([1.0, -1.0, 1.0, NAN]))
    block = collect._collect_dic(res.path)
    same(block["residuals.deviance"], [2.0, NAN, 0.0, 0.0])
    assert "local.dic.sat" not in block

    res.write("dic/deviance_e_sat.dat", column([1.0, 1.0, 1.0, 1.0]))
    same(collect._collect_dic(res.path)["local.dic.sat"], [7.0, NAN, -3.0, 17.0])


def test_dic_int32_files_keep_numpy_arithmetic(res):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    res.write("dic/e_deviance.dat", column([3, 5], int32=True))
    res.write("dic/deviance_e.dat", column([1, 2], int32=True))
    block = collect._collect_dic(res.path)
    same(block["local.dic"], [5.0, 8.0])
    assert block["local.dic"].dtype == np.float64
    assert block["local.p.eff"].dtype == np.int32


@pytest.mark.parametrize("files, error", [
    ({"e_deviance.dat": [1.0, 2.0], "deviance_e.dat": [1.0]}, ValueError),
    ({"e_deviance.dat": [1.0], "deviance_e.dat": [1.0], "family_idx.dat": [0.0, 0.0]}, IndexError),
    ({"family_idx.dat": [math.inf]}, OverflowError),
    ({"family_idx.dat": [-2.0]}, ValueError),
])
def test_dic_unusable_content_reaches_the_caller(res, files, error):
    res.write("dic/dic.dat", f64_plain([0, 0, 0, 0]))
    for name, values in files.items():
        res.write("dic/" + name, column(values))
    with pytest.raises(error):
        collect._collect_dic(res.path)


# --- CPO, PIT, failures ----------------------------------------------------------------------

def test_cpo_absent(res):
    assert collect._collect_cpo(res.path) == {"cpo": None, "pit": None, "failure": None}
    res.write("cpo", b"")
    assert collect._collect_cpo(res.path) == {"cpo": None, "pit": None, "failure": None}


def test_cpo_scatters_pairs_by_position(res):
    res.write("cpo/cpo.dat", scattered(3, [(2, 0.7), (0, 0.1)]))
    res.write("cpo/pit.dat", b"")
    res.write("cpo/failure.dat", f64_counted([4]))
    out = collect._collect_cpo(res.path)
    assert list(out) == ["cpo", "pit", "failure"]
    same(out["cpo"], [0.1, NAN, 0.7])
    assert out["pit"] is None
    same(out["failure"], [NAN] * 4)


@pytest.mark.parametrize("values, expected", [
    ([0], []),
    ([3, 1.9, 0.5], [NAN, 0.5, NAN]),
    ([2, 0, 1, 0, 2], [2, NAN]),  # a repeated position: the later value stands
])
def test_cpo_vectors(res, values, expected):
    res.write("cpo/pit.dat", f64_plain(values))
    same(collect._collect_cpo(res.path)["pit"], expected)


def test_cpo_unreadable_form_is_none_for_that_file_only(res):
    res.write("cpo/cpo.dat", b"\0" * 9)
    res.write("cpo/pit.dat", scattered(1, [(0, 0.5)]))
    out = collect._collect_cpo(res.path)
    assert out["cpo"] is None
    same(out["pit"], [0.5])


@pytest.mark.parametrize("values, error", [
    ([2, 2, 0.5], IndexError),         # position equal to n
    ([2, -1, 0.5], IndexError),        # negative position
    ([NAN], ValueError),
    ([math.inf], OverflowError),
    ([-1], ValueError),
    ([2, 0, 0.5, 1], ValueError),      # a position without its value
])
def test_cpo_unusable_content_reaches_the_caller(res, values, error):
    res.write("cpo/pit.dat", f64_plain(values))
    with pytest.raises(error, match="pit.dat"):
        collect._collect_cpo(res.path)


# --- predictive ordinates and WAIC -----------------------------------------------------------

@pytest.mark.parametrize("setup", ["none", "plain file", "no po.dat", "empty po.dat"])
def test_po_absent(res, setup):
    if setup == "plain file":
        res.write("po", b"")
    elif setup == "no po.dat":
        os.makedirs(res.join("po"))
    elif setup == "empty po.dat":
        res.write("po/po.dat", b"")
    assert collect._collect_po(res.path) == {"po": None}
    assert collect._collect_waic_from_po(res.path) is None


@pytest.mark.parametrize("order", [1, -1])
@pytest.mark.parametrize("writer", [f64_plain, f64_counted])
def test_po_and_waic(res, order, writer):
    triples = [(0, 0.5, 0.1), (2.9, 0.25, 0.2)][::order]
    res.write("po/po.dat", writer([3, *[v for t in triples for v in t]]))
    same(collect._collect_po(res.path)["po"]["po"], [0.5, NAN, 0.25])
    w = collect._collect_waic_from_po(res.path)
    assert list(w) == ["waic", "p.eff", "local.waic", "local.p.eff"]
    assert w["waic"] == pytest.approx(-2 * ((math.log(0.5) + math.log(0.25)) - (0.1 + 0.2)))
    assert w["p.eff"] == pytest.approx(0.3)
    assert type(w["waic"]) is float
    same(w["local.p.eff"], [0.1, NAN, 0.2])
    np.testing.assert_allclose(w["local.waic"], [-2 * (math.log(0.5) - 0.1), NAN, -2 * (math.log(0.25) - 0.2)])


def test_waic_skips_non_positive_ordinates_without_warning(res):
    res.write("po/po.dat", f64_plain([2, 0, 0.0, 0.3, 1, 0.5, 0.1]))
    with np.errstate(all="raise"):
        w = collect._collect_waic_from_po(res.path)
    same(w["local.waic"][:1], [NAN])
    assert w["p.eff"] == pytest.approx(0.4)
    assert w["waic"] == pytest.approx(-2 * (math.log(0.5) - 0.4))


def test_waic_of_no_ordinates(res):
    res.write("po/po.dat", f64_plain([4]))
    w = collect._collect_waic_from_po(res.path)
    assert (w["waic"], w["p.eff"]) == (0.0, 0.0)
    same(w["local.waic"], [NAN] * 4)


@pytest.mark.parametrize("collector", ["_collect_po", "_collect_waic_from_po"])
@pytest.mark.parametrize("values", [[1, 1, 0.5, 0.1], [2, 0, 0.5]])
def test_po_unusable_content_reaches_the_caller(res, collector, values):
    res.write("po/po.dat", f64_plain(values))
    with pytest.raises((IndexError, ValueError), match="po.dat"):
        getattr(collect, collector)(res.path)


# --- marginal likelihood ---------------------------------------------------------------------

@pytest.mark.parametrize("content", [None, b"", f64_plain([1.0])])
def test_mlik_absent(res, content):
    if content is not None:
        res.write("marginal-likelihood/marginal-likelihood.dat", content)
    assert collect._collect_mlik(res.path) == {"mlik": None}


@pytest.mark.parametrize("content", [f64_plain([-12.5, -11.5]), f64_counted([-12.5, -11.5]),
                                     f64_plain([-12.5, -11.5, 3.0])])
def test_mlik_series(res, content):
    res.write("marginal-likelihood/marginal-likelihood.dat", content)
    s = collect._collect_mlik(res.path)["mlik"]
    assert list(s.index) == ["log marginal-likelihood (integration)", "log marginal-likelihood (Gaussian)"]
    assert s.tolist() == [-12.5, -11.5]
    assert s.dtype == np.float64 and s.name is None


@pytest.mark.parametrize("infer_string", [False, True])
def test_mlik_series_is_the_constructors(res, infer_string):
    res.write("marginal-likelihood/marginal-likelihood.dat", f64_plain([-12.5, -11.5]))
    labels = ["log marginal-likelihood (integration)", "log marginal-likelihood (Gaussian)"]
    with pd.option_context("future.infer_string", infer_string):
        got = collect._collect_mlik(res.path)["mlik"]
        pd.testing.assert_series_equal(got, pd.Series([-12.5, -11.5], index=labels, dtype="float64"),
                                       check_index_type=True, check_exact=True)


# --- group-wise CPO --------------------------------------------------------------------------

GCPO_NONE = {"gcpo": None, "kld": None, "mean": None, "sd": None, "groups": None}


def test_gcpo_absent(res):
    assert collect._collect_gcpo(res.path) == GCPO_NONE
    res.write("gcpo/gcpo.dat", b"")
    assert collect._collect_gcpo(res.path) == GCPO_NONE


@pytest.mark.parametrize("writer", [f64_plain, f64_counted])
def test_gcpo_blocks_and_groups(res, writer):
    res.write("gcpo/gcpo.dat", writer([2, 0.9, 0.8, 0.01, 0.02, 1.5, 2.5, 0.3, 0.4,
                                       2.7, 0, 1, 1.0, 0.6, -1, 0.5, 3, 4, 5]))
    out = collect._collect_gcpo(res.path)
    assert list(out) == ["gcpo", "kld", "mean", "sd", "groups"]
    same(out["gcpo"], [0.9, 0.8])
    same(out["kld"], [0.01, 0.02])
    same(out["mean"], [1.5, 2.5])
    same(out["sd"], [0.3, 0.4])
    g = out["groups"]
    assert len(g) == 4
    same(g[0]["idx"], [0.0, 1.0])
    same(g[0]["corr"], [1.0, 0.6])
    assert g[1] == {"idx": None, "corr": None} and g[2] == {"idx": None, "corr": None}
    same(g[3]["idx"], [4.0, 5.0])  # cut at the end of the file
    same(g[3]["corr"], [])


def test_gcpo_short_file_gives_short_blocks(res):
    res.write("gcpo/gcpo.dat", f64_plain([3, 0.5, 0.6]))
    out = collect._collect_gcpo(res.path)
    same(out["gcpo"], [0.5, 0.6])
    same(out["sd"], [])
    assert out["groups"] == []


@pytest.mark.parametrize("values", [[NAN], [1, 0.5, 0.1, 0.2, 0.3, NAN], [-1]])
def test_gcpo_unusable_counts_reach_the_caller(res, values):
    res.write("gcpo/gcpo.dat", f64_plain(values))
    with pytest.raises(ValueError, match="gcpo.dat"):
        collect._collect_gcpo(res.path)
