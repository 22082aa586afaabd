"""Hyperparameter summaries on the user and the internal scale."""

import math

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, f64_plain, hyperpar_mode, hyperpar_pairs, record_vector, text

KEYS = ["summary.hyperpar", "marginals.hyperpar", "internal.summary.hyperpar", "internal.marginals.hyperpar"]
QUANT = ["mean", "sd", "0.025quant", "0.5quant", "0.975quant"]


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def hyper(res, name, tag=None, summary=None, quantiles=None, mode=None, cdf=None, density=None):
    files = {"TAG": None if tag is None else text([tag]), "summary.dat": summary, "quantiles.dat": quantiles,
             "mode.dat": mode, "cdf.dat": cdf, "marginal-densities.dat": density}
    for file, data in files.items():
        if data is not None:
            res.write(f"{name}/{file}", data)


def test_both_scales(res):
    # Precision on the user scale, its logarithm on the internal scale, as the engine writes them.
    hyper(res, "hyperparameter 1 user-scale", tag="Precision for the Gaussian observations",
          summary=f64_plain([0, 2.5, 0.1]), quantiles=hyperpar_pairs([(0.975, 2.7), (0.025, 2.3), (0.5, 2.5)]),
          mode=hyperpar_mode(2.45), cdf=hyperpar_pairs([(3.0, 0.99), (2.0, 0.01)]),
          density=record_vector([[2.0, 0.1], [2.5, 4.0], [3.0, 0.1]]))
    hyper(res, "hyperparameter 1", tag="Log precision for the Gaussian observations",
          summary=f64_plain([0, math.log(2.5), 0.04]), quantiles=hyperpar_pairs([(0.5, math.log(2.5))]))
    out = collect._collect_hyperpar(res.path)
    assert list(out) == KEYS

    user = out["summary.hyperpar"]
    assert list(user.columns) == QUANT + ["mode", "2cdf", "3cdf"]
    assert list(user.index) == ["Precision for the Gaussian observations"]
    np.testing.assert_array_equal(user.to_numpy(), [[2.5, 0.1, 2.3, 2.5, 2.7, 2.45, 0.01, 0.99]])
    pd.testing.assert_frame_equal(out["marginals.hyperpar"]["Precision for the Gaussian observations"],
                                  pd.DataFrame({"x": [2.0, 2.5, 3.0], "y": [0.1, 4.0, 0.1]}))

    internal = out["internal.summary.hyperpar"]
    assert list(internal.columns) == ["mean", "sd", "0.5quant"]
    np.testing.assert_allclose(internal.to_numpy(), [[math.log(2.5), 0.04, math.log(2.5)]])
    assert out["internal.marginals.hyperpar"] is None


@pytest.mark.parametrize(
    "summary, quantiles, mode, columns, row",
    [
        ([2.5, 0.1], [0.025, 1.1, 0.5, 1.5, 0.975, 1.9], [0.5, 1.7], QUANT + ["mode"], [2.5, 0.1, 1.1, 1.5, 1.9, 1.7]),
        ([2.5], [0, 3], [0, 2, 0.5, 1.7], ["mean", "sd", "mode"], [math.nan, math.nan, 2]),  # mode: the pair rule
        ([0, 1, 2], [0, 2, 0.025, 1.1, 0.5], [0.5], ["mean", "sd", "0quant", "0.025quant"], [1, 2, 2, 1.1]),
        ([0, 1, 2], [0, 0.5, 0.025, 1.1], None, ["mean", "sd", "0.025quant"], [1, 2, 1.1]),  # a lost first pair
    ],
)
def test_file_layouts(res, summary, quantiles, mode, columns, row):
    hyper(res, "hyperparameter 1", tag="h", summary=f64_plain(summary), quantiles=f64_plain(quantiles),
          mode=None if mode is None else f64_plain(mode))
    table = collect._collect_hyperpar(res.path)["internal.summary.hyperpar"]
    assert list(table.columns) == columns
    np.testing.assert_array_equal(table.to_numpy(), [row])


def test_rows_are_matched_to_the_first_header(res):
    # The first of the scale sets the columns; a shorter row is padded with NaN; a row with other
    # statistics has its values placed under their own names, never under a neighbour's column.
    hyper(res, "hyperparameter 1", tag="a", summary=f64_plain([0, 1, 0.1]),
          quantiles=hyperpar_pairs([(0.025, 0.8), (0.975, 1.2)]), mode=hyperpar_mode(0.9))
    hyper(res, "hyperparameter 2", tag="b", summary=f64_plain([0, 2, 0.2]))
    hyper(res, "hyperparameter 3", tag="c", summary=f64_plain([0, 3, 0.3]), mode=hyperpar_mode(2.9))
    hyper(res, "hyperparameter 4", tag="a", summary=f64_plain([0, 4, 0.4]),
          quantiles=hyperpar_pairs([(0.975, 4.2), (0.025, 3.8)]))
    res.write("hyperparameter 5", b"")  # a plain file: a row without values
    table = collect._collect_hyperpar(res.path)["internal.summary.hyperpar"]
    assert list(table.columns) == ["mean", "sd", "0.025quant", "0.975quant", "mode"]
    assert list(table.index) == ["a", "b", "c", "a", "missing NAME"]
    nan = math.nan
    np.testing.assert_array_equal(table.to_numpy(), [
        [1, 0.1, 0.8, 1.2, 0.9], [2, 0.2, nan, nan, nan], [3, 0.3, nan, nan, 2.9], [4, 0.4, 3.8, 4.2, nan],
        [nan, nan, nan, nan, nan]])


def test_values_without_a_column_raise(res):
    hyper(res, "hyperparameter 1", tag="a")
    hyper(res, "hyperparameter 2", tag="b", summary=f64_plain([0, 2, 0.2]), mode=hyperpar_mode(2.9))
    with pytest.raises(ValueError, match="'b' has values for \\['mode'\\]"):
        collect._collect_hyperpar(res.path)


@pytest.mark.parametrize("count, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_a_mode_header_count_that_is_no_number(res, count, error):
    hyper(res, "hyperparameter 1", tag="a", mode=f64_plain([0, count, 0.5, 1.7]))
    with pytest.raises(error):
        collect._collect_hyperpar(res.path)


def test_scales_and_absence(res):
    assert collect._collect_hyperpar(res.path) == dict.fromkeys(KEYS)
    hyper(res, "hyperparameter 2 user-scale", tag="u", summary=f64_plain([0, 1, 1]),
          density=record_vector([[0, 1]]))
    hyper(res, "hyperparameter 2 user-scale2", tag="i", summary=f64_plain([0, 2, 2]))
    out = collect._collect_hyperpar(res.path)
    assert list(out["summary.hyperpar"].index) == ["u"]
    assert list(out["internal.summary.hyperpar"].index) == ["i"]
    assert list(out["marginals.hyperpar"]) == ["u"] and out["internal.marginals.hyperpar"] is None
    with pytest.raises(TypeError, match="results_dir"):
        collect._collect_hyperpar(None)
