"""Plotting survival responses (matplotlib with the Agg backend)."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from velmor import surv

plt = pytest.importorskip("matplotlib.pyplot")
from matplotlib.colors import to_hex  # noqa: E402
from matplotlib.markers import MarkerStyle  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:.*non-interactive:UserWarning")


@pytest.fixture
def axes():
    """The axes of the figure that the plot call leaves current."""
    plt.switch_backend("Agg")
    yield lambda: plt.gca()
    plt.close("all")


def built(**kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return surv.keld_surv(**kwargs)


def segments(ax):
    return [line.get_xydata().tolist() for line in ax.lines]


def texts(ax):
    return [(t.get_position(), t.get_text()) for t in ax.texts]


def legend(ax):
    found = ax.get_legend()
    if found is None:
        return None
    return [(t.get_text(), h.get_marker()) for t, h in zip(found.get_texts(), found.legend_handles)]


def marker_of(collection):
    path = collection.get_paths()[0]
    for name in ("x", "o"):
        style = MarkerStyle(name)
        ref = style.get_path().transformed(style.get_transform())
        if path.vertices.shape == ref.vertices.shape and np.allclose(path.vertices, ref.vertices):
            return name
    return None


def test_single_event_plot(axes):
    surv.plot_keld_surv(built(time=[1, 2], event=[1, 0]))
    ax = axes()
    assert ax.get_xlim() == (0.0, 2.25) and ax.get_ylim() == (0.0, 2.0)
    assert ax.get_xlabel() == "time" and ax.get_ylabel() == ""
    assert segments(ax) == [[[0, 1], [1, 1]], [[0, 2], [2, 2]]]
    assert texts(ax) == [((1, 1), "*"), ((2, 2), ">")]
    assert legend(ax) == [("failure", "$*$"), ("right cens", "$>$")]


def test_every_kind_of_observation(axes):
    record = built(time=[5, 1, 2, 3, 3], event=[1, 0, 2, 3, 4], time2=[0, 0, 0, 6, 7], truncation=[0.5, 0.5, 0.5, 0, 1])
    surv.plot_keld_surv(record)
    ax = axes()
    assert segments(ax) == [
        [[0.5, 1], [5, 1]], [[0.5, 2], [1, 2]], [[0.5, 3], [2, 3]], [[3, 4], [6, 4]], [[1, 5], [7, 5]],
    ]
    assert texts(ax) == [((5, 1), "*"), ((1, 2), ">"), ((2, 3), "<"), ((6, 4), "|"), ((3, 4), "|"), ((3, 5), "*")]
    assert legend(ax) == [("failure", "$*$"), ("right cens", "$>$"), ("left cens", "$<$"),
                          ("interval cens", "$|$"), ("in-interval failure", "$*$")]
    assert ax.get_xlim() == (0.0, 7.875)


def test_range_counts_the_event_codes_and_skips_missing_times(axes):
    surv.plot_keld_surv(built(time=[0.5, float("nan")], event=[4, 1], time2=[0.8, 0], truncation=[0.1, 0]))
    ax = axes()
    assert ax.get_xlim() == (0.0, 4.5)
    assert legend(ax)[0] == ("failure", "$*$")  # always first, whether or not a failure is drawn
    plt.gcf().canvas.draw()


def test_per_subject_plot(axes):
    surv.plot_keld_surv(built(time=[1, 2, 4], event=[1, 0, 1], subject=[1, 1, 3]))
    ax = axes()
    assert ax.get_xlim() == (1.0, 4.5) and ax.get_ylim() == (0.0, 3.5)
    assert segments(ax) == [[[1, 1], [2, 1]], [[4, 3]]]
    assert [(c.get_offsets().tolist(), marker_of(c)) for c in ax.collections] == [
        ([[1, 1]], "x"), ([[2, 1]], "o"), ([[4, 3]], "x"),
    ]
    assert legend(ax) == [("detect", "x"), ("not detect", "o")]


def test_per_subject_plot_skips_subjects_that_are_no_whole_numbers(axes):
    record = surv.as_keld_surv({"time": np.array([1.0, 2.0, 3.0]), "event": np.array([1, 1, 1]),
                                "subject": np.array([2.5, 0.0, 2.0])})
    surv.plot_keld_surv(record)
    ax = axes()
    assert ax.get_ylim() == (0.0, 2.5)
    assert segments(ax) == [[[3, 2]]]


def test_options(axes):
    surv.plot_keld_surv(built(time=[1, 2], event=[1, 0]), "ignored", legend=False, color="red")
    ax = axes()
    assert legend(ax) is None
    assert [to_hex(line.get_color()) for line in ax.lines] == [to_hex("C0"), to_hex("C1")]


class Tagged(dict):
    pass


@pytest.mark.parametrize(
    "x, error, message",
    [
        ([1], TypeError, "Argument 'x' has incorrect type (expected dict, got list)"),
        (Tagged(_class="keld.surv"), TypeError, "Argument 'x' has incorrect type (expected dict, got Tagged)"),
        ({"time": [1]}, TypeError, "x is not an keld.surv object"),
        (surv.as_keld_surv({"time": np.zeros(2), "event": np.ones(2), "subject": np.ones(3)}), ValueError,
         "'subject' has length 3, but 'time' has length 2"),
        (surv.as_keld_surv({"time": np.zeros(2), "event": np.ones(2)}), KeyError, "upper"),
    ],
)
def test_plot_refusals(x, error, message, axes):
    with pytest.raises(error) as info:
        surv.plot_keld_surv(x)
    assert (info.value.args[0] if error is KeyError else str(info.value)) == message


def test_plot_without_matplotlib_flag(monkeypatch):
    monkeypatch.setattr(surv, "_HAVE_MPL", False)
    with pytest.raises(ImportError, match=r"^matplotlib is required for plotting\.$"):
        surv.plot_keld_surv(built(time=[1], event=[1], subject=[1]))
    with pytest.raises(TypeError, match="expected dict, got list"):
        surv.plot_keld_surv([1])


def test_module_loads_without_matplotlib():
    code = """
import sys, warnings
sys.modules["matplotlib"] = None
import velmor.surv as s
assert s._HAVE_MPL is False and not hasattr(s, "plt")
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    r = s.keld_surv([1.0, 2.0])
try:
    s.plot_keld_surv(r)
except ImportError as e:
    print("ImportError:", e)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ImportError: matplotlib is required for plotting.\n"
