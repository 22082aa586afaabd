"""One image per marginal density, named after the sanitised element name."""

import pathlib

import pytest
from PIL import Image

import velmor.dunmere as dunmere
from report_data import ResultLike, normal_marginal, small_results


class Text(str):
    pass


@pytest.mark.parametrize("name, expected", [
    ("(Intercept)", "_Intercept_"),
    ("a b/c:d", "a_b_c_d"),
    ("keep-._this", "keep-._this"),
    ("éßαΩ٣²½", "éßαΩ٣²½"),  # letters and digits of any script
    ("a\x00b\ud800c", "a_b_c"),
    ("../..", ".._.."),
    ("", "item"),
])
def test_sanitize(name, expected):
    assert dunmere._sanitize(name) == expected


@pytest.mark.parametrize("name, got", [(3, "int"), (None, "NoneType"), (Text("a"), "Text")])
def test_sanitize_takes_exact_text(name, got):
    with pytest.raises(TypeError, match=rf"^Argument 'name' has incorrect type \(expected str, got {got}\)"):
        dunmere._sanitize(name)


SAVERS = [(dunmere.save_fixed_marginals_individual, "marginals.fixed", "marginal_fixed_"),
          (dunmere.save_hyper_marginals_individual, "marginals.hyperpar", "marginal_hyper_")]


@pytest.mark.parametrize("save, key, prefix", SAVERS)
def test_one_file_per_element_and_no_file_lost(save, key, prefix, tmp_path, plt):
    margs = {name: normal_marginal(i, 1.0) for i, name in enumerate(["(x)", "a b", "a/b", "", "item", "a_b_2", "a:b"])}
    out = tmp_path / "nested" / "out"
    got = save({key: margs}, out_dir=out, dpi=20)
    # "item" and "a_b_2" keep their own names; suffixes skip every element's own name
    stems = ["_x_", "a_b", "a_b_3", "item_2", "item", "a_b_2", "a_b_4"]
    assert got == [out / f"{prefix}{stem}.png" for stem in stems]
    assert sorted(p.name for p in out.iterdir()) == sorted(p.name for p in got)
    assert plt.get_fignums() == []
    assert save({key: margs}, out_dir=out, dpi=20) == got  # a second call replaces the same files


@pytest.mark.parametrize("names", [None, ["a/b"], ["a_b_2", "a/b"], ("a b",)])
def test_file_name_depends_on_the_element_not_on_the_selection(names, tmp_path):
    margs = {name: normal_marginal(0.0, 1.0) for name in ["a b", "a/b", "a_b_2"]}
    stems = {"a b": "a_b", "a/b": "a_b_3", "a_b_2": "a_b_2"}
    got = dunmere.save_fixed_marginals_individual({"marginals.fixed": margs}, out_dir=tmp_path, names=names, dpi=20)
    drawn = [name for name in margs if names is None or name in names]
    assert got == [tmp_path / f"marginal_fixed_{stems[name]}.png" for name in drawn]


@pytest.mark.parametrize("save, key, prefix", SAVERS)
@pytest.mark.parametrize("results", [{}, {"marginals.fixed": None, "marginals.hyperpar": None},
                                     {"marginals.fixed": {}, "marginals.hyperpar": {}},
                                     [1, 2], ResultLike(small_results())])
def test_no_marginals_gives_no_files(save, key, prefix, results, tmp_path):
    out = tmp_path / "out"
    assert save(results, out_dir=out) == []
    assert out.is_dir() and list(out.iterdir()) == []


@pytest.mark.parametrize("names, expected", [
    (None, ["a", "b", "c"]), ([], []), (["zz"], []), (["c", "a"], ["a", "c"]), ("ab", ["a", "b"]),
])
def test_names_select_elements(names, expected, tmp_path):
    got = dunmere.save_fixed_marginals_individual(small_results(), out_dir=tmp_path, names=names)
    assert [p.name for p in got] == [f"marginal_fixed_{n}.png" for n in expected]


def test_image_size_format_and_relative_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    results = small_results(["a"], hyper=())
    (png,) = dunmere.save_fixed_marginals_individual(results, out_dir="rel", dpi=150.9)
    assert png == pathlib.Path("rel/marginal_fixed_a.png")
    assert Image.open(png).size == (750, 480)  # 5.0 x 3.2 inches at 150 dpi
    (svg,) = dunmere.save_fixed_marginals_individual(results, out_dir="rel", fmt="svg")
    assert svg.name == "marginal_fixed_a.svg" and b"<svg" in svg.read_bytes()[:500]


