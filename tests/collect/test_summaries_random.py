"""Random-effect and SPDE block summaries."""

import math

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, element_block
from same_results import assert_same_results

KEYS = ["model.random", "summary.random", "marginals.random", "size.random"]


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def test_block_with_id_names(res):
    # Three elements with every file the engine writes; quantile records in the order 0.975,
    # 0.025 come out by increasing probability.
    element_block(res, "random.effect0000000001", tag="region", model="iid", means=[1.0, 2.0, 3.0],
                  sds=[0.1, 0.2, 0.3], quantiles=([0.975, 0.025], [[1.2, 0.8], [2.4, 1.6], [3.6, 2.4]]),
                  modes=[0.9, 1.9, 2.9], cdf=([0.0], [[0.2], [0.1], [0.05]]), kld=[0.01, 0.02, 0.03],
                  densities=[[(0, 1)], [(1, 2), (2, 1)], []], id_names=["north", "south", "east"],
                  size=(3, 3, 3, 1, 1))
    out = collect._collect_random(res.path)
    assert list(out) == KEYS
    assert out["model.random"] == ["iid"]
    table = out["summary.random"]["region"]
    assert list(table.columns) == ["ID", "mean", "sd", "0.025quant", "0.975quant", "mode", "0cdf", "kld"]
    assert list(table.index) == [0, 1, 2]
    assert list(table["ID"]) == ["north", "south", "east"]
    np.testing.assert_array_equal(
        table.drop(columns="ID").to_numpy(dtype=float),
        [[1.0, 0.1, 0.8, 1.2, 0.9, 0.2, 0.01], [2.0, 0.2, 1.6, 2.4, 1.9, 0.1, 0.02], [3.0, 0.3, 2.4, 3.6, 2.9, 0.05, 0.03]],
    )
    margs = out["marginals.random"]["region"]
    assert list(margs) == ["north", "south", "east"]
    pd.testing.assert_frame_equal(margs["south"], pd.DataFrame({"x": [1.0, 2.0], "y": [2.0, 1.0]}))
    assert margs["east"].shape == (0, 2)
    assert out["size.random"] == {"region": {"n": 3, "N": 3, "Ntotal": 3, "ngroup": 1, "nrep": 1}}


@pytest.mark.parametrize(
    "id_names, ids, labels",
    [
        (["a", "b"], ["a", "b"], ["a", "b"]),
        (["a", "b", "c"], ["a", "b"], ["a", "b"]),  # the first n_rows lines
        (["a"], [7.0, 8.0], ["index.1", "index.2"]),  # too few: numeric IDs, index labels
        (None, [7.0, 8.0], ["index.1", "index.2"]),
    ],
)
def test_ids_and_marginal_labels(res, id_names, ids, labels):
    element_block(res, "random.effect1", tag="r", ids=[7, 8], means=[0.0, 1.0], sds=[1.0, 1.0],
                  densities=[[(0, 1)], [(1, 1)]], id_names=id_names)
    out = collect._collect_random(res.path)
    assert list(out["summary.random"]["r"]["ID"]) == ids
    assert list(out["marginals.random"]["r"]) == labels


def test_count_only_components(res):
    # Without summary.dat a component has N rows of NaN; its densities are not read. Directories
    # are taken in code-point order, and a repeated TAG keeps its first position with the last
    # values, while the model list keeps one name per directory.
    element_block(res, "random.effect9", tag="a", model="rw1", count="3.9", densities=[[(0, 1)]])
    element_block(res, "random.effect10", tag="a", model="iid", count="12", size=(12,))
    element_block(res, "random.effect11", model="ar1", count="1e3")
    res.write("random.effect12", b"")  # a plain file: a component without files
    out = collect._collect_random(res.path)
    assert out["model.random"] == ["iid", "ar1", "NoModelName", "rw1"]
    assert list(out["summary.random"]) == ["a", "missing NAME"]
    a = out["summary.random"]["a"]
    assert list(a.columns) == ["mean", "sd", "kld"] and list(a.index) == ["index.1", "index.2", "index.3"]
    assert a.isna().all().all()
    assert out["summary.random"]["missing NAME"].shape == (0, 3)  # the plain file came last
    assert out["marginals.random"] is None
    assert out["size.random"]["a"]["n"] == 0  # the last directory of the name had no size.dat


@pytest.mark.parametrize("count, rows", [("abc", 0), ("inf", 0), ("nan", 0), ("", 0), (" 2 ", 2)])
def test_unusable_counts_give_no_rows(res, count, rows):
    element_block(res, "random.effect1", tag="a", count=count)
    assert len(collect._collect_random(res.path)["summary.random"]["a"]) == rows


@pytest.mark.parametrize(
    "count, size, error",
    [
        ("1e300", None, RuntimeError),  # more than the engine can number: refused, not allocated
        ("2147483648", None, RuntimeError),
        ("-3", None, ValueError),
    ],
)
def test_impossible_counts_are_refused(res, count, size, error):
    element_block(res, "random.effect1", tag="a", count=count, size=size)
    with pytest.raises(error, match="Invalid N: .*N"):
        collect._collect_random(res.path)


