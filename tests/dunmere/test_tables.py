"""Summary tables handed out as data frames and written as CSV and HTML."""

import numpy as np
import pandas as pd
import pytest

import velmor.dunmere as dunmere
from report_data import ResultLike, small_results

FIXED = ["summary_fixed.csv", "summary_fixed.html"]
HYPER = ["summary_hyperpar.csv", "summary_hyperpar.html"]


@pytest.mark.parametrize("include, expected", [
    (("fixed", "hyper"), FIXED + HYPER),
    (["hyper", "fixed"], FIXED + HYPER),
    (["hyper"], HYPER),
    ([], []),
    (["fixed", "other"], FIXED),
    ("fixed", FIXED),        # a text is tested by substring
    ("hyperpar", HYPER),
])
def test_files_written_in_order(include, expected, tmp_path):
    out = tmp_path / "new" / "dir"
    got = dunmere.save_summary_tables(small_results(), out_dir=out, include=include)
    assert got == [out / name for name in expected]
    assert sorted(p.name for p in out.iterdir()) == sorted(expected)


@pytest.mark.parametrize("results, expected", [
    ({**small_results(), "summary.hyperpar": None}, FIXED),
    ({"dryrun": ["ok"]}, []),
    (ResultLike(small_results()), []),  # a result object is no mapping: convert it first
    ([("summary.fixed", 1)], []),
])
def test_blocks_without_a_table_write_nothing(results, expected, tmp_path):
    assert [p.name for p in dunmere.save_summary_tables(results, out_dir=str(tmp_path))] == expected


def test_file_contents_are_the_stored_tables(fit_results, tmp_path):
    paths = dunmere.save_summary_tables(fit_results, out_dir=tmp_path)
    for key, csv, html in [("summary.fixed", *paths[:2]), ("summary.hyperpar", *paths[2:])]:
        stored = fit_results[key]
        back = pd.read_csv(csv, index_col=0, float_precision="round_trip")
        assert list(back.index) == list(stored.index) and list(back.columns) == list(stored.columns)
        np.testing.assert_array_equal(back.to_numpy(), stored.to_numpy())
        text = html.read_text()
        assert text.startswith("<table") and all(f"<th>{name}</th>" in text for name in stored.index)
    assert "x 2/b" in pd.read_csv(paths[0], index_col=0).index


def test_digits_shapes_nothing(tmp_path):
    results = small_results()
    written = []
    for digits in (1, 3, 12, 2.9):
        out = tmp_path / str(digits)
        paths = dunmere.save_summary_tables(results, out_dir=out, digits=digits)
        written.append([p.read_bytes() for p in paths])
    assert all(w == written[0] for w in written)
    with pytest.raises(TypeError, match=r"^Argument 'digits' has incorrect type \(expected int, got str\)$"):
        dunmere.save_summary_tables(results, out_dir=tmp_path / "never", digits="3")
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize("getter, key", [("summary_fixed_df", "summary.fixed"), ("summary_hyper_df", "summary.hyperpar")])
def test_getters_hand_out_copies(getter, key):
    results = small_results()
    got = getattr(dunmere, getter)(results)
    assert got.equals(results[key]) and got is not results[key]
    got.iloc[0, 0] = 99.0
    assert results[key].iloc[0, 0] != 99.0
    assert getattr(dunmere, getter)({}) is None
    assert getattr(dunmere, getter)(ResultLike(results)) is None


def test_without_pandas(monkeypatch, tmp_path):
    monkeypatch.setattr(dunmere, "pd", None)
    results = small_results()
    assert dunmere.summary_fixed_df(results) is results["summary.fixed"]
    assert dunmere._fmt_df(results["summary.fixed"]) is results["summary.fixed"]
    out = tmp_path / "made"
    with pytest.raises(RuntimeError, match=r"^pandas is required to export summary tables\.$"):
        dunmere.save_summary_tables(results, out_dir=out)
    assert out.is_dir() and list(out.iterdir()) == []


def test_out_dir_is_required():
    with pytest.raises(TypeError, match="out_dir"):
        dunmere.save_summary_tables(small_results())
