"""Group-CPO settings given as columns of the data table."""

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def df():
    return pd.DataFrame({"s": [0, 1, np.nan, 2, -1], "t": ["a", "b", "c", "d", "e"],
                         "flag": [True, False, True, False, False], "w": [1.0, np.inf, np.nan, 2.0, 3.0]})


@pytest.mark.parametrize("gcpo, expected", [
    ({}, {"selection": None, "group.selection": None}),
    ({"selection": "s"}, {"selection": [2, 4, 5], "group.selection": None}),
    ({"group.selection": "flag"}, {"selection": None, "group.selection": [1, 3]}),
    # Other keys travel unchanged (the driver reads the spelling group_selection), and so does a
    # text that names no column.
    ({"group_selection": "flag"}, {"selection": None, "group.selection": None, "group_selection": "flag"}),
    ({"selection": "nope", "group.selection": "s\udcff"}, {"selection": "nope", "group.selection": "s\udcff"}),
    ({"selection": "t"}, {"selection": [], "group.selection": None}),
    ({"selection": [1, 3], "friends": {"x": 1}}, {"selection": [1, 3], "group.selection": None, "friends": {"x": 1}}),
    ({"weights": None}, {"selection": None, "group.selection": None, "weights": None}),
])
def test_selections(api, df, gcpo, expected):
    given = dict(gcpo)
    assert api._expand_gcpo_from_df(gcpo, df, 5) == expected
    assert gcpo == given


@pytest.mark.parametrize("weights, expected", [
    (2, [2.0] * 5),
    ("w", [1.0, 0.0, 0.0, 2.0, 3.0]),
    ([1, np.nan, 3, 4, 5], [1.0, 0.0, 3, 4, 5]),
    ("1.5", [1.5] * 5),
])
def test_weights(api, df, weights, expected):
    got = api._expand_gcpo_from_df({"weights": weights}, df, 5)["weights"]
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("gcpo, ndata, message", [
    ({"selection": "s"}, 4, "gcpo field 's' has length 5, expected 4."),
    ({"group.selection": "s"}, 6, "gcpo field 's' has length 5, expected 6."),
    ({"weights": "w"}, 4, "gcpo weights column 'w' has length 5, expected 4."),
    ({"weights": [1, 2, 3]}, 5, "gcpo weights length 3 must be 1 or 5."),
])
def test_length_errors(api, df, gcpo, ndata, message):
    with pytest.raises(api.VelmorError) as err:
        api._expand_gcpo_from_df(gcpo, df, ndata)
    assert str(err.value) == message


def test_without_table_or_pandas(api, df, monkeypatch):
    gcpo = {"weights": 1}
    assert api._expand_gcpo_from_df(gcpo, None, 5) is gcpo
    monkeypatch.setattr(api, "pd", None)
    assert api._expand_gcpo_from_df(gcpo, df, 5) is gcpo


def test_argument_kinds(api, df):
    assert api._expand_gcpo_from_df({"weights": 1}, df, 5.7)["weights"].size == 5
    for args, name in [(([], df, 5), "gcpo"), (({}, df, "5"), "ndata")]:
        with pytest.raises(TypeError, match=name):
            api._expand_gcpo_from_df(*args)
    with pytest.raises(ValueError):
        api._expand_gcpo_from_df({"weights": "heavy"}, df, 5)
