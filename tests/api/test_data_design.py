"""The fixed-effect design matrix."""

import numpy as np
import pandas as pd
import pytest

NAN, INF = float("nan"), float("inf")


@pytest.fixture
def df():
    return pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [4.0, 5.0, NAN], "g": ["10", "9", "b"],
                         "h": ["a", "a", "a"], "w": [2.0, 0.5, 1.0]})


def expand(api, df, terms, n=3, **kw):
    X, names = api._expand_fixed_matrix(df, terms, n, **kw)
    assert X.dtype == np.float64 and X.shape == (n, len(names))
    return X, names


@pytest.mark.parametrize("terms, names, columns", [
    (["1", "x"], ["(Intercept)", "x"], [[1, 1, 1], [1, 2, 3]]),
    ([" 1 ", "1", ("intercept", True)], ["(Intercept)"], [[1, 1, 1]]),
    ([(" Intercept ", True)], ["(Intercept)"], [[1, 1, 1]]),
    ([("w", True), ("v", False)], ["w"], [[1, 1, 1]]),
    ([("(Intercept)", [2.0, 3.0, 4.0])], ["(Intercept)"], [[2, 3, 4]]),
    (["y"], ["y"], [[4, 5, 0]]),
    ([[NAN, INF, 4.0]], ["fixed_1"], [[0, 0, 4]]),
    (["1", (1.0, 2.0, 3.0)], ["(Intercept)", "fixed_2"], [[1, 1, 1], [1, 2, 3]]),
    (["x*y", "x"], ["x", "y", "x:y"], [[1, 2, 3], [4, 5, 0], [4, 10, 0]]),
    (["x : y", "y:x"], ["x:y", "y:x"], [[4, 10, 0], [4, 10, 0]]),
    (["x*"], ["x"], [[1, 2, 3]]),
    (["x*y*w"], ["x", "y", "w", "x:y", "x:w", "y:w", "x:y:w"],
     [[1, 2, 3], [4, 5, 0], [2, .5, 1], [4, 10, 0], [2, 1, 3], [8, 2.5, 0], [8, 5, 0]]),
])
def test_columns(api, df, terms, names, columns):
    X, got = expand(api, df, terms)
    assert got == names
    np.testing.assert_array_equal(X, np.asarray(columns, dtype=float).T)


@pytest.mark.parametrize("terms, plain", [
    (["g", "g"], ["g"]),
    (["g", "x", " g "], ["g", "x"]),
    ([("intercept", True), "g", "1", "g"], ["1", "g"]),
    (["x*y", "y", "x:y"], ["x*y"]),
])
def test_repeated_terms_give_their_columns_once(api, df, terms, plain):
    X, names = expand(api, df, terms)
    X1, names1 = expand(api, df, plain)
    assert names == names1 and len(set(names)) == len(names)
    np.testing.assert_array_equal(X, X1)


@pytest.mark.parametrize("table, terms, label", [
    ({"g": ["a", "b", "c"], "gb": [1.0, 2.0, 3.0]}, ["gb", "g"], "gb"),
    ({"g": ["a", "b", "c"], "gb": [1.0, 2.0, 3.0]}, ["g", "gb"], "gb"),
    ({"g": ["a", "b", "c"]}, ["g", ("gc", [1, 2, 3])], "gc"),
    ({"g": ["a", "b1", "c"], "gb": ["0", "1", "2"]}, ["g", "gb"], "gb1"),
    # Two different products under one label: b:c is one column name here.
    ({"a": [1.0, 2, 3], "b": [1.0, 1, 2], "c": [3.0, 2, 1], "b:c": [5.0, 5, 5]}, ["a:b:c", "a*b:c"], "a:b:c"),
    ({"x": [1.0, 2, 3]}, [("(Intercept)", [2, 3, 4]), "1"], "(Intercept)"),
    ({"x": [1.0, 2, 3]}, [("intercept", True), (" (intercept) ", [2, 3, 4])], "(Intercept)"),
])
def test_a_label_held_by_another_column_is_refused(api, table, terms, label):
    with pytest.raises(api.VelmorError) as err:
        api._expand_fixed_matrix(pd.DataFrame(table), terms, 3)
    assert str(err.value) == (f"Fixed term label '{label}' is already used by another column; give these values a "
                              "name of their own.")


