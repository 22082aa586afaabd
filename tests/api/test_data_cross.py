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
    # What gives no vector of n + m values is None; names of no column are values like others.
    ("nope", 1, 0, ["nope"]),
    ("nope", 3, 0, None),
    (("a", "b"), 2, 0, ["a", "b"]),
    (("a", "b"), 3, 0, None),
    ([], 3, 0, None),
    ([1, 2, 3], 3, 2, None),
    ([[1, 2], [3]], 3, 0, None),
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


def test_a_column_name_that_is_not_valid_utf8(api):
    name = "c\udcff"
    table = pd.DataFrame({name: [1, 2, 3, 4]})
    assert api._expand_predictor_cross(name, 4, 0, table).tolist() == [1, 2, 3, 4]
    with pytest.raises(api.VelmorError) as err:
        api._expand_predictor_cross(name, 3, 0, table)
    assert str(err.value) == f"control.predictor['cross'] column '{name}' has length 4, expected 3 (n+m)."
    assert api._expand_predictor_cross("d\udcff", 3, 0, table) is None
