"""Through velmor(...): every effect is reported under a label of its own, and a component's ids
mean what they say. Two effects under one label are refused before anything is written; ids
that are text (with advice that fits the model), or distinct ids that rounding would make one,
are refused, while text that reads as NaN is a missing id; a graph model's ids that are not its
node numbers are placed by rank with a warning; under an observation matrix a component without
an id keeps element j on value j of its replicate's or group's block."""

import os
import warnings
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401
from random_support import DryRun

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

TAU = 4.0  # the noise precision, fixed
CONTROL = {"family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}},
           "fixed": {"prec": 0.01, "prec_intercept": 0.01}, "compute": {"mlik": True}}


def fixed_prec(precision):
    return {"prec": {"initial": np.log(precision), "fixed": True}}


def velmor_call(run_parent, model, data, **kwargs):  # noqa: F811
    kwargs.setdefault("control", CONTROL)
    return velmor.velmor(model=dict({"response": "y"}, **model), family="gaussian", data=data,
                         working_directory=str(run_parent), **kwargs)


def dry(run_parent, model, data, **kwargs):  # noqa: F811
    return DryRun(velmor_call(run_parent, model, data, dry_run=True, keep=True, **kwargs))


def dense_posterior(Z, y, prior_precision):
    """Mean and sd of x in y = Z x + noise (precision TAU), x ~ N(0, diag(prior_precision)^-1)."""
    S = np.linalg.inv(np.diag(prior_precision) + TAU * Z.T @ Z)
    return S @ (TAU * Z.T @ y), np.sqrt(np.diag(S))


@pytest.fixture
def times():
    t = np.tile(np.arange(1, 11), 3)
    x = np.linspace(-1, 1, t.size)
    return pd.DataFrame({"y": np.sin(t / 2) + x + np.random.default_rng(1).normal(size=t.size) / 4, "t": t, "x": x})


# -- one label per effect ----------------------------------------------------------------------

COPY_ADVICE = "under which their results are collected: one would hide the other's. Give component {k} a label " \
              "of its own: a copy of its column under another name, for example data['{c}'] = data['{l}'] and " \
              "'id': '{c}'."


@pytest.mark.parametrize("fixed, random, first, k, label", [
    ([], [{"id": "t", "model": "rw1"}, {"id": "t", "model": "iid"}], "Random component 1 (model 'rw1')", 2, "t"),
    ([], [{"id": "t", "model": "besag", "graph": np.eye(10, k=1) + np.eye(10, k=-1)}, {"id": "t"}],
     "Random component 1 (model 'besag')", 2, "t"),
    # A component without an id is named by its covariate; the engine reads labels without blanks.
    ([], [{"model": "iid", "covariate": "t"}, {"id": " t ", "model": "rw2"}], "Random component 1 (model 'iid')", 2,
     "t"),
    (["x"], [{"id": "x", "model": "linear"}], "The fixed-effect column 'x'", 1, "x"),
    ([], [{"id": "x", "model": "linear"}, {"id": "x ", "model": "linear", "covariate": "t"}],
     "Random component 1 (model 'linear')", 2, "x"),
], ids=["rw1 and iid", "besag and iid", "named by a covariate", "design column and linear", "two linear"])
def test_two_effects_under_one_label_are_refused_before_anything_is_written(run_parent, api, times, fixed,  # noqa: F811
                                                                            random, first, k, label):
    model_of_k = random[k - 1].get("model", "iid")
    message = (f"{first} and random component {k} (model '{model_of_k}') both have the label '{label}', "
               + COPY_ADVICE.format(k=k, c=f"{label}.{k}", l=label))
    with pytest.raises(api.VelmorError) as info:
        velmor_call(run_parent, {"fixed": fixed, "random": random}, times, dry_run=True, keep=True)
    assert str(info.value) == message
    assert leftovers(run_parent) == []


