"""The saved latent-field configurations of misc/config and misc/config_preopt."""

import math

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, configs_postopt, configs_preopt, text, trellan_bytes

NAN = float("nan")


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def misc(res):
    return res.join("misc")


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def entries(m):
    """The (row, column, value) entries of a SparseMatrixValue, in stored order."""
    if isinstance(m, dict):
        return list(zip(m["rows"].tolist(), m["cols"].tolist(), m["data"].tolist()))
    return list(zip(m.row.tolist(), m.col.tolist(), m.data.tolist()))


def block(lp=0.0, lp_orig=0.0, **kw):
    b = {"log_post": lp, "log_post_orig": lp_orig, "theta": [], "mean": [1, 2], "improved_mean": [3, 4],
         "skewness": [0.5, 0.6], "offsets": [10, 20], "Q": [5, -1, 4], "Qinv": [0.3, 0.1, 0.4],
         "prior_diag": [7, 8]}
    b.update(kw)
    return b


PAIRS = [(0, 0), (0, 1), (1, 1)]


# --- after the optimisation ------------------------------------------------------------------

def test_postopt_missing_file_is_none_whatever_else_exists(res):
    res.write("misc/config/theta-tag.dat", text(["a"]))
    res.write("misc/config/start.dat", text(["0"]))
    assert collect._collect_misc_configs(misc(res)) is None


def test_postopt_record(res):
    res.write("misc/config/configs.dat",
              configs_postopt(2, PAIRS, [block(-3, -10, theta=[0.1, 0.2]), block(-1, -12, theta=[0.3, 0.4])],
                              ntheta=2))
    res.write("misc/config/theta-tag.dat", text(["log precision", "rho"]))
    res.write("misc/config/start.dat", text(["0", "5", "12.7"]))
    res.write("misc/config/n.dat", text(["5", "7"]))
    rec = collect._collect_misc_configs(misc(res))
    assert list(rec) == [".preopt", "n", "nz", "ntheta", "i", "j", "nconfig", "constr", "contents",
                         "max.log.posterior", "config"]
    assert (rec[".preopt"], rec["n"], rec["nz"], rec["ntheta"], rec["nconfig"]) == (False, 2, 3, 2, 2)
    same(rec["i"], [0, 0, 1])
    same(rec["j"], [0, 1, 1])
    assert rec["i"].dtype == np.int32
    assert rec["constr"] is None
    assert rec["contents"] == {"tag": [], "start": [1, 6, 13], "length": [5, 7]}
    assert rec["max.log.posterior"] == -10.0

    first, second = rec["config"]
    assert list(first) == [".preopt", "theta", "log.posterior", "log.posterior.orig", "mean", "improved.mean",
                           "skewness", "Q", "Qinv", "Qprior.diag"]
    assert (first["log.posterior"], second["log.posterior"]) == (-2.0, 0.0)
    assert (first["log.posterior.orig"], second["log.posterior.orig"]) == (0.0, -2.0)
    assert isinstance(first["theta"], pd.Series)
    assert list(first["theta"].index) == ["log precision", "rho"]
    same(second["theta"], [0.3, 0.4])
    same(first["mean"], [11, 22])
    same(first["improved.mean"], [13, 24])
    same(first["skewness"], [0.5, 0.6])
    same(first["Qprior.diag"], [7, 8])
    assert first["Q"].shape == (2, 2)
    assert entries(first["Q"]) == [(0, 0, 5), (0, 1, -1), (1, 1, 4), (1, 0, -1)]
    assert entries(first["Qinv"]) == [(0, 0, 0.3), (0, 1, 0.1), (1, 1, 0.4), (1, 0, 0.1)]
    same(first["Q"].toarray(), [[5, -1], [-1, 4]])


@pytest.mark.parametrize("tags", [None, ["a", "b", "c"]])
def test_postopt_theta_unlabelled_without_one_tag_per_value(res, tags):
    res.write("misc/config/configs.dat", configs_postopt(2, PAIRS, [block(theta=[0.1, 0.2])], ntheta=2))
    if tags:
        res.write("misc/config/theta-tag.dat", text(tags))
    theta = collect._collect_misc_configs(misc(res))["config"][0]["theta"]
    assert isinstance(theta, np.ndarray)
    same(theta, [0.1, 0.2])


def test_postopt_constraints_and_no_blocks(res):
    data = configs_postopt(3, [], [], constraints=([1, 2, 3, 4, 5, 6], [0.5, 1.5]), nconfig=-2)
    res.write("misc/config/configs.dat", data)
    rec = collect._collect_misc_configs(misc(res))
    assert rec["nconfig"] == -2
    assert rec["config"] == [] and rec["max.log.posterior"] is None
    assert list(rec["constr"]) == ["nc", "A", "e"]
    assert rec["constr"]["nc"] == 2
    same(rec["constr"]["A"], [[1, 2, 3], [4, 5, 6]])
    same(rec["constr"]["e"], [0.5, 1.5])


