"""The data table and model description every fit starts from."""

import numpy as np
import pandas as pd
import pytest

DATA_REQUIRED = ("Data is required when `model['response']` is a column name. Either pass a "
                 "DataFrame/dict in `data`, or pass `response` as a vector.")


@pytest.mark.parametrize("response, rows", [
    ((1, 2, 3), [1, 2, 3]),
    (((1, 2), (3, 4)), [1, 2, 3, 4]),
    (5, [5]),
])
def test_vector_response_without_a_table(api, response, rows):
    model = {"response": response, "fixed": ["1"]}
    table, out = api._normalize_data_and_model(model, None)
    assert list(table.columns) == ["y"] and table["y"].tolist() == rows
    assert out == {"response": "y", "fixed": ["1"]} and out is not model
    assert model["response"] is response


@pytest.mark.parametrize("model", [{"response": "y"}, {}, {"response": None}])
def test_a_column_name_needs_a_table(api, model):
    with pytest.raises(api.VelmorError) as err:
        api._normalize_data_and_model(model, None)
    assert str(err.value) == DATA_REQUIRED


def test_tables_pass_or_are_built(api):
    frame = pd.DataFrame({"a": [1]})
    model = {"response": [1, 2]}
    got = api._normalize_data_and_model(model, frame)
    assert got[0] is frame and got[1] is model
    table, out = api._normalize_data_and_model(model, {"y": (1, 2), "x": (3, 4)})
    assert list(table.columns) == ["y", "x"] and len(table) == 2 and out is model
    with pytest.raises(ValueError):
        api._normalize_data_and_model(model, {"y": [1, 2], "x": [1]})
    with pytest.raises(TypeError, match="model"):
        api._normalize_data_and_model(None, None)


def test_without_pandas(api, monkeypatch):
    monkeypatch.setattr(api, "pd", None)
    with pytest.raises(api.VelmorError, match=r"^pandas is required if you pass `data` as a dict or omit it\.$"):
        api._normalize_data_and_model({"response": [1]}, None)
    assert api._is_dataframe_like(pd.DataFrame()) is False


@pytest.mark.parametrize("value, length", [(None, 0), ((1, 2, 3), 3), (7, 1), (np.zeros((2, 3)), 2)])
def test_detect_length(api, value, length):
    assert api._detect_length(value) == length


def test_index_vector(api):
    got = api._as_index_vector([3, np.nan, 0, -2, 2.7], 5)
    assert got.tolist() == [3, 1, 1, 1, 2] and got.dtype.kind == "i"
    with pytest.raises(api.VelmorError, match=r"^Length mismatch: expected 4, got 5$"):
        api._as_index_vector([3, np.nan, 0, -2, 2.7], 4)
    for bad in (True, 5.0):
        with pytest.raises(TypeError, match="n"):
            api._as_index_vector([1], bad)