@pytest.mark.parametrize("terms, values", [
    ([("(Intercept)", True), "1", (" INTERCEPT", True)], [1, 1, 1]),
    ([(" (INTERCEPT) ", [2.0, NAN, 4.0])], [2, 0, 4]),
])
def test_every_spelling_of_the_intercept_is_one_column(api, df, terms, values):
    X, names = expand(api, df, terms)
    assert names == ["(Intercept)"]
    np.testing.assert_array_equal(X[:, 0], values)


def test_texts_that_are_not_valid_utf8(api):
    odd = "w\udcff"
    table = pd.DataFrame({odd: [1.0, 2.0, 3.0], "g" + odd: ["a", "b", odd]})
    X, names = expand(api, table, [odd, "g" + odd, (odd + "2", [1, 2, 3])], expand_factor_strategy=odd)
    assert names == [odd, "g" + odd + "a", "g" + odd + "b", "g" + odd + odd, odd + "2"]
    for terms, message in [([odd + "q"], f"Fixed term '{odd}q' not found in data columns."),
                           ([odd, (odd, [1, 2, 3])], f"Fixed term label '{odd}' is already used by another column; "
                                                     "give these values a name of their own."),
                           ([(odd, [1, 2])], f"Fixed term '{odd}' length mismatch: expected 3, got 2")]:
        with pytest.raises(api.VelmorError) as err:
            api._expand_fixed_matrix(table, terms, 3)
        assert str(err.value) == message


@pytest.mark.parametrize("strategy, intercept, names", [
    ("model.matrix", True, ["g10", "ga", "gb"]),
    (" Model.Matrix ", True, ["g10", "ga", "gb"]),
    ("model.matrix", False, ["g9", "g10", "ga", "gb"]),
    ("all", True, ["g9", "g10", "ga", "gb"]),
])
def test_factor_levels(api, strategy, intercept, names):
    table = pd.DataFrame({"g": ["10", "9", "b", "a", None]})
    X, got = expand(api, table, ["g"], n=5, expand_factor_strategy=strategy, has_intercept=intercept)
    assert got == names
    expected = pd.get_dummies(table["g"], prefix="g", prefix_sep="", dtype=float)[names].to_numpy()
    np.testing.assert_array_equal(X, expected)
    assert not X[4].any()


def test_factor_with_one_level_and_categorical(api, df):
    assert expand(api, df, ["h"])[1] == []
    # The category t occurs in no row: it is no level (a column of zeros, dropped first as the
    # reference level under an intercept, would leave the design collinear).
    cat = pd.DataFrame({"c": pd.Categorical(["u", "v", "u"], categories=["v", "u", "t"])})
    X, names = expand(api, cat, ["c"], has_intercept=False)
    assert names == ["cu", "cv"]
    np.testing.assert_array_equal(X, [[1, 0], [0, 1], [1, 0]])
    X, names = expand(api, cat, ["c"], has_intercept=True)
    assert names == ["cv"]
    np.testing.assert_array_equal(X, [[0], [1], [0]])


@pytest.mark.parametrize("block, names, first", [
    (np.arange(6.0).reshape(3, 2), ["z1", "z2"], [0, 2, 4]),
    (np.arange(6.0).reshape(2, 3), ["z1", "z2"], [0, 1, 2]),
    (np.arange(9.0).reshape(3, 3), ["z1", "z2", "z3"], [0, 3, 6]),
    (np.arange(3.0).reshape(3, 1), ["z1"], [0, 1, 2]),
])
def test_named_blocks(api, df, block, names, first):
    X, got = expand(api, df, [("z", block)])
    assert got == names
    np.testing.assert_array_equal(X[:, 0], first)


def test_series_labels(api, df):
    X, names = expand(api, df, [pd.Series([1.0, 2, 3], name=" age "), pd.Series([1.0, 2, 3], name=""),
                                pd.Series([4.0, 5, 6])])
    assert names == ["age", "fixed_2", "fixed_3"]
    with pytest.raises(TypeError, match="str"):
        api._expand_fixed_matrix(df, [pd.Series([1.0, 2, 3], name=7)], 3)
    with pytest.raises(api.VelmorError, match=r"^Fixed term '7' length mismatch: expected 3, got 2$"):
        api._expand_fixed_matrix(df, [pd.Series([1.0, 2], name=7)], 3)