def test_postopt_nan_in_the_first_block_wins_the_maximum(res):
    res.write("misc/config/configs.dat", configs_postopt(2, PAIRS, [block(0, NAN), block(0, -1)]))
    rec = collect._collect_misc_configs(misc(res))
    assert math.isnan(rec["max.log.posterior"])
    assert all(math.isnan(c["log.posterior.orig"]) for c in rec["config"])


def test_postopt_mirrored_pairs_stay_separate(res):
    b = block(Q=[1, 2], Qinv=[3, 4])
    res.write("misc/config/configs.dat", configs_postopt(2, [(0, 1), (1, 0)], [b]))
    q = collect._collect_misc_configs(misc(res))["config"][0]["Q"]
    assert entries(q) == [(0, 1, 1), (1, 0, 2), (1, 0, 1), (0, 1, 2)]


def test_postopt_without_scipy_gives_dictionaries(res, monkeypatch):
    monkeypatch.setattr(collect, "_HAS_SCIPY", False)
    res.write("misc/config/configs.dat", configs_postopt(2, PAIRS, [block()]))
    q = collect._collect_misc_configs(misc(res))["config"][0]["Q"]
    assert list(q) == ["rows", "cols", "data", "shape"]
    assert q["rows"].dtype == np.int32 and q["data"].dtype == np.float64
    assert q["shape"] == (2, 2)
    assert entries(q) == [(0, 0, 5), (0, 1, -1), (1, 1, 4), (1, 0, -1)]


@pytest.mark.parametrize("case", ["one byte short", "inside the header", "a word for a start",
                                  "an empty start line", "row index equal to n", "billions of blocks",
                                  "a directory"])
def test_postopt_unreadable_files_are_none(res, case):
    whole = configs_postopt(2, PAIRS, [block()])
    path = "misc/config/configs.dat"
    if case == "one byte short":
        res.write(path, whole[:-1])
    elif case == "inside the header":
        res.write(path, whole[:10])
    elif case in ("a word for a start", "an empty start line"):
        res.write(path, whole)
        res.write("misc/config/start.dat", text(["0", "five"] if case == "a word for a start" else [""]))
    elif case == "row index equal to n":
        res.write(path, configs_postopt(2, [(2, 0)], [block(Q=[1], Qinv=[1])]))
    elif case == "billions of blocks":
        res.write(path, configs_postopt(2, PAIRS, [block()], nconfig=2**31 - 1))
    else:
        res.write(path + "/x", b"")
    assert collect._collect_misc_configs(misc(res)) is None


# --- before the optimisation -----------------------------------------------------------------

def pre_header(**kw):
    h = {"lite": 0, "mpred": 0, "npred": 0, "mnpred": 0, "Npred": 0, "n": 2, "pairs": PAIRS, "prior_pairs": [],
         "ntheta": 0, "offsets": []}
    h.update(kw)
    return h


def pre_block(lp=0.0, **kw):
    b = {"log_post": lp, "log_post_orig": lp, "mean": [1, 2], "improved_mean": [3, 4], "Q": [5, -1, 4],
         "Qinv": [0.3, 0.1, 0.4], "Qprior": [], "flags": (0.0, 0.0)}
    b.update(kw)
    return b


def test_preopt_missing_file_is_none(res):
    res.write("misc/config_preopt/A.dat", trellan_bytes([1.0], 1, 1))
    assert collect._collect_misc_configs_preopt(misc(res)) is None


