"""Marginal densities of the fixed effects on one grid figure, and the grid saved as an image."""

import numpy as np
import pandas as pd
import pytest
from PIL import Image

import velmor.dunmere as dunmere
from report_data import ResultLike, normal_marginal, small_results


def panels(fig):
    """(row, column, title) of the drawn panels and the number of hidden ones."""
    drawn, hidden = [], 0
    for ax in fig.axes:
        spec = ax.get_subplotspec()
        if ax.axison:
            drawn.append((spec.rowspan.start, spec.colspan.start, ax.get_title()))
        else:
            hidden += 1
    return drawn, hidden


@pytest.mark.parametrize("n, ncols, size, drawn, hidden", [
    (3, 3, (12.0, 2.8), [(0, 0, "e0"), (0, 1, "e1"), (0, 2, "e2")], 0),
    (1, 3, (4.0, 2.8), [(0, 0, "e0")], 0),  # never more columns than panels
    (2, 10**30, (8.0, 2.8), [(0, 0, "e0"), (0, 1, "e1")], 0),
    (2, -10**30, (4.0, 5.6), [(0, 0, "e0"), (1, 0, "e1")], 0),
    (4, 3, (12.0, 5.6), [(0, 0, "e0"), (0, 1, "e1"), (0, 2, "e2"), (1, 0, "e3")], 2),
    (3, 0, (4.0, 8.4), [(0, 0, "e0"), (1, 0, "e1"), (2, 0, "e2")], 0),
    (3, -2, (4.0, 8.4), [(0, 0, "e0"), (1, 0, "e1"), (2, 0, "e2")], 0),
    (3, 2.7, (8.0, 5.6), [(0, 0, "e0"), (0, 1, "e1"), (1, 0, "e2")], 1),
    (2, True, (4.0, 5.6), [(0, 0, "e0"), (1, 0, "e1")], 0),
])
def test_grid_layout(n, ncols, size, drawn, hidden, plt):
    results = small_results([f"e{i}" for i in range(n)])
    fig = dunmere.plot_fixed_marginals(results, ncols=ncols)
    assert tuple(fig.get_size_inches()) == pytest.approx(size)
    assert panels(fig) == (drawn, hidden)


def test_figsize_tuple_is_used_as_given(plt):
    fig = dunmere.plot_fixed_marginals(small_results(["a", "b", "c", "d"]), figsize=(6, 4))
    assert tuple(fig.get_size_inches()) == (6, 4)


@pytest.mark.parametrize("names, drawn", [
    (["b", "missing"], ["b"]),
    (("c", "a", "c"), ["a", "c"]),  # the order of the marginals, each once
    ({"b"}, ["b"]),
])
def test_names_select_panels(names, drawn, plt):
    fig = dunmere.plot_fixed_marginals(small_results(), names=names)
    assert [title for _, _, title in panels(fig)[0]] == drawn


@pytest.mark.parametrize("results, kw, error, message", [
    ({}, {}, ValueError, r"^No marginals\.fixed available to plot\.$"),
    ({"marginals.fixed": None}, {}, ValueError, r"^No marginals\.fixed available to plot\.$"),
    ({"marginals.fixed": {}}, {}, ValueError, r"^No marginals\.fixed available to plot\.$"),
    ({"marginals.fixed": [("a", 1)]}, {}, ValueError, r"^No marginals\.fixed available to plot\.$"),
    (ResultLike(small_results()), {}, ValueError, r"^No marginals\.fixed available to plot\.$"),
    ([small_results()], {}, ValueError, r"^No marginals\.fixed available to plot\.$"),
    (small_results(), {"names": []}, ValueError, r"^Requested names not found in marginals\.fixed\.$"),
    (small_results(), {"names": ["zz"]}, ValueError, r"^Requested names not found in marginals\.fixed\.$"),
    (small_results(), {"ncols": "3"}, TypeError, r"^Argument 'ncols' has incorrect type \(expected int, got str\)$"),
    (small_results(), {"figsize": [6, 4]}, TypeError,
     r"^Argument 'figsize' has incorrect type \(expected tuple, got list\)$"),
    ({"marginals.fixed": {"a": None}}, {}, TypeError, "not subscriptable"),
    ({"marginals.fixed": {3: normal_marginal(0, 1)}}, {}, TypeError,
     r"^Argument 'label' has incorrect type \(expected str, got int\)$"),
])
def test_plot_errors(results, kw, error, message, plt):
    with pytest.raises(error, match=message):
        dunmere.plot_fixed_marginals(results, **kw)


