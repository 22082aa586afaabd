"""Deep comparison of collected results: nested dictionaries, data frames (with the types of
their row and column labels), arrays and plain values."""

import numpy as np
import pandas as pd


def assert_same_results(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            assert_same_results(got[key], expected[key])
    elif isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected, check_exact=True, check_index_type=True,
                                      check_column_type=True)
        for axis in ("index", "columns"):
            a, b = getattr(got, axis), getattr(expected, axis)
            assert type(a) is type(b) and a.dtype == b.dtype
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    else:
        assert got == expected