@pytest.mark.parametrize("save", [s for s, _, _ in SAVERS])
@pytest.mark.parametrize("kw, error, message", [
    ({"dpi": "150"}, TypeError, r"^Argument 'dpi' has incorrect type \(expected int, got str\)$"),
    ({"fmt": None}, TypeError, r"^Argument 'fmt' has incorrect type \(expected str, got NoneType\)$"),
    ({"fmt": "png/../../x"}, ValueError, r"^Unsupported image format 'png/\.\./\.\./x'; matplotlib writes "),
    ({"fmt": "doc"}, ValueError, r"^Unsupported image format 'doc'; matplotlib writes "),
])
def test_bad_arguments_create_nothing(save, kw, error, message, tmp_path):
    with pytest.raises(error, match=message):
        save(small_results(), out_dir=tmp_path / "out", **kw)
    assert list(tmp_path.iterdir()) == []


# The resolutions at which matplotlib's raster renderer draws no image of 5 by 3.2 inches, and
# its own reason: not positive; under a pixel per em for the 10-point tick labels (about 3.6 dpi);
# 2**23 pixels or more on a side (1677722 dpi); beyond any count of pixels (no reason of its own).
UNDRAWABLE_DPI = [
    (0, 0, "dpi must be positive"),
    (-150, -150, "dpi must be positive"),
    (-10**30, -10**30, None),
    (3, 3, "invalid ppem value"),
    (1.5, 1, "invalid ppem value"),
    (True, 1, "invalid ppem value"),
    (1677722, 1677722, "Image size of 8388610x5368710 pixels is too large"),
    (2**31, 2**31, None),
]


@pytest.mark.parametrize("save", [s for s, _, _ in SAVERS])
@pytest.mark.parametrize("dpi, shown, cause", UNDRAWABLE_DPI)
def test_undrawable_dpi_is_refused_before_anything_is_written(save, dpi, shown, cause, tmp_path):
    with pytest.raises(ValueError) as refused:
        save(small_results(), out_dir=tmp_path / "out", dpi=dpi)
    assert str(refused.value) == (f"dpi={shown}: matplotlib cannot draw png images of 5 by 3.2 inches "
                                  f"at {shown} dots per inch.")
    if cause is None:
        assert refused.value.__cause__ is None
    else:
        assert cause in str(refused.value.__cause__)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt, dpi, size", [
    ("png", 4, (20, 12)),  # 5 x 3.2 inches at 4 dpi, truncated as matplotlib counts pixels
    ("png", 9, (45, 28)),
    ("pdf", 0, None),  # a vector format is drawn at any resolution
    ("svg", -3, None),
])
def test_every_drawable_dpi_is_taken(fmt, dpi, size, tmp_path):
    paths = dunmere.save_fixed_marginals_individual(small_results(), out_dir=tmp_path, fmt=fmt, dpi=dpi)
    assert [p.name for p in paths] == [f"marginal_fixed_{n}.{fmt}" for n in "abc"]
    if size is not None:
        assert {Image.open(p).size for p in paths} == {size}
    else:
        assert all(p.stat().st_size > 0 for p in paths)


def test_the_least_dpi_follows_the_style(tmp_path, plt):
    # 6-point tick labels get no pixel per em at 4 dpi (6 * 4 / 72 = 0.33); 10-point ones do.
    with plt.rc_context({"xtick.labelsize": 6}):
        with pytest.raises(ValueError, match=r"^dpi=4: ") as refused:
            dunmere.save_hyper_marginals_individual(small_results(), out_dir=tmp_path / "small", dpi=4)
        assert "invalid ppem value" in str(refused.value.__cause__)
        assert dunmere.save_hyper_marginals_individual(small_results(), out_dir=tmp_path / "small", dpi=7)
    assert dunmere.save_hyper_marginals_individual(small_results(), out_dir=tmp_path / "default", dpi=4)


@pytest.mark.parametrize("save, key, prefix", SAVERS)
def test_nothing_to_draw_refuses_no_dpi(save, key, prefix, tmp_path):
    assert save({key: {}}, out_dir=tmp_path / "out", dpi=0) == []
    assert (tmp_path / "out").is_dir()


def test_failing_element_stops_the_call_and_closes_its_figure(tmp_path, plt):
    results = {"marginals.fixed": {"a": normal_marginal(0, 1), "b": None, "c": normal_marginal(0, 1)}}
    with pytest.raises(TypeError):
        dunmere.save_fixed_marginals_individual(results, out_dir=tmp_path)
    assert [p.name for p in tmp_path.iterdir()] == ["marginal_fixed_a.png"]
    assert plt.get_fignums() == []


@pytest.mark.parametrize("save", [s for s, _, _ in SAVERS])
def test_without_matplotlib_nothing_is_created(save, monkeypatch, tmp_path):
    monkeypatch.setattr(dunmere, "plt", None)
    with pytest.raises(RuntimeError, match=r"^matplotlib is required for plotting\.$"):
        save(small_results(), out_dir=tmp_path / "out")
    assert not (tmp_path / "out").exists()