@needs_engine
def test_a_copy_of_the_id_column_gives_each_effect_its_own_tables(run_parent, times):  # noqa: F811
    # Two iid effects on the same times, one through a copy of the column, with precisions 2 and
    # 8: both tables are reported and each is its own effect of the dense posterior.
    data = times.assign(**{"t.2": times["t"]})
    result = velmor_call(run_parent, {"random": [{"id": "t", "hyper": fixed_prec(2.0)},
                                                  {"id": "t.2", "hyper": fixed_prec(8.0)}]}, data)
    assert list(result.summary_random) == ["t", "t.2"]
    onehot = np.eye(10)[data["t"] - 1]
    Z = np.column_stack([np.ones(len(data)), onehot, onehot])
    mean, sd = dense_posterior(Z, data["y"].to_numpy(), np.r_[0.01, np.full(10, 2.0), np.full(10, 8.0)])
    for name, block in (("t", slice(1, 11)), ("t.2", slice(11, 21))):
        np.testing.assert_allclose(result.summary_random[name]["mean"], mean[block], atol=1e-8)
        np.testing.assert_allclose(result.summary_random[name]["sd"], sd[block], atol=1e-8)


# -- ids that are text -------------------------------------------------------------------------

TEXT = ("holds text ('a', 'b', 'c'), which cannot be ids: ids are numbers, one value of the component per distinct "
        "id. Number the labels, for example with ")


@pytest.mark.parametrize("ids, extra, message", [
    (list("abcabc"), {}, "Random component 'g': id column 'g' " + TEXT + "pd.factorize(data['g'], sort=True)[0] + 1."),
    # With values every text id would read as missing, and the component would have no effect.
    (list("abcabc"), {"values": [1, 2, 3]}, "Random component 'g': id column 'g' " + TEXT +
     "pd.factorize(data['g'], sort=True)[0] + 1."),
    (pd.Categorical(list("abcabc")), {}, "Random component 'g': id column 'g' " + TEXT + "data['g'].cat.codes + 1."),
    (["a", "b", None, "c", 1.0, 2.0], {}, "Random component 'g': id column 'g' " + TEXT +
     "pd.factorize(data['g'], sort=True)[0] + 1 (a missing label then gets the id 0: set those ids to NaN to keep the "
     "rows without an effect)."),
], ids=["text", "text with values", "categorical", "text, numbers and a missing label"])
def test_text_ids_are_refused_with_how_to_number_them(run_parent, api, ids, extra, message):  # noqa: F811
    data = pd.DataFrame({"y": np.zeros(6), "g": ids})
    with pytest.raises(api.VelmorError) as info:
        velmor_call(run_parent, {"random": [dict({"id": "g"}, **extra)]}, data, dry_run=True)
    assert str(info.value) == message
    with pytest.raises(api.VelmorError, match=r"^Random component 1: its id vector " + TEXT.replace("(", r"\(")
                       .replace(")", r"\)") + r"pd\.factorize\(ids, sort=True\)\[0\] \+ 1\.$"):
        velmor_call(run_parent, {"random": [dict({"id": list("abcabc")}, **extra)]}, data.drop(columns="g"),
                    dry_run=True)
    assert leftovers(run_parent) == []


@pytest.mark.parametrize("model", ["besag", "BYM2"])
@pytest.mark.parametrize("as_column", [True, False], ids=["column", "vector"])
def test_text_ids_of_a_graph_model_are_refused_with_their_node_numbers_as_advice(run_parent, api, model,  # noqa: F811
                                                                                as_column):
    # A numbering of the labels by first appearance or by sort would put regions on the nodes of
    # other regions: the advice is each label's node number.
    regions = ["north", "south", "east", "north", "south", "east"]
    data = pd.DataFrame({"y": np.zeros(6), "region": regions})
    graph = np.ones((3, 3)) - np.eye(3)
    component = {"id": "region" if as_column else regions, "model": model, "graph": graph}
    with pytest.raises(api.VelmorError) as info:
        velmor_call(run_parent, {"random": [component]}, data, dry_run=True)
    where = "Random component 'region': id column 'region'" if as_column else "Random component 1: its id vector"
    advice = "data['region'].map(node_of)" if as_column else "[node_of[label] for label in ids]"
    assert str(info.value) == (
        f"{where} holds text ('north', 'south', 'east'), which cannot be ids: ids are numbers, and on the graph of "
        f"model '{model.lower()}' the k-th smallest id lies on node k. Give each label the number of its node in the "
        f"graph (from 1), for example with {advice}, node_of a dictionary from each label to its node number.")
    assert leftovers(run_parent) == []