def test_preopt_record(res):
    h = pre_header(lite=5, mpred=2, npred=3, mnpred=5, Npred=2, n=3, pairs=[(0, 0)], prior_pairs=[(0, 0), (2, 1)],
                   ntheta=2, offsets=[1, 2, 3, 4, 5])
    b = pre_block(-1, theta=[0.1, 0.2], mean=[1, 2, 3], improved_mean=[4, 5, 6], Q=[9], Qinv=[0.5], Qprior=[7, 3],
                  flags=(1.0, NAN), cpo=[1, 2, 3, 4, 5, 6],
                  payload=(1.0, [10, 11, 12, 13, 14], [0.1, 0.2, 0.3, 0.4, 0.5]))
    res.write("misc/config_preopt/configs.dat", configs_preopt(h, [b, pre_block(-3, **{k: b[k] for k in (
        "theta", "mean", "improved_mean", "Q", "Qinv", "Qprior")})], stride=400))
    res.write("misc/config_preopt/theta-tag.dat", text(["a", "b"]))
    res.write("misc/config_preopt/A.dat", trellan_bytes(np.arange(24.0), 4, 6))
    rec = collect._collect_misc_configs_preopt(misc(res))
    assert list(rec) == [".preopt", "lite", "mpred", "npred", "mnpred", "Npred", "n", "nz", "prior_nz", "ntheta",
                         "i", "j", "iprior", "jprior", "nconfig", "constr", "offsets", "contents", "A", "pA",
                         "max.log.posterior", "config"]
    assert rec[".preopt"] is True and rec["lite"] is True
    assert (rec["mpred"], rec["npred"], rec["mnpred"], rec["Npred"], rec["prior_nz"]) == (2, 3, 5, 2, 2)
    same(rec["iprior"], [0, 2])
    same(rec["offsets"], [1, 2, 3, 4, 5])
    assert rec["A"].shape == (4, 6)
    assert rec["pA"].shape == (0, 4) and rec["pA"].dtype == np.float64
    assert rec["max.log.posterior"] == -1.0

    first, second = rec["config"]
    assert list(first) == ["theta", "log.posterior", "log.posterior.orig", "mean", "improved.mean", "Q", "Qinv",
                           "Qprior", "cpodens.moments", "gcpodens.moments", "arg.str", "ll.info", "APredictor",
                           "Predictor"]
    assert list(first["theta"].index) == ["a", "b"]
    assert (first["log.posterior"], second["log.posterior"]) == (0.0, -2.0)
    same(first["mean"], [1, 2, 3])  # not shifted by the header's offsets
    assert entries(first["Qprior"]) == [(0, 0, 7), (2, 1, 3), (1, 2, 3)]
    same(first["cpodens.moments"], [[1, 2, 3], [4, 5, 6]])
    assert first["gcpodens.moments"].shape == (0, 3)
    assert first["arg.str"] is None and first["ll.info"] is None
    same(first["APredictor"], [[11, 0.1], [13, 0.2]])
    same(first["Predictor"], [[15, 0.3], [17, 0.4], [19, 0.5]])
    assert second["APredictor"].shape == (0, 2) and second["Predictor"].shape == (0, 2)


def test_preopt_blocks_are_found_by_the_stride(res):
    # Each block takes 120 bytes with its payload flag; 8 unused bytes follow it, and one byte
    # after the last whole stride is never read.
    blocks = [pre_block(-1, payload=(0.0, [], [])), pre_block(-4, mean=[7, 8], payload=(0.0, [], []))]
    res.write("misc/config_preopt/configs.dat", configs_preopt(pre_header(), blocks, stride=128, tail=b"\0"))
    rec = collect._collect_misc_configs_preopt(misc(res))
    assert [c["log.posterior"] for c in rec["config"]] == [0.0, -3.0]
    same(rec["config"][1]["mean"], [7, 8])


@pytest.mark.parametrize("mpred, npred, mnpred, apredictor, predictor", [
    (0, 3, 3, (0, 2), [[10, 1], [11, 2], [12, 3]]),
    (2, 3, 4, [[10, 1], [11, 2]], (0, 2)),  # too short for Predictor: APredictor stays
])
def test_preopt_payload_rows(res, mpred, npred, mnpred, apredictor, predictor):
    h = pre_header(mpred=mpred, npred=npred, mnpred=mnpred, offsets=[0] * mnpred)
    payload = (1.0, [10, 11, 12, 13][:mnpred], [1, 2, 3, 4][:mnpred])
    res.write("misc/config_preopt/configs.dat", configs_preopt(h, [pre_block(payload=payload)]))
    c = collect._collect_misc_configs_preopt(misc(res))["config"][0]
    for got, want in ((c["APredictor"], apredictor), (c["Predictor"], predictor)):
        if isinstance(want, tuple):
            assert got.shape == want
        else:
            same(got, want)


def test_preopt_pa_follows_a(res):
    res.write("misc/config_preopt/configs.dat", configs_preopt(pre_header(), []))
    assert collect._collect_misc_configs_preopt(misc(res))["pA"].shape == (0, 0)
    res.write("misc/config_preopt/pA.dat", b"not a matrix")
    assert collect._collect_misc_configs_preopt(misc(res))["pA"] is None


@pytest.mark.parametrize("case", ["header ends inside offsets", "block ends inside Qprior", "hostile block count"])
def test_preopt_unreadable_files_are_none(res, case):
    if case == "header ends inside offsets":
        data = configs_preopt(pre_header(mnpred=3, offsets=[1, 2]), [])
    elif case == "block ends inside Qprior":
        data = configs_preopt(pre_header(prior_pairs=[(0, 0), (1, 1)]), [pre_block(Qprior=[1, 2])])[:-40]
    else:
        data = configs_preopt(pre_header(nconfig=2**31 - 1), [pre_block()])
    res.write("misc/config_preopt/configs.dat", data)
    assert collect._collect_misc_configs_preopt(misc(res)) is None
