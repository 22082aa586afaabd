"""velmor.utils: what the module binds when it loads, the export list, late-bound names,
the sparse-matrix guard and converter, the package test and the kept names."""

import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse
import scipy.special

import velmor.utils as u

SCIPY_MESSAGE = "SciPy is required for this function (scipy.sparse)."


def test_export_list_holds_exactly_the_public_helpers_in_definition_order():
    public = [n for n in vars(u) if n.startswith("keld_") or n in ("match_arg_vector", "pd_isna")]
    assert u.__all__ == public
    assert len(u.__all__) == 73
    assert (u.__all__[0], u.__all__[9], u.__all__[-1]) == ("keld_numlen", "keld_pause", "keld_sparse_write_mtx")
    assert not {"_require_scipy", "_as_coo", "np", "sp", "bessel_k"} & set(u.__all__)
    names = list(vars(u))
    order = ["os", "re", "sys", "math", "struct", "tempfile", "inspect", "warnings", "importlib",
             "Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union",
             "np", "sp", "bessel_k", "keld_numlen", "keld_sparse_write_mtx", "__all__"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert u.sp is scipy.sparse
    assert u.bessel_k is scipy.special.kv


def test_star_import_binds_the_export_list():
    ns = {}
    exec("from velmor.utils import *", ns)
    assert set(ns) - {"__builtins__"} == set(u.__all__)


@pytest.mark.parametrize(
    "fn, expected",
    [(u.keld_affirm_integer, 4.440892098500626e-16), (u.keld_ginv, 1.4901161193847656e-08),
     (u.keld_gdet, 1.4901161193847656e-08), (u.keld_ensure_spd, 1.4901161193847656e-08)],
)
def test_default_tolerances(fn, expected):
    assert inspect.signature(fn).parameters["tol"].default == expected


def _run_without(blocked):
    """Imports velmor.utils in a fresh interpreter in which `blocked` fails to import."""
    code = textwrap.dedent(f"""
        import sys, importlib.abc
        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == {blocked!r} or name.startswith({blocked!r} + "."):
                    raise ImportError("blocked " + name)
        sys.meta_path.insert(0, Block())
        import velmor.utils as u
        print(u.sp is None, u.bessel_k is None)
        for call in (lambda: u._require_scipy(), lambda: u._as_coo([[1]]), lambda: u.keld_rw(5, sparse=False),
                     lambda: u.keld_factor2matrix([1], sparse=True), lambda: u.keld_sparse_write_mtx([[1]], "x.mtx")):
            try:
                call()
                print("no error")
            except ImportError as e:
                print(type(e).__name__, e)
        try:
            u.keld_rw(2)
        except ValueError as e:
            print("ValueError", e)
        print(u.keld_check_location(1, 2, k=3), u.keld_is_matrix([[1]]), u.keld_factor2matrix([1]).tolist())
        import warnings
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            print(float(u.keld_matern_cf(1.0, nu=1.5)), [str(x.message)[:30] for x in w])
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=os.path.dirname(__file__) or ".",
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return out.stdout.splitlines()


def test_module_loads_and_degrades_without_the_sparse_matrix_library():
    lines = _run_without("scipy.sparse")
    assert lines[0] == "True False"
    assert lines[1:6] == ["ImportError " + SCIPY_MESSAGE] * 5
    assert lines[6] == "ValueError n must be >= 1 + 2*order"
    assert lines[7] == "None False [[1.0]]"


def test_module_loads_without_the_special_functions_and_warns_for_other_smoothness():
    lines = _run_without("scipy.special")
    assert lines[0] == "False True"
    value, warned = lines[-1].split(" ", 1)
    assert float(value) == pytest.approx(0.1084302369474)
    assert "scipy.special is unavailable" in warned


def test_functions_look_module_names_up_when_called(monkeypatch):
    monkeypatch.setattr(u, "sp", None)
    with pytest.raises(ImportError, match=r"^SciPy is required"):
        u.keld_rw(5)
    monkeypatch.undo()
    calls = []
    monkeypatch.setattr(u, "keld_ginv", lambda q, rankdef: calls.append(rankdef) or np.eye(len(q)) * 4.0)
    q = u.keld_rw(5, scale_model=True, sparse=False)
    assert calls == [1]
    np.testing.assert_allclose(q, 4.0 * u.keld_rw(5, sparse=False))
    monkeypatch.setattr(u, "keld_divisible", lambda n, by: ("divisible", n, by))
    assert u.keld_even(3) == ("divisible", 3, 2)


def test_as_coo_sums_repeated_positions_into_a_new_matrix():
    a = scipy.sparse.coo_matrix(([1.0, 1.0], ([0, 0], [1, 1])), shape=(2, 2))
    m = u._as_coo(a)
    assert (m.nnz, a.nnz) == (1, 2)
    assert m.toarray()[0, 1] == 2.0
    d = u._as_coo([[0, 1], [2, 0]])
    assert d.shape == (2, 2)
    assert list(zip(d.row, d.col, d.data)) == [(0, 1, 1), (1, 0, 2)]


def test_require_imports_by_name_and_chains_the_import_error():
    assert u.keld_require("os") is True
    assert u.keld_require("no_such_module_xyz") is False
    assert u.keld_require("") is False
    with pytest.raises(RuntimeError) as info:
        u.keld_require("no_such_module_xyz", stop_on_error=True)
    assert str(info.value) == ("Package 'no_such_module_xyz' is required to proceed, but is not installed. "
                               "Please install.")
    assert isinstance(info.value.__context__, ImportError)
    with pytest.raises(TypeError, match=r"^Argument 'pkg' has incorrect type \(expected str, got int\)$"):
        u.keld_require(5)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: u.keld_my_update(), NotImplementedError, "keld.my.update is R-specific and not applicable in Python."),
        (lambda: u.keld_runjags2dataframe(1), NotImplementedError,
         "runjags is R-specific; no direct Python equivalent here."),
        (lambda: u.keld_dynload_workaround(), RuntimeError, "This function is replaced by: keld.binary.install()"),
        (lambda: u.keld_dynload_workaround(1), TypeError,
         "keld_dynload_workaround() takes exactly 0 positional arguments (1 given)"),
        (lambda: u.keld_cmpfun(len, []), TypeError,
         "Argument 'options' has incorrect type (expected dict, got list)"),
    ],
)
def test_kept_names_fail_with_their_messages(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_kept_names_that_succeed():
    assert u.keld_check_location(1, 2, key=3) is None
    assert u.keld_cmpfun(len) is len
    assert u.keld_cmpfun(len, {}) is len
