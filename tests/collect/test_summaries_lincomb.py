"""Linear-combination summaries, plain and derived."""

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, element_block

PLAIN = ["summary.lincomb", "marginals.lincomb", "size.lincomb"]
DERIVED = ["summary.lincomb.derived", "marginals.lincomb.derived", "size.lincomb.derived"]


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def test_plain_and_derived_blocks(res):
    element_block(res, "lincomb.b", means=[9.0], sds=[9.0])  # never read: lincomb.a comes first
    element_block(res, "lincomb.a", ids=[1, 2], means=[0.5, 0.7], sds=[0.1, 0.2],
                  quantiles=([0.975, 0.025], [[0.7, 0.3], [1.1, 0.3]]), modes=[0.45, 0.65], kld=[0.0, 0.5],
                  names=["lincomb.lc1", "lincomb.lc2"], densities=[[(0, 1)], [(1, 2)]], size=(2,))
    element_block(res, "lincomb.derived.all", ids=[2, 1], means=[1.5, 2.5], sds=[1.0, 2.0],
                  names=["lincomb.lincomb.x", "my.lincomb.y", "surplus"])
    plain = collect._collect_lincomb(res.path, False)
    assert list(plain) == PLAIN
    table = plain["summary.lincomb"]
    assert list(table.columns) == ["ID", "mean", "sd", "0.025quant", "0.975quant", "mode", "kld"]
    assert list(table.index) == ["lc1", "lc2"]
    np.testing.assert_array_equal(table.to_numpy(), [[1, 0.5, 0.1, 0.3, 0.7, 0.45, 0.0], [2, 0.7, 0.2, 0.3, 1.1, 0.65, 0.5]])
    assert list(plain["marginals.lincomb"]) == ["lc1", "lc2"]
    pd.testing.assert_frame_equal(plain["marginals.lincomb"]["lc2"], pd.DataFrame({"x": [1.0], "y": [2.0]}))
    assert plain["size.lincomb"] == {"n": 2, "N": 2, "Ntotal": 2, "ngroup": 1, "nrep": 1}

    derived = collect._collect_lincomb(res.path, derived=True)
    assert list(derived) == DERIVED
    table = derived["summary.lincomb.derived"]
    assert list(table.index) == ["lincomb.x", "my.lincomb.y"]  # "lincomb." removed once, at the start
    assert list(table["ID"]) == [2.0, 1.0]
    assert derived["marginals.lincomb.derived"] is None
    assert derived["size.lincomb.derived"] == {"n": 0, "N": 0, "Ntotal": 0, "ngroup": 0, "nrep": 0}


@pytest.mark.parametrize(
    "names, densities, rows, labels",
    [
        (["a"], 1, [0, 1], ["a"]),  # too few names for the rows, enough for one density
        (["a"], 2, [0, 1], ["index.1", "index.2"]),
        ([], 2, [0, 1], ["index.1", "index.2"]),
        (["a", "a"], 2, ["a", "a"], ["a"]),  # one key, holding the later density
        (None, 0, [0, 1], []),  # an empty density list is an empty dictionary
    ],
)
def test_row_and_marginal_names(res, names, densities, rows, labels):
    element_block(res, "lincomb.x", means=[0.0, 1.0], sds=[1.0, 1.0], names=names,
                  densities=[[(k, k)] for k in range(densities)])
    out = collect._collect_lincomb(res.path, False)
    assert list(out["summary.lincomb"].index) == rows
    assert list(out["marginals.lincomb"]) == labels
    if names == ["a", "a"]:
        assert out["marginals.lincomb"]["a"]["x"].tolist() == [1.0]


@pytest.mark.parametrize("count, rows", [("3", 3), ("2.9", 2), ("-1", 0), ("abc", 0), ("", 0), ("inf", 0), (None, 0)])
def test_summary_from_the_count(res, count, rows):
    res.write("lincomb.x/summary.dat", b"")
    element_block(res, "lincomb.x", count=count)
    table = collect._collect_lincomb(res.path, False)["summary.lincomb"]
    assert list(table.columns) == ["mean", "sd", "kld"]
    assert list(table.index) == list(range(rows)) and table.isna().all().all()


@pytest.mark.parametrize("count", ["1e12", "2147483648"])
def test_counts_no_engine_writes_are_refused(res, count):
    element_block(res, "lincomb.x", count=count)
    with pytest.raises(RuntimeError, match="Invalid N: .*lincomb.x.N counts"):
        collect._collect_lincomb(res.path, False)


@pytest.mark.parametrize(
    "count, size, densities",
    [("3", (1, 0, 3), 2), ("3", None, 2), ("4", (3,), None), ("4", None, 3), ("6", (5,), 4)],
)
def test_count_is_taken_as_it_stands(res, count, size, densities):
    # N rows of NaN whatever the block's size.dat and marginal densities hold.
    element_block(res, "lincomb.x", count=count, size=size,
                  densities=None if densities is None else [[(0, 1)]] * densities)
    out = collect._collect_lincomb(res.path, False)
    table = out["summary.lincomb"]
    assert table.shape == (int(count), 3) and table.isna().all().all()
    if densities is None:
        assert out["marginals.lincomb"] is None
    else:
        assert list(out["marginals.lincomb"]) == [f"index.{k}" for k in range(1, densities + 1)]
    assert out["size.lincomb"]["n"] == (size[0] if size else 0)


@pytest.mark.parametrize("entries", [[], ["lincomb.derived.all"], ["xlincomb.a", "Lincomb.a", "derived.all"]])
def test_no_block_of_the_kind(res, entries):
    for e in entries:
        element_block(res, e, means=[1.0], sds=[1.0])
    assert collect._collect_lincomb(res.path, False) == dict.fromkeys(PLAIN)


def test_order_is_by_code_point_and_errors_propagate(res, tmp_path):
    element_block(res, "lincomb.9", means=[9.0], sds=[1.0])
    element_block(res, "lincomb.10", means=[10.0], sds=[1.0], size=(-1,))
    with pytest.raises(RuntimeError, match="^Invalid size.dat$"):
        collect._collect_lincomb(res.path, False)
    with pytest.raises(FileNotFoundError):
        collect._collect_lincomb(str(tmp_path / "nowhere"), False)
    with pytest.raises(TypeError, match="results_dir"):
        collect._collect_lincomb(b"x", True)