@pytest.mark.parametrize("terms, n, message", [
    ([("w", 1)], 3, "Fixed term 'w' must be 1D or 2D array-like, got ndim=0"),
    ([("s", 2.5)], 3, "Fixed term 's' must be 1D or 2D array-like, got ndim=0"),
    ([("  ", [1, 2, 3])], 3, "Fixed term name cannot be empty/blank."),
    ([("v", [1, 2])], 3, "Fixed term 'v' length mismatch: expected 3, got 2"),
    ([("z", np.zeros((3, 4)))], 5, "Fixed matrix 'z' has incompatible shape (3, 4); expected (n,p) with n=5"),
    ([np.zeros(2)], 3, "Fixed term vector length mismatch: expected 3, got 2"),
    ([3.5], 3, "Fixed term must be '1', a column name, a Series, an array-like, or (name, values)."),
    ([{"a": 1}], 3, "Fixed term must be '1', a column name, a Series, an array-like, or (name, values)."),
    ([None], 3, "Fixed term must be '1', a column name, a Series, an array-like, or (name, values)."),
    (["  "], 3, "Fixed term cannot be empty/blank string."),
    (["*"], 3, "Malformed fixed term '*'."),
    (["x:"], 3, "Malformed interaction 'x:'."),
    (["q"], 3, "Fixed term 'q' not found in data columns."),
    (["x:q"], 3, "Fixed term 'q' not found in data columns."),
    (["x"], 6, "Fixed term 'x' length mismatch: expected 6, got 3"),
    (["g"], 6, "Categorical fixed term 'g' length mismatch: expected 6, got 3"),
    (["x:g"], 3, "Interaction term 'x:g' uses the non-numeric column 'g'; interactions multiply numeric columns only."),
    (["g*x"], 3, "Interaction term 'g*x' uses the non-numeric column 'g'; interactions multiply numeric columns only."),
    ([("x", [1, 2, 3]), ("x", [4, 5, 6])], 3,
     "Fixed term label 'x' is already used by another column; give these values a name of their own."),
    (["x", ("x", [4, 5, 6])], 3,
     "Fixed term label 'x' is already used by another column; give these values a name of their own."),
    (["x", ("x", True)], 3,
     "Fixed term label 'x' is already used by another column; give these values a name of their own."),
    ([("fixed_2", [1, 2, 3]), [4, 5, 6]], 3,
     "Fixed term label 'fixed_2' is already used by another column; give these values a name of their own."),
])
def test_refused_terms(api, df, terms, n, message):
    with pytest.raises(api.VelmorError) as err:
        api._expand_fixed_matrix(df, terms, n)
    assert str(err.value) == message


def test_tables_and_argument_kinds(api, df):
    X, names = api._expand_fixed_matrix(object(), [], 3)
    assert X.shape == (3, 0) and names == []
    X, names = expand(api, {"x": [1, 2, 3]}, ["x"])
    assert names == ["x"]
    before = df.copy()
    expand(api, df, ["x*y", "g"])
    pd.testing.assert_frame_equal(df, before)
    assert api._expand_fixed_matrix(df, ["x"], 3.9)[0].shape == (3, 1)
    for args, name in [((df, ("x",), 3), "fixed_terms"), ((df, ["x"], "3"), "n_predictor")]:
        with pytest.raises(TypeError, match=name):
            api._expand_fixed_matrix(*args)
    with pytest.raises(TypeError, match="expand_factor_strategy"):
        api._expand_fixed_matrix(df, ["x"], 3, expand_factor_strategy=None)


def test_without_pandas(api, monkeypatch):
    monkeypatch.setattr(api, "pd", None)
    with pytest.raises(api.VelmorError, match=r"^pandas is required for dict->DataFrame conversion of fixed effects\.$"):
        api._expand_fixed_matrix({"x": [1]}, ["x"], 1)
