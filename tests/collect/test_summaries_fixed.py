"""Fixed-effect summaries."""

import math
import os

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, single_block

Z = 1.959963984540054


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def effect(k):
    return "fixed.effect%010d" % k  # the engine's directory of component k


def test_engine_values_and_gaussian_fallbacks(res):
    # Component 1 carries everything the engine writes; component 2 only its mean and sd, so
    # its quantiles are mean + z sd and its mode the mean; the intercept comes last.
    single_block(res, effect(1), tag="x", summary=[1, 0.4, 0.2],
                 quantiles=[[0.975, 0.8], [0.025, 0.1], [0.5, 0.45]], mode=0.42,
                 cdf=[[1.5, 0.99], [1.0, 0.97]], kld=[0, 0.25], density=[[0, 1], [1, 2], [2, 0.5]])
    single_block(res, effect(2), tag="z", summary=[2, 3.0, 0.5])
    single_block(res, "intercept", tag="(Intercept)", summary=[0, -1.0, 2.0], kld=[0, 0.1, 1, 0.3])
    out = collect._collect_fixed(res.path)

    assert list(out) == ["names.fixed", "summary.fixed", "marginals.fixed"]
    assert out["names.fixed"] == ["x", "z", "(Intercept)"]
    table = out["summary.fixed"]
    assert list(table.columns) == ["mean", "sd", "0.025quant", "0.5quant", "0.975quant", "mode", "1cdf", "1.5cdf", "kld"]
    assert list(table.index) == ["x", "z", "(Intercept)"]
    nan = math.nan
    expected = [
        [0.4, 0.2, 0.1, 0.45, 0.8, 0.42, 0.97, 0.99, 0.25],
        [3.0, 0.5, 3.0 - Z * 0.5, 3.0, 3.0 + Z * 0.5, 3.0, nan, nan, nan],
        [-1.0, 2.0, -1.0 - Z * 2.0, -1.0, -1.0 + Z * 2.0, -1.0, nan, nan, 0.1],
    ]
    np.testing.assert_array_equal(table.to_numpy(), expected)
    assert all(table.dtypes == np.float64)

    margs = out["marginals.fixed"]
    assert list(margs) == ["x", "z", "(Intercept)"]
    pd.testing.assert_frame_equal(margs["x"], pd.DataFrame({"x": [0.0, 1.0, 2.0], "y": [1.0, 2.0, 0.5]}))
    assert margs["z"].shape == (3, 2) and margs["z"].isna().all().all()  # no density written


def test_no_fallback_without_finite_mean_and_sd(res):
    # Two values in summary.dat are not a summary: mean and sd NaN, so no quantiles, no mode.
    single_block(res, effect(1), tag="a", summary=[0.4, 0.2])
    single_block(res, effect(2), tag="b", summary=[0, 1.0, math.nan])
    table = collect._collect_fixed(res.path)["summary.fixed"]
    assert list(table.columns) == ["mean", "sd", "mode", "kld"]
    assert table.loc["a"].isna().all()
    assert table.loc["b", "mode"] == 1.0


def test_names_order_and_repeats(res):
    # Entry names are compared as text (fixed.effect10 before fixed.effect2). A plain file whose
    # name begins like an element is an element without files; two equal TAGs share one row.
    single_block(res, "fixed.effect2", tag="same", summary=[0, 2.0, 1.0])
    single_block(res, "fixed.effect10", tag="same", summary=[0, 10.0, 1.0])
    res.write("fixed.effect11", b"")
    res.write(os.path.join("fixed.effect3", "TAG"), b"")  # a TAG without any line
    out = collect._collect_fixed(res.path)
    assert out["names.fixed"] == ["same", "NameMissing", "same", "NameMissing"]
    table = out["summary.fixed"]
    assert list(table.index) == out["names.fixed"]
    assert list(table["mean"].iloc[[0, 2]]) == [2.0, 2.0]  # the later element of the name wins
    assert list(out["marginals.fixed"]) == ["same", "NameMissing"]


def test_quantile_columns_sort_by_probability(res):
    single_block(res, effect(1), tag="a", summary=[0, 0.0, 1.0],
                 quantiles=[[0.975, 3], [0.025, 1], [1e-05, 0], [0.5, 2]])
    table = collect._collect_fixed(res.path)["summary.fixed"]
    assert list(table.columns[:6]) == ["mean", "sd", "1e-05quant", "0.025quant", "0.5quant", "0.975quant"]
    assert list(table.iloc[0, 2:6]) == [0, 1, 2, 3]


@pytest.mark.parametrize("kld, expected", [([0, 0.25], 0.25), ([0.25], math.nan), ([], math.nan)])
def test_kld(res, kld, expected):
    single_block(res, effect(1), tag="a", summary=[0, 0.0, 1.0], kld=kld)
    got = collect._collect_fixed(res.path)["summary.fixed"].loc["a", "kld"]
    assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_malformed_files_raise(res):
    single_block(res, effect(1), tag="a", summary=[0, 0.0, 1.0], kld=[0, 0.1, 1])
    with pytest.raises(ValueError):
        collect._collect_fixed(res.path)
    single_block(res, effect(1), kld=[0, 0.1], quantiles=[[0.5, 1, 2]])  # records of three values
    with pytest.raises(ValueError, match="too many values to unpack"):
        collect._collect_fixed(res.path)


def test_no_elements(res, tmp_path):
    res.write("fixedeffect", b"")
    assert collect._collect_fixed(res.path) == {"names.fixed": None, "summary.fixed": None, "marginals.fixed": None}
    with pytest.raises(FileNotFoundError):
        collect._collect_fixed(str(tmp_path / "nowhere"))
    with pytest.raises(TypeError, match="results_dir"):
        collect._collect_fixed(None)