# Text that stands for a missing value, as a column turned to text holds it: a float column's
# "nan", a nullable column's "<NA>", an object column's "None".
@pytest.mark.parametrize("nan_text", ["nan", "NaN", " -nan ", "<NA>", "None"])
@pytest.mark.parametrize("as_column", [True, False], ids=["column", "vector"])
def test_text_that_reads_as_nan_is_a_missing_id(run_parent, nan_text, as_column):  # noqa: F811
    ids = np.array([1.0, np.nan, 3.0, 2.0, np.nan, 1.0])
    text_ids = [nan_text if np.isnan(i) else str(i) for i in ids]
    data = pd.DataFrame({"y": np.arange(6.0), "t": text_ids, "f": ids})
    as_text = dry(run_parent, {"random": [{"id": "t" if as_column else text_ids}]}, data)
    as_floats = dry(run_parent, {"random": [{"id": "f" if as_column else ids}]}, data)
    for key in ("covariates", "locations"):
        np.testing.assert_array_equal(as_text.file_of(1, key), as_floats.file_of(1, key))
    assert (as_text.file_of(1, "covariates")[[1, 4], 1] == -1).all()  # the rows without an id have no effect


@pytest.mark.parametrize("column", [pd.array([1, None, 3, 2, None, 1], dtype="Int64"),
                                    pd.Series([1, None, 3, 2, None, 1], dtype=object)], ids=["nullable", "object"])
def test_a_column_with_missing_ids_turned_to_text_keeps_them_missing(run_parent, column):  # noqa: F811
    data = pd.DataFrame({"y": np.arange(6.0), "t": pd.Series(column).astype(str),
                         "f": [1.0, np.nan, 3.0, 2.0, np.nan, 1.0]})
    as_text = dry(run_parent, {"random": [{"id": "t"}]}, data)
    as_floats = dry(run_parent, {"random": [{"id": "f"}]}, data)
    for key in ("covariates", "locations"):
        np.testing.assert_array_equal(as_text.file_of(1, key), as_floats.file_of(1, key))


def test_labels_beside_text_that_reads_as_nan_are_refused_and_shown_alone(run_parent, api):  # noqa: F811
    data = pd.DataFrame({"y": np.zeros(6), "g": ["nan", "b", "NaN", "2", "b", "<NA>"]})
    with pytest.raises(api.VelmorError, match=r"^Random component 'g': id column 'g' holds text \('b'\), "):
        velmor_call(run_parent, {"random": [{"id": "g"}]}, data, dry_run=True)


def test_numbers_written_as_text_stay_ids(run_parent):  # noqa: F811
    data = pd.DataFrame({"y": np.zeros(6), "g": ["3", "1", "2", "3", "1", "2"], "n": [3, 1, 2, 3, 1, 2]})
    as_text = dry(run_parent, {"random": [{"id": "g"}]}, data)
    as_numbers = dry(run_parent, {"random": [{"id": "n"}]}, data)
    np.testing.assert_array_equal(as_text.file_of(1, "covariates"), as_numbers.file_of(1, "covariates"))
    np.testing.assert_array_equal(as_text.file_of(1, "locations"), as_numbers.file_of(1, "locations"))


# -- ids that rounding would make one ----------------------------------------------------------

ROUND = ("Random component '{label}': {holder} holds the ids 1.5 (row 0) and 2.5 (row 2), which both round to 2: ids "
         "are rounded to whole numbers, and their rows would share one value of the component. Give whole ids, one "
         "per value (for example pd.factorize(ids, sort=True)[0] + 1), or list the ids in 'values'.")


