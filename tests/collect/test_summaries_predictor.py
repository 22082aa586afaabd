"""Linear predictor and fitted-value summaries."""

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, element_block
from same_results import assert_same_results

KEYS = ["summary.linear.predictor", "marginals.linear.predictor", "summary.fitted.values",
        "marginals.fitted.values", "size.linear.predictor"]


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def names(prefix, count):
    return [prefix + "%03d" % k for k in range(1, count + 1)]


def test_plain_predictor(res):
    means = [0.1, 0.2, 0.3, 0.4]
    element_block(res, "predictor", ids=[0, 1, 2, 3], means=means, sds=[1.0] * 4,
                  quantiles=([0.025, 0.5, 0.975], [[m - 2, m, m + 2] for m in means]), kld=[0.5] * 4,
                  densities=[[(m, 1.0)] for m in means], size=(4, 4, 4, 1, 1))
    element_block(res, "predictor-user-scale", means=np.exp(means), sds=[2.0] * 4, modes=[1, 2, 3, 4], kld=[9] * 4)
    out = collect._collect_predictor(res.path)
    assert list(out) == KEYS
    lp = out["summary.linear.predictor"]
    assert list(lp.columns) == ["mean", "sd", "0.025quant", "0.5quant", "0.975quant", "kld"]
    assert list(lp.index) == names("Predictor.", 4)
    np.testing.assert_allclose(lp["0.975quant"], np.add(means, 2))
    assert list(out["marginals.linear.predictor"]) == names("Predictor.", 4)
    pd.testing.assert_frame_equal(out["marginals.linear.predictor"]["Predictor.002"], pd.DataFrame({"x": [0.2], "y": [1.0]}))
    fitted = out["summary.fitted.values"]
    assert list(fitted.columns) == ["mean", "sd", "mode"]  # no kld on the user scale
    assert list(fitted.index) == names("fitted.Predictor.", 4)
    np.testing.assert_allclose(fitted["mean"], np.exp(means))
    assert out["marginals.fitted.values"] is None
    assert out["size.linear.predictor"] == {"n": 4, "N": 4, "Ntotal": 4, "ngroup": 1, "nrep": 1}


def test_predictor_with_an_observation_matrix(res):
    # nrep 2: the first Ntotal - n rows are A eta, the last n the predictor proper.
    element_block(res, "predictor", means=[1, 2, 3, 4, 5], sds=[1] * 5, size=(3, 0, 5, 1, 2),
                  densities=[[(0, 1)]] * 5)
    element_block(res, "predictor-user-scale", means=[1, 2, 3, 4, 5], sds=[1] * 5, densities=[[(0, 1)]] * 6)
    out = collect._collect_predictor(res.path)
    two_part = names("APredictor.", 2) + names("Predictor.", 3)
    assert list(out["summary.linear.predictor"].index) == two_part
    assert list(out["summary.linear.predictor"]["mean"]) == [1, 2, 3, 4, 5]
    assert list(out["marginals.linear.predictor"]) == two_part
    assert list(out["summary.fitted.values"].index) == ["fitted." + n for n in two_part]
    # Six densities do not match the five names: they are numbered through.
    assert list(out["marginals.fitted.values"]) == names("fitted.Predictor.", 6)


@pytest.mark.parametrize(
    "size, rows, rownames",
    [
        ((4, 4, 3, 1, 1), 4, names("Predictor.", 3)),  # fewer names than rows: the dictionary form
        ((3, 0, 2, 1, 2), 4, names("Predictor.", 3)),  # Ntotal - n below zero: no leading names
        (None, 2, []),  # no size.dat: no names at all
    ],
)
def test_rows_that_do_not_match_the_names(res, size, rows, rownames):
    element_block(res, "predictor", means=list(range(rows)), sds=[1] * rows, size=size)
    table = collect._collect_predictor(res.path)["summary.linear.predictor"]
    assert list(table) == ["values", "_rownames", "_colnames"]
    assert table["_rownames"] == rownames and table["_colnames"] == ["mean", "sd"]
    np.testing.assert_array_equal(table["values"][:, 0], range(rows))


