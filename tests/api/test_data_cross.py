"""The predictor's cross vector."""

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def df():
    return pd.DataFrame({"c": [5, 6, 7], "t": ["1", "x", "3"]})


@pytest.mark.parametrize("value, n, m, expected", [
    (None, 3, 0, None),
    ("c", 3, 0, [5, 6, 7]),
    ("c", 3, 2, [0, 0, 5, 6, 7]),
    (["nope", "c"], 3, 2, [0, 0, 5, 6, 7]),
    ([1, 2, 3, 4, 5], 3, 2, [1, 2, 3, 4, 5]),
    ([[1, 2], [3, 4]], 4, 0, [1, 2, 3, 4]),
])
def test_forms(api, df, value, n, m, expected):
    got = api._expand_predictor_cross(value, n, m, df)
    if expected is None:
        assert got is None
    else:
        assert got.ndim == 1 and got.tolist() == expected


def test_column_keeps_its_type_and_reads_numbers(api, df):
    got = api._expand_predictor_cross("c", n=3, m=2, df=df)
    assert got.dtype.kind == "i"
    got = api._expand_predictor_cross("t", n=3, m=0, df=df)
    assert got[0] == 1 and np.isnan(got[1]) and got[2] == 3


def test_column_of_the_wrong_length(api):
    table = pd.DataFrame({"c": [1, 2, 3, 4]})
    with pytest.raises(api.VelmorError) as err:
        api._expand_predictor_cross("c", n=3, m=2, df=table)
    assert str(err.value) == "control.predictor['cross'] column 'c' has length 4, expected 5 (n+m)."
    with pytest.raises(TypeError, match="n"):
        api._expand_predictor_cross("c", "3", 0, table)


EXPECTED = "expected a column name or a vector of {} (n+m) values."


@pytest.mark.parametrize("value, n, m, message", [
    ("nope", 1, 0, "control.predictor['cross'] 'nope' names no column of the data table; " + EXPECTED.format(1)),
    ("nope", 3, 0, "control.predictor['cross'] 'nope' names no column of the data table; " + EXPECTED.format(3)),
    (("a", "b"), 2, 0,
     "control.predictor['cross'] ('a', 'b') names no column of the data table; " + EXPECTED.format(2)),
    ("c\udcff", 3, 0,
     "control.predictor['cross'] 'c\\udcff' names no column of the data table; " + EXPECTED.format(3)),
    ([1, 2, 3], 3, 2, "control.predictor['cross'] has 3 values, expected 5 (n+m)."),
    ([], 3, 0, "control.predictor['cross'] has 0 values, expected 3 (n+m)."),
    ([[1, 2], [3]], 3, 0, "control.predictor['cross'] cannot be read as a vector; " + EXPECTED.format(3)),
])
def test_settings_that_give_no_cross_vector_are_refused(api, df, value, n, m, message):
    with pytest.raises(api.VelmorError) as err:
        api._expand_predictor_cross(value, n, m, df)
    assert str(err.value) == message


def test_a_column_name_that_is_not_valid_utf8(api):
    name = "c\udcff"
    table = pd.DataFrame({name: [1, 2, 3, 4]})
    assert api._expand_predictor_cross(name, 4, 0, table).tolist() == [1, 2, 3, 4]
    with pytest.raises(api.VelmorError) as err:
        api._expand_predictor_cross(name, 3, 0, table)
    assert str(err.value) == f"control.predictor['cross'] column '{name}' has length 4, expected 3 (n+m)."