def test_panel_style(plt):
    fig, (ax1, ax2) = plt.subplots(1, 2)
    xy = {"x": [0, 1, 2], "y": [0.1, 0.5, 0.1]}
    dunmere._plot_xy(ax1, xy, "a (b)")
    dunmere._plot_xy(ax=ax2, xy=pd.DataFrame(xy), label="a (b)")  # a marginal table draws the same
    for ax in (ax1, ax2):
        (line,) = ax.get_lines()
        np.testing.assert_array_equal(line.get_xydata(), [[0, 0.1], [1, 0.5], [2, 0.1]])
        assert line.get_linewidth() == 1.6 and line.get_color() == "#0d6efd"
        (fill,) = ax.collections
        assert fill.get_alpha() == 0.12
        vertices = fill.get_paths()[0].vertices
        assert vertices[:, 1].min() == 0.0 and vertices[:, 1].max() == 0.5
        assert ax.get_title() == "a (b)"
        assert ax.xaxis.get_gridlines()[0].get_visible()


def test_grid_file(fit_results, tmp_path, plt):
    before = plt.get_fignums()
    out = tmp_path / "a" / "b"
    path = dunmere.save_fixed_marginals_grid(fit_results, out_dir=out)
    assert path == out / "marginals_fixed_grid.png"
    assert Image.open(path).size == (1800, 420)  # three panels, 12.0 x 2.8 inches at 150 dpi
    assert plt.get_fignums() == before  # the saved grid is closed
    path = dunmere.save_fixed_marginals_grid(fit_results, out_dir=str(out), ncols=2, dpi=100.7, fmt="pdf")
    assert path == out / "marginals_fixed_grid.pdf" and path.read_bytes().startswith(b"%PDF")


@pytest.mark.parametrize("fmt", ["png/../../x", "", "exe", "png\n", "../png"])
def test_grid_refuses_formats_matplotlib_cannot_write(fmt, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=r"^Unsupported image format .*; matplotlib writes .*png.*svg"):
        dunmere.save_fixed_marginals_grid(small_results(), out_dir=out, fmt=fmt)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kw, error, message", [
    ({"fmt": None}, TypeError, r"expected str, got NoneType"),
    ({"dpi": "150"}, TypeError, r"^Argument 'dpi' has incorrect type \(expected int, got str\)$"),
    ({"dpi": 9.9}, ValueError, r"^dpi must be an integer from 10 to 2400 dots per inch, got 9\.$"),
    ({"dpi": 2401}, ValueError, r"^dpi must be an integer from 10 to 2400 dots per inch, got 2401\.$"),
])
def test_grid_argument_kinds(kw, error, message, tmp_path):
    with pytest.raises(error, match=message):
        dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path / "out", **kw)
    assert not (tmp_path / "out").exists()


def test_grid_closes_its_figure_when_saving_fails(tmp_path, plt):
    (tmp_path / "marginals_fixed_grid.png").mkdir()  # a directory where the file should go
    with pytest.raises(OSError):
        dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path)
    assert plt.get_fignums() == []


def test_without_matplotlib(monkeypatch, tmp_path):
    monkeypatch.setattr(dunmere, "plt", None)
    with pytest.raises(RuntimeError, match=r"^matplotlib is required for plotting\.$"):
        dunmere.plot_fixed_marginals({})
    with pytest.raises(RuntimeError, match=r"^matplotlib is required for plotting\.$"):
        dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path / "out")
    assert (tmp_path / "out").is_dir()