@pytest.mark.parametrize("infer_string", [False, True])
@pytest.mark.parametrize(
    "size, rows, densities",
    [
        ((1200, 0, 0, 1, 1), 1200, 1200),  # plain names beyond three digits
        ((3, 0, 5, 1, 2), 5, 5),  # two-part names, and marginals named like the rows
        ((3, 0, 5, 1, 2), 5, 6),  # marginals numbered through
        ((4, 4, 3, 1, 1), 4, 2),  # fewer names than rows: the dictionary form
        (None, 2, 0),  # no names at all
    ],
)
def test_names_and_tables_whether_or_not_the_helpers_are_replaced(res, monkeypatch, size, rows, densities,
                                                                   infer_string):
    # The module's own _keld_num and _to_xy_df are done in bulk by the collector; replacements
    # are called element by element. Both give the same results.
    means = np.linspace(-1, 1, rows)
    for block in ("predictor", "predictor-user-scale"):
        element_block(res, block, means=means, sds=np.ones(rows), size=size,
                      densities=[[(m, 0.5), (m + 1, 0.25)] for m in means[:densities]] + [[]] * (densities - rows))
    with pd.option_context("future.infer_string", infer_string):
        bulk = collect._collect_predictor(res.path)
        for name in ("_keld_num", "_to_xy_df"):
            own = getattr(collect, name)
            monkeypatch.setattr(collect, name, lambda x, own=own: own(x))
        single = collect._collect_predictor(res.path)
    assert_same_results(bulk, single)


def test_thousand_and_more_elements_keep_their_digits(res):
    element_block(res, "predictor", means=np.zeros(1001), sds=np.ones(1001), size=(1001,))
    assert list(collect._collect_predictor(res.path)["summary.linear.predictor"].index[-2:]) == [
        "Predictor.1000", "Predictor.1001"]


@pytest.mark.parametrize(
    "size, rows, rownames",
    [
        ((4, 4, 5, 1, 1), 4, names("Predictor.", 5)),  # more names than rows
        ((4, 0, 4, 1, 1), 0, names("Predictor.", 4)),  # no summary values at all
        ((3, 0, 2, 1, 2), 2, names("Predictor.", 3)),  # Ntotal - n below zero: three names
    ],
)
def test_size_records_naming_more_elements_than_the_summary(res, size, rows, rownames):
    # The names follow from size.dat alone, also when it names more elements than summary.dat
    # holds: the summary then takes the dictionary form.
    element_block(res, "predictor", means=list(range(rows)), sds=[1] * rows, size=size)
    table = collect._collect_predictor(res.path)["summary.linear.predictor"]
    assert list(table) == ["values", "_rownames", "_colnames"]
    assert table["_rownames"] == rownames and table["values"].shape == (rows, 2)


def test_two_part_record_without_leading_names_over_as_many_rows(res):
    element_block(res, "predictor", means=[1, 2, 3], sds=[1] * 3, size=(3, 0, 2, 1, 2))
    assert list(collect._collect_predictor(res.path)["summary.linear.predictor"].index) == names("Predictor.", 3)


def test_size_record_beyond_the_engine_is_refused(res):
    element_block(res, "predictor", means=[1.0], sds=[1.0], size=(1, 0, 2.0**31, 1, 1))
    with pytest.raises(RuntimeError, match="^Invalid size.dat"):
        collect._collect_predictor(res.path)


def test_user_scale_alone_and_absent_blocks(res):
    res.write("predictor/size.dat", np.array([3.0, 3, 3, 1, 1]).tobytes())  # no summary.dat: not read
    element_block(res, "predictor-user-scale", means=[], sds=[], densities=[[(0, 1)]] * 2)
    out = collect._collect_predictor(res.path)
    assert out["summary.linear.predictor"] is None and out["size.linear.predictor"] is None
    assert out["summary.fitted.values"].shape == (0, 2)
    assert list(out["marginals.fitted.values"]) == names("fitted.Predictor.", 2)


def test_no_blocks_and_bad_arguments(res, tmp_path):
    assert collect._collect_predictor(res.path) == dict.fromkeys(KEYS)
    element_block(res, "predictor", means=[1.0], sds=[1.0], size=(-2,))
    with pytest.raises(RuntimeError, match="^Invalid size.dat$"):
        collect._collect_predictor(res.path)
    with pytest.raises(FileNotFoundError):
        collect._collect_predictor(str(tmp_path / "nowhere"))

    class Text(str):
        pass

    with pytest.raises(TypeError, match="results_dir"):
        collect._collect_predictor(Text(res.path))
