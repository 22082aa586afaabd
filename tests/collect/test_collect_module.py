"""Loading velmor.collect: module names, optional libraries, the logger and its imports."""

import subprocess
import sys
import textwrap

import pytest

import velmor.collect as collect


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_module_names():
    import numpy as np
    import pandas as pd
    import velmor.binary_io as bio

    assert collect.np is np and collect.pd is pd
    assert collect._HAS_SCIPY is True and collect._scipy_coo.__name__ == "coo_matrix"
    assert collect._HAS_PIL is True and collect.Image.__name__ == "PIL.Image"
    assert collect.keld_read_binary_file is bio.keld_read_binary_file
    assert collect.keld_interpret_vector_list is bio.keld_interpret_vector_list
    assert list(collect._Z_FALLBACK.items()) == [(0.025, -1.959963984540054), (0.5, 0.0), (0.975, 1.959963984540054)]
    assert collect._Z_FALLBACK[0.975] == -collect._Z_FALLBACK[0.025]
    assert not hasattr(collect, "__all__")


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("sys.modules['scipy.sparse'] = None", "False None True"),
        ("sys.modules['PIL.Image'] = None; sys.modules['PIL'] = None", "True coo_matrix False"),
        # A broken installation that fails with something other than an import error.
        (
            """
            class Broken:
                def find_spec(self, name, path=None, target=None):
                    if name.split('.')[0] == 'scipy':
                        raise RuntimeError('broken scipy')
            sys.meta_path.insert(0, Broken())
            """,
            "False None True",
        ),
    ],
)
def test_optional_libraries(setup, expected):
    out = run_python(
        "import sys\n"
        + textwrap.dedent(setup)
        + "\nimport velmor.collect as c\n"
        + "print(c._HAS_SCIPY, getattr(c._scipy_coo, '__name__', None), c._HAS_PIL)\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


@pytest.mark.parametrize(
    "setup, message",
    [
        ("sys.modules['pandas'] = None", "import of pandas halted"),
        ("sys.modules['numpy'] = None", "import of numpy halted"),
        ("sys.modules['velmor.binary_io'] = None", "import of velmor.binary_io halted"),
        # The sibling module is there but lacks one of the three names.
        (
            "import types; m = types.ModuleType('velmor.binary_io'); "
            "m.keld_read_binary_file = m.keld_interpret_vector = len; sys.modules['velmor.binary_io'] = m",
            "cannot import name 'keld_interpret_vector_list' from 'velmor.binary_io'",
        ),
    ],
)
def test_required_imports_stop_the_load(setup, message):
    out = run_python(f"import sys; {setup}; import velmor.collect")
    assert out.returncode != 0
    assert "ImportError" in out.stderr and message in out.stderr


def test_logger_is_silent():
    out = run_python(
        """
        import logging
        import velmor.collect
        log = logging.getLogger('velmor.collect')
        print([type(h).__name__ for h in log.handlers])
        log.warning('nobody hears this')
        log.error('nor this')
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['NullHandler']" and out.stderr == ""


def test_functions_call_each_other_through_the_module(monkeypatch, tmp_path):
    import numpy as np

    seen = []
    monkeypatch.setattr(collect, "_read_float64_auto", lambda path: seen.append(path) or np.array([0.0, 0.5]))
    assert collect._read_kld_column("anything", 2).tolist() == [0.5, 0.5] and seen == ["anything"]
    monkeypatch.setattr(collect, "_read_bytes", lambda f, n: b"\x02\x00\x00\x00")
    assert collect._read_int32s(None, 1).tolist() == [2]
