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
    (1, 3, (12.0, 2.8), [(0, 0, "e0")], 2),  # the columns asked for, however few the panels
    (2, 5, (20.0, 2.8), [(0, 0, "e0"), (0, 1, "e1")], 3),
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


# A grid wider than matplotlib can lay out at the figure's own 100 dpi: 2**23 pixels or more
# on a side (20972 columns), or beyond any count of pixels.
@pytest.mark.parametrize("ncols, inches, cause", [
    (100000, "400000", "Image size of 40000000x280 pixels is too large"),
    (10**30, "4e+30", None),
])
def test_grid_too_wide_to_lay_out_is_refused_before_its_panels(ncols, inches, cause, plt):
    with pytest.raises(ValueError) as refused:
        dunmere.plot_fixed_marginals(small_results(), ncols=ncols)
    assert str(refused.value) == (f"ncols={ncols}: matplotlib cannot lay out a grid of {ncols} columns, "
                                  f"{inches} by 2.8 inches, at the figure's 100 dots per inch.")
    assert (cause is None and refused.value.__cause__ is None) or cause in str(refused.value.__cause__)
    assert plt.get_fignums() == []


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


@pytest.mark.parametrize("scale", ["linear", "log"])
def test_panel_keeps_matplotlib_ticks(scale, plt):
    # Every panel was held to five x-tick intervals: on a log axis, whose locator takes no nbins,
    # _plot_xy raised TypeError after the curve and title were drawn. The ticks are matplotlib's
    # own, as on the same curve drawn without it.
    fig, (ours, plain) = plt.subplots(2, 1, figsize=(12, 6))
    xy = {"x": np.geomspace(0.01, 1000.0, 30), "y": np.linspace(0.1, 0.5, 30)}
    for ax in (ours, plain):
        ax.set_xscale(scale)
    dunmere._plot_xy(ours, xy, "a")
    plain.plot(xy["x"], xy["y"])
    plain.fill_between(xy["x"], 0, xy["y"])
    plain.grid(True)
    assert type(ours.xaxis.get_major_locator()) is type(plain.xaxis.get_major_locator())
    np.testing.assert_array_equal(ours.get_xticks(), plain.get_xticks())
    assert ours.get_title() == "a" and ours.xaxis.get_gridlines()[0].get_visible()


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
    ({"ncols": "3"}, TypeError, r"^Argument 'ncols' has incorrect type \(expected int, got str\)$"),
])
def test_grid_argument_kinds(kw, error, message, tmp_path):
    with pytest.raises(error, match=message):
        dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path / "out", **kw)
    assert not (tmp_path / "out").exists()


# Grids of three panels that matplotlib cannot lay out or draw as png: the option named is the
# columns when the grid cannot be drawn at the default 150 dpi either, else the resolution.
@pytest.mark.parametrize("kw, message, cause", [
    ({"ncols": 100000}, "ncols=100000: matplotlib cannot lay out a grid of 100000 columns, 400000 by 2.8 inches, "
                        "at the figure's 100 dots per inch.", "Image size of 40000000x280 pixels is too large"),
    ({"ncols": 20000}, "ncols=20000: matplotlib cannot draw a png grid of 20000 columns, 80000 by 2.8 inches, "
                       "at 150 dots per inch.", "Image size of 12000000x420 pixels is too large"),
    ({"ncols": 20000, "dpi": 200}, "ncols=20000: matplotlib cannot draw a png grid of 20000 columns, 80000 by 2.8 "
                                   "inches, at 200 dots per inch.", "Image size of 16000000x560 pixels is too large"),
    ({"dpi": 0}, "dpi=0: matplotlib cannot draw a png grid of 3 columns, 12 by 2.8 inches, at 0 dots per inch.",
     "dpi must be positive"),
    ({"dpi": 3}, "dpi=3: matplotlib cannot draw a png grid of 3 columns, 12 by 2.8 inches, at 3 dots per inch.",
     "invalid ppem value"),
    ({"dpi": 699051}, "dpi=699051: matplotlib cannot draw a png grid of 3 columns, 12 by 2.8 inches, at 699051 "
                      "dots per inch.", "Image size of 8388612x1957342 pixels is too large"),
])
def test_undrawable_grid_is_refused_before_anything_is_written(kw, message, cause, tmp_path, plt):
    with pytest.raises(ValueError) as refused:
        dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path / "out", **kw)
    assert str(refused.value) == message and cause in str(refused.value.__cause__)
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == []


@pytest.mark.parametrize("kw, size", [
    ({"dpi": 4}, (48, 11)),  # 12 x 2.8 inches at 4 dpi, truncated as matplotlib counts pixels
    ({"dpi": 9}, (108, 25)),
    ({"ncols": 5, "dpi": 20}, (400, 56)),
])
def test_every_drawable_grid_is_drawn(kw, size, tmp_path):
    path = dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path, **kw)
    assert Image.open(path).size == size


def test_vector_grid_at_any_dpi_and_names_given_once(tmp_path):
    # A vector format is drawn at any resolution; names that can be gone through only once
    # still select the panel (the checks before drawing do not use them up).
    path = dunmere.save_fixed_marginals_grid(small_results(), out_dir=tmp_path, fmt="pdf", dpi=0,
                                             names=(name for name in ["b"]))
    assert path.read_bytes().startswith(b"%PDF")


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