@pytest.mark.parametrize("shift", [0.0, 1e9], ids=["small", "timestamps"])
@pytest.mark.parametrize("as_column", [True, False], ids=["column", "vector"])
def test_distinct_ids_that_round_to_one_are_refused(run_parent, api, as_column, shift):  # noqa: F811
    ids = (np.array([1.5, 1.5, 2.5, 2.5, 3.0, 3.0]) + shift).tolist()
    data = pd.DataFrame({"y": np.zeros(6), "h": ids})
    message = ROUND.format(label="h", holder="id column 'h'") if as_column else \
        ROUND.format(label="random1", holder="its id vector")
    message = message.replace("1.5 (", f"{ids[0]!r} (").replace("2.5 (", f"{ids[2]!r} (").replace(
        "round to 2:", f"round to {int(ids[2] - 0.5)}:")
    with pytest.raises(api.VelmorError) as info:
        velmor_call(run_parent, {"random": [{"id": "h" if as_column else np.array(ids)}]}, data, dry_run=True)
    assert str(info.value) == message


@pytest.mark.parametrize("h", [
    [0.9, 2.1, 3.2, 2.1, 0.9, 3.2],
    # whole up to the rounding error of a computation, beside the same whole numbers
    [1.0, 2.0, 0.1 * 3 * 10, 0.2 * 10, 1.0, 3.0],
], ids=["apart", "rounding error"])
def test_ids_that_round_apart_are_the_whole_ids(run_parent, h):  # noqa: F811
    data = pd.DataFrame({"y": np.zeros(6), "h": h, "w": [1, 2, 3, 2, 1, 3]})
    rounded, whole = dry(run_parent, {"random": [{"id": "h"}]}, data), dry(run_parent, {"random": [{"id": "w"}]}, data)
    np.testing.assert_array_equal(rounded.file_of(1, "covariates"), whole.file_of(1, "covariates"))
    np.testing.assert_array_equal(rounded.file_of(1, "locations"), whole.file_of(1, "locations"))


@pytest.mark.parametrize("whole", [1.0, 1e6, 1e9, 1.7e9, 2.0 ** 40])
def test_ids_are_whole_up_to_a_few_ulps_at_every_magnitude(run_parent, api, whole):  # noqa: F811
    # The edge 4 * 2^-52 * |whole| counted in steps of the spacing of doubles above `whole`, in
    # exact rationals: the last step inside is the whole id, the next is a distinct id.
    spacing = np.spacing(whole)
    inside = int(Fraction(4) * Fraction(2) ** -52 * Fraction(whole) / Fraction(spacing))
    near, beyond = float(whole + inside * spacing), float(whole + (inside + 1) * spacing)
    edge = Fraction(4, 2 ** 52) * Fraction(whole)
    assert Fraction(beyond) - Fraction(whole) > edge >= Fraction(near) - Fraction(whole)
    others = [whole + 1, whole + 2, whole + 1, whole + 2]
    data = pd.DataFrame({"y": np.zeros(6), "h": [whole, near] + others, "w": [whole, whole] + others,
                         "b": [whole, beyond] + others})
    rounded, exact = dry(run_parent, {"random": [{"id": "h"}]}, data), dry(run_parent, {"random": [{"id": "w"}]}, data)
    np.testing.assert_array_equal(rounded.file_of(1, "covariates"), exact.file_of(1, "covariates"))
    np.testing.assert_array_equal(rounded.file_of(1, "locations"), exact.file_of(1, "locations"))
    with pytest.raises(api.VelmorError) as info:
        velmor_call(run_parent, {"random": [{"id": "b"}]}, data, dry_run=True)
    assert str(info.value).startswith(f"Random component 'b': id column 'b' holds the ids {whole!r} (row 0) and "
                                      f"{beyond!r} (row 1), which both round to {int(whole)}: ")


