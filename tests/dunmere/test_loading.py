"""From a result object, a run directory or a directory of runs to collected results."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import velmor.collect
import velmor.dunmere as dunmere
from report_data import ResultLike


class Only:
    def __init__(self, name):
        setattr(self, name, None)


class Raising:
    @property
    def results(self):
        raise KeyError("boom")


@pytest.mark.parametrize("obj, expected", [
    (ResultLike(), True),
    (Only("results"), True),
    (Only("summary_fixed"), True),
    (Only("marginals_fixed"), True),
    ({"summary.fixed": None}, False),
    ("keld.model", False),
    (None, False),
])
def test_result_like_by_attributes(obj, expected):
    assert dunmere._is_result_like(obj) is expected


def test_result_like_lets_other_lookup_errors_through():
    with pytest.raises(KeyError, match="boom"):
        dunmere._is_result_like(Raising())


@pytest.fixture
def calls(monkeypatch):
    """Records the collector's calls; the collector is looked up on velmor.collect at each call."""
    seen = []

    def fake(entry_dir, **kw):
        seen.append((entry_dir, kw))
        return {"from": entry_dir}

    monkeypatch.setattr(velmor.collect, "collect_keld_results", fake)
    return seen


def test_result_with_results_gives_a_new_dict_without_collecting(calls):
    stored = {"summary.fixed": 1}
    for results in (stored, {}):
        got = dunmere.ensure_results(ResultLike(results))
        assert got == results and got is not results
    assert calls == []


@pytest.mark.parametrize("args", [{}, {"keld_dir": ""}, {"keld_dir": None}, None, "text"])
def test_result_without_results_or_run_dir_is_refused(args, calls):
    obj = ResultLike(None)
    obj.args = args
    with pytest.raises(ValueError, match=r"^Result object has no collected results and no keld_dir to collect from\.$"):
        dunmere.ensure_results(obj)
    with pytest.raises(ValueError):
        dunmere.ensure_results(Only("summary_fixed"))
    assert calls == []


@pytest.mark.parametrize("entry, debug, expected", [
    (ResultLike(None, {"keld_dir": "/runs/keld.model"}), 0, ("/runs/keld.model", False, False)),
    (ResultLike(None, {"keld_dir": "/runs/keld.model"}), "yes", ("/runs/keld.model", False, True)),
    ("/runs", 1, ("/runs", True, True)),
    (pathlib.Path("/runs"), None, ("/runs", True, False)),
])
def test_collector_arguments(entry, debug, expected, calls):
    got = dunmere.ensure_results(entry, debug=debug)
    path, allow_parent, flag = expected
    assert calls == [(path, {"allow_parent": allow_parent, "debug": flag})]
    assert type(calls[0][0]) is str and got == {"from": path}


def test_debug_is_keyword_only():
    with pytest.raises(TypeError, match=r"^ensure_results\(\) takes .*positional argument"):
        dunmere.ensure_results("/runs", True)


def test_fit_directory_as_text_and_path(fit_dir, fit_results):
    for entry in (fit_dir, pathlib.Path(fit_dir), os.path.dirname(fit_dir)):
        got = dunmere.ensure_results(entry)
        assert list(got) == list(fit_results)
        assert got["summary.fixed"].equals(fit_results["summary.fixed"])


def test_latest_run_is_read_from_a_parent_but_not_from_a_stored_dir(fit_dir, tmp_path):
    shutil.copytree(fit_dir, tmp_path / "keld.model-3")
    os.makedirs(tmp_path / "keld.model")  # older and empty
    got = dunmere.ensure_results(str(tmp_path))
    assert list(got["marginals.fixed"]) == ["(Intercept)", "x1", "x 2/b"]
    with pytest.raises(RuntimeError, match=r"^collect_keld_results returned no results\.$"):
        dunmere.ensure_results(ResultLike(None, {"keld_dir": str(tmp_path)}))


@pytest.mark.parametrize("entry", [
    lambda tmp: ResultLike(None, {"keld_dir": str(tmp / "removed")}),
    lambda tmp: str(tmp / "removed"),
    lambda tmp: {"summary.fixed": None},  # a dict is no result object: its text names no directory
])
def test_nothing_to_collect(entry, tmp_path):
    with pytest.raises(RuntimeError, match=r"^collect_keld_results returned no results\.$"):
        dunmere.ensure_results(entry(tmp_path))


def test_dry_run_gives_its_one_entry(tmp_path):
    results = tmp_path / "results.files"
    results.mkdir()
    (results / ".ok").write_text("")
    (results / "dryrun").write_text("checked\n")
    got = dunmere.ensure_results(str(tmp_path))
    assert list(got) == ["dryrun"]


def test_collect_py_in_the_working_directory_is_never_run(fit_dir, tmp_path, monkeypatch):
    marker = tmp_path / "ran"
    (tmp_path / "collect.py").write_text(
        f"open({str(marker)!r}, 'w').close()\ndef collect_keld_results(*a, **k):\n    return {{'fake': 1}}\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "collect", raising=False)
    got = dunmere.ensure_results(fit_dir)
    assert "fake" not in got and "summary.fixed" in got
    assert not marker.exists()


def test_loads_without_pandas_and_matplotlib():
    code = ("import sys; sys.modules['pandas'] = None; sys.modules['matplotlib'] = None\n"
            "import velmor.dunmere as d; print(d.pd, d.plt, d.np.__name__)")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "None None numpy\n", "")