def test_count_beyond_the_size_record_is_taken(res):
    # size.dat does not bound N: the placeholder has the rows that N counts.
    element_block(res, "random.effect1", tag="a", count="11", size=(10,))
    out = collect._collect_random(res.path)
    assert list(out["summary.random"]["a"].index) == [f"index.{k}" for k in range(1, 12)]
    assert out["size.random"]["a"]["Ntotal"] == 10


def test_empty_summary_and_malformed_files(res):
    # An empty summary.dat: no summary, densities labelled by index; seven values: no rows.
    element_block(res, "random.effect1", tag="a", densities=[[(0, 1)]])
    res.write("random.effect1/summary.dat", b"")
    element_block(res, "random.effect2", tag="b")
    res.write("random.effect2/summary.dat", np.arange(7.0).tobytes())
    out = collect._collect_random(res.path)
    assert out["summary.random"]["a"] is None
    assert list(out["marginals.random"]["a"]) == ["index.1"]
    assert list(out["summary.random"]["b"].columns) == ["ID", "mean", "sd"]
    assert len(out["summary.random"]["b"]) == 0
    assert out["marginals.random"]["b"] is None


def test_marginal_tables_whether_or_not_the_table_helper_is_replaced(res, monkeypatch):
    element_block(res, "random.effect1", tag="a", means=np.zeros(7), sds=np.ones(7), densities=[])
    densities = [
        np.array([[0.1, 1.0], [0.2, 2.0], [0.3, 3.0]]),
        np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]),
        np.array([[1, 2]], dtype=np.int32),
        np.empty((0, 2)),
        np.arange(6.0).reshape(2, 3),  # any other shape: a plain table
        np.arange(5.0),
        [1.0, 2.0, 3.0, 4.0],  # not an array
    ]
    monkeypatch.setattr(collect, "keld_interpret_vector_list", lambda v: densities)
    bulk = collect._collect_random(res.path)["marginals.random"]["a"]
    own = collect._to_xy_df
    monkeypatch.setattr(collect, "_to_xy_df", lambda a: own(a))
    single = collect._collect_random(res.path)["marginals.random"]["a"]
    assert_same_results(bulk, single)
    assert list(bulk) == ["index.%d" % k for k in range(1, 8)] and list(bulk["index.1"]) == ["x", "y"]
    assert not np.shares_memory(bulk["index.1"].to_numpy(), densities[0])  # the table holds a copy


def test_marginal_tables_are_independent_frames(res):
    # The tables of one block are made from shared labels; changing one table's labels or values
    # leaves every other table as it was.
    element_block(res, "random.effect1", tag="a", means=[0.0, 1.0], sds=[1.0, 1.0],
                  densities=[[(0, 1), (1, 2)], [(0, 3), (1, 4)]])
    tables = collect._collect_random(res.path)["marginals.random"]["a"]
    first, second = tables["index.1"], tables["index.2"]
    first.columns.name = "changed"
    first.index.name = "rows"
    first.iloc[0, 0] = 99.0
    first.rename(columns={"x": "where"}, inplace=True)
    assert second.columns.name is None and second.index.name is None and list(second.columns) == ["x", "y"]
    np.testing.assert_array_equal(second.to_numpy(), [[0.0, 3.0], [1.0, 4.0]])
    assert collect._collect_random(res.path)["marginals.random"]["a"]["index.1"].columns.name is None


def test_unbuildable_frame_falls_back_to_a_dictionary(res, monkeypatch):
    element_block(res, "random.effect1", tag="a", means=[1.0], sds=[0.5])
    monkeypatch.setattr(collect, "pd", None)  # looked up when called: no data frames to be had
    table = collect._collect_random(res.path)["summary.random"]["a"]
    assert list(table) == ["values", "_rownames", "_colnames"]
    assert table["_rownames"] is None and table["_colnames"] == ["ID", "mean", "sd"]
    np.testing.assert_array_equal(table["values"], [[1.0, 1.0, 0.5]])


def test_entry_points_and_invalid_sizes(res):
    assert collect._collect_random(res.path) == dict.fromkeys(KEYS)
    element_block(res, "spde2.blc.1", tag="s", model="spde2", means=[1.0], sds=[0.5])
    element_block(res, "spde3.blc.1", tag="t", model="spde3", count="2")
    assert collect._collect_spde2_blc(res.path)["model.spde2.blc"] == ["spde2"]
    assert list(collect._collect_spde3_blc(res.path)) == ["model.spde3.blc", "summary.spde3.blc",
                                                          "marginals.spde3.blc", "size.spde3.blc"]
    assert collect._collect_random_like(res.path, "spde")["model.spde"] == ["spde2", "spde3"]
    res.write("spde2.blc.1/size.dat", np.array([math.nan, 1, 1, 1, 1]).tobytes())
    with pytest.raises(RuntimeError, match="^Invalid size.dat$"):
        collect._collect_spde2_blc(res.path)
    with pytest.raises(TypeError, match="prefix"):
        collect._collect_random_like(res.path, None)