ROUNDING = ("Random component '{label}': {holder} holds the ids {first!r} (row {first_row}) and {second!r} (row "
            "{second_row}), which both round to {whole}: they look like one id up to rounding, as every id lies within "
            "the rounding error of arithmetic of a whole number (ids computed in floating point, such as times built "
            "by repeated addition). Round the ids before the fit, with np.rint(ids), so that each whole number is one "
            "id.")


@pytest.mark.parametrize("scale", [1.0, 1e6], ids=["times", "times x 1e6"])
@pytest.mark.parametrize("as_column", [True, False], ids=["column", "vector"])
def test_summed_times_beside_exact_ones_are_advised_to_be_rounded(run_parent, api, as_column, scale):  # noqa: F811
    # Times summed from steps of 0.1 are whole to 8 ulps: beside the same times written exactly
    # they are refused, and numbering the distinct values would make 108 ids of 60 times. The
    # advice rounds them, which gives the 60.
    summed = np.cumsum(np.full(60, 0.1)) * 10 * scale
    exact = np.arange(1, 61) * scale
    ids = np.r_[summed, exact]
    data = pd.DataFrame({"y": np.zeros(120), "t": ids, "w": np.rint(ids)})
    first = next(k for k in range(60) if abs(summed[k] - exact[k]) > 4 * 2.0**-52 * exact[k])  # beyond a few ulps
    with pytest.raises(api.VelmorError) as info:
        velmor_call(run_parent, {"random": [{"id": "t" if as_column else ids}]}, data, dry_run=True)
    assert str(info.value) == ROUNDING.format(
        label="t" if as_column else "random1", holder="id column 't'" if as_column else "its id vector",
        first=float(summed[first]), first_row=first, second=float(exact[first]), second_row=60 + first,
        whole=int(exact[first]))
    advised = dry(run_parent, {"random": [{"id": np.rint(ids) if not as_column else "w"}]}, data)
    assert len(advised.file_of(1, "locations")) == 60


@needs_engine
def test_fractional_ids_listed_in_values_are_three_groups(run_parent):  # noqa: F811
    # The groups of the report: means 0, 10 and -10 at ids 1.5, 2.5 and 3, each its own value.
    ids = np.repeat([1.5, 2.5, 3.0], 4)
    y = np.repeat([0.0, 10.0, -10.0], 4) + np.random.default_rng(2).normal(size=12) / 10
    result = velmor_call(run_parent, {"random": [{"id": "h", "values": [1.5, 2.5, 3.0], "hyper": fixed_prec(0.01)}]},
                         pd.DataFrame({"y": y, "h": ids}))
    Z = np.column_stack([np.ones(12), np.eye(3)[np.repeat([0, 1, 2], 4)]])
    mean, sd = dense_posterior(Z, y, np.r_[0.01, np.full(3, 0.01)])
    np.testing.assert_allclose(result.summary_random["h"]["mean"], mean[1:], atol=1e-8)
    np.testing.assert_allclose(result.summary_random["h"]["sd"], sd[1:], atol=1e-8)


# -- a graph model's ids -----------------------------------------------------------------------

CHAIN = np.eye(6, k=1) + np.eye(6, k=-1)


