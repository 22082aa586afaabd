"""A response given as a vector must have one value per observation."""

import numpy as np
import pandas as pd
import pytest

from driver_support import leftovers, run_parent  # noqa: F401


@pytest.fixture
def table():
    return pd.DataFrame({"x": np.arange(6.0)})


@pytest.mark.parametrize("response, A, message", [
    (np.arange(4.0), None,
     "The response of family 'gaussian' has 4 values, but the model has 6 observations "
     "(rows of data, or rows of A when given)."),
    ([1.0] * 7, None,
     "The response of family 'gaussian' has 7 values, but the model has 6 observations "
     "(rows of data, or rows of A when given)."),
    (np.arange(6.0), np.ones((3, 6)),
     "The response of family 'gaussian' has 6 values, but the model has 3 observations "
     "(rows of data, or rows of A when given)."),
])
def test_vector_response_of_another_length_is_refused(api, table, run_parent, response, A, message):  # noqa: F811
    model = {"response": response, "fixed": ["x"]}
    if A is not None:
        model["predictor"] = {"A": A}
    with pytest.raises(api.VelmorError) as raised:
        api._core(model=model, family="gaussian", data=table, working_directory=str(run_parent), dry_run=True)
    assert str(raised.value) == message
    assert leftovers(run_parent) == []


@pytest.mark.parametrize("response, A", [(np.arange(6.0), None), (np.arange(3.0), np.ones((3, 6)))])
def test_vector_response_of_the_observation_count_is_written(api, table, run_parent, response, A):  # noqa: F811
    model = {"response": response, "fixed": ["x"]}
    if A is not None:
        model["predictor"] = {"A": A}
    result = api._core(model=model, family="gaussian", data=table, working_directory=str(run_parent), dry_run=True)
    assert result.results is None