@pytest.mark.parametrize("ids, extra, message", [
    ([1, 2, 3, 4, 5, 9], {}, "9 on node 6."),
    ([10, 20, 30, 40, 50, 60], {}, "10 on node 1, 20 on node 2, 30 on node 3, 40 on node 4, 50 on node 5 and 1 more."),
    ([1, 2, 3, 4, 5, 6], {}, None),
    ([10, 20, 30, 40, 50, 60], {"values": [10, 20, 30, 40, 50, 60]}, None),
])
def test_graph_ids_that_are_not_node_numbers_are_placed_by_rank_with_a_warning(run_parent, ids, extra,  # noqa: F811
                                                                               message):
    data = pd.DataFrame({"y": np.zeros(12), "r": ids * 2, "node": [1, 2, 3, 4, 5, 6] * 2})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        placed = dry(run_parent, {"random": [dict({"id": "r", "model": "besag", "graph": CHAIN}, **extra)]}, data)
    expected = [] if message is None else [
        "Random component 'r': its ids are not the node numbers 1..6 of its graph, so they were placed on the nodes "
        "by rank, the k-th smallest id on node k: " + message[:-1] + ". Give each row the number of its node as its id."]
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == expected
    # The placement itself is the rank's: the same rows on the same nodes as with the node numbers.
    by_node = dry(run_parent, {"random": [{"id": "node", "model": "besag", "graph": CHAIN}]}, data)
    np.testing.assert_array_equal(placed.file_of(1, "covariates"), by_node.file_of(1, "covariates"))


# -- a component without an id under an observation matrix -------------------------------------

def observation_setup(n=12, m=8):
    rng = np.random.default_rng(4)
    A = np.zeros((m, n))
    A[np.arange(m), rng.integers(0, n, m)] += 0.5
    A[np.arange(m), rng.integers(0, n, m)] += 1.0
    data = pd.DataFrame({"j": np.arange(1, n + 1), "rep": np.repeat([1, 2], n // 2), "grp": np.tile([1, 2], n // 2)})
    return A, rng.normal(size=m) * 2, data


@needs_engine
@pytest.mark.parametrize("extra", [{}, {"replicate": "rep"}], ids=["no replicate", "replicate"])
@pytest.mark.parametrize("identity", [True, False], ids=["A = I", "A general"])
def test_under_A_no_id_is_the_id_1_to_n(run_parent, extra, identity):  # noqa: F811
    A, y, data = observation_setup()
    if identity:
        A, y = np.eye(len(data)), np.random.default_rng(5).normal(size=len(data)) * 2
    component = dict({"model": "iid", "hyper": fixed_prec(1.0)}, **extra)
    no_id = velmor_call(run_parent, {"response": y, "predictor": {"A": A}, "random": [component]}, data)
    with_id = velmor_call(run_parent, {"response": y, "predictor": {"A": A}, "random": [dict(component, id="j")]},
                          data)
    got, want = (next(iter(r.summary_random.values())) for r in (no_id, with_id))
    assert len(got) == len(data) * (2 if extra else 1)
    cols = ["mean", "sd", "0.025quant", "0.975quant"]
    np.testing.assert_allclose(got[cols].to_numpy(), want[cols].to_numpy(), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(no_id.mlik, with_id.mlik, rtol=1e-9)
    # Each row's value of the dense posterior: element j on value j of its replicate's block.
    n = len(data)
    block = (data["rep"].to_numpy() - 1) * n if extra else np.zeros(n, dtype=int)
    Z = np.zeros((n, n * (2 if extra else 1)))
    Z[np.arange(n), block + np.arange(n)] = 1.0
    Z = A @ np.column_stack([np.ones(n), Z])
    mean, _ = dense_posterior(Z, y, np.r_[0.01, np.ones(Z.shape[1] - 1)])
    np.testing.assert_allclose(got["mean"], mean[1:], atol=1e-8)


def test_under_A_with_groups_no_id_writes_the_files_of_the_id_1_to_n(run_parent):  # noqa: F811
    A, y, data = observation_setup()
    component = {"model": "iid", "group": "grp"}
    no_id = dry(run_parent, {"response": y, "predictor": {"A": A}, "random": [component]}, data)
    with_id = dry(run_parent, {"response": y, "predictor": {"A": A}, "random": [dict(component, id="j")]}, data)
    for key in ("covariates", "locations"):
        np.testing.assert_array_equal(no_id.file_of(1, key), with_id.file_of(1, key))
    assert no_id.section(1)["ngroup"] == with_id.section(1)["ngroup"] == "2"
    np.testing.assert_array_equal(no_id.file_of(1, "covariates")[:, 1], np.arange(12) + 12 * (data["grp"] - 1))
