"""Engine directory, engine variables, the controlled variables, the environment file and the
thread argument."""

import os
import subprocess
import sys

import pytest

CONTROLLED = ["OMP_NUM_THREADS", "OMP_SCHEDULE", "OMP_MAX_ACTIVE_LEVELS", "MIMALLOC_ARENA_EAGER_COMMIT",
              "MIMALLOC_PURGE_DELAY", "MIMALLOC_PURGE_DECOMMITS", "MIMALLOC_SHOW_STATS", "MIMALLOC_VERBOSE",
              "MIMALLOC_SHOW_ERRORS", "MALLOC_CONF", "TSAN_OPTIONS"]


@pytest.fixture
def clean_env(monkeypatch):
    """No selected variable from the outside environment leaks into a test."""
    for name in list(os.environ):
        if name.startswith(("KELD_", "OMP_", "MIMALLOC_", "MALLOC_CONF", "TSAN_OPTIONS")) or name.endswith(
            "_NUM_THREADS"
        ):
            monkeypatch.delenv(name)
    return monkeypatch


def test_package_root(api):
    assert api._package_root() == os.path.dirname(os.path.abspath(api.__file__))


@pytest.mark.parametrize("setting", ["relative", "empty", "file", "missing"])
@pytest.mark.parametrize("has_bin", [True, False])
def test_engine_directory(api, clean_env, tmp_path, setting, has_bin):
    package = tmp_path / "pkg"
    (package / "bin").mkdir(parents=True) if has_bin else package.mkdir()
    (tmp_path / "engine").mkdir()
    (tmp_path / "afile").write_text("")
    clean_env.setattr(api, "_package_root", lambda: str(package))
    clean_env.chdir(tmp_path)
    clean_env.setenv("KELD_PATH", {"relative": "engine", "empty": "", "file": "afile", "missing": "nowhere"}[setting])
    fallback = str(package / "bin") if has_bin else str(package)
    assert api._default_keld_path() == ("engine" if setting == "relative" else fallback)


def test_engine_variables(api, clean_env, tmp_path):
    clean_env.setattr(api, "keld_os_type", lambda: "linux")
    clean_env.setattr(api, "keld_version", lambda what: None if what != "version" else 7)
    clean_env.setenv("KELD_PATH", str(tmp_path))
    clean_env.setenv("KELD_RHOME", "")
    clean_env.setenv("KELD_VERSION", "before")
    api._keld_set_environment()
    assert {k: v for k, v in os.environ.items() if k.startswith("KELD_")} == {
        "KELD_PATH": str(tmp_path), "KELD_OS": "linux", "KELD_VERSION": "7",
        "KELD_RVERSION": "Python " + sys.version.split()[0], "KELD_RHOME": "", "KELD_MALLOC_LIB": "mi",
    }
    clean_env.delenv("KELD_RHOME")
    clean_env.setattr(api, "keld_version", lambda what: None)
    api._keld_set_environment()
    assert os.environ["KELD_RHOME"] == sys.prefix and os.environ["KELD_VERSION"] == "7"


def test_controlled_variables_saved_and_restored(api, clean_env):
    clean_env.setenv("OMP_NUM_THREADS", "4")
    clean_env.setenv("MIMALLOC_VERBOSE", "1")
    clean_env.setenv("TSAN_OPTIONS", "")
    clean_env.setenv("OMP_PROC_BIND", "true")
    saved = api._keld_run_environment_set()
    assert list(saved) == CONTROLLED
    assert saved["OMP_NUM_THREADS"] == "4" and saved["MIMALLOC_VERBOSE"] == "1" and saved["OMP_SCHEDULE"] == ""
    assert "OMP_NUM_THREADS" not in os.environ and os.environ["OMP_PROC_BIND"] == "true"
    assert {k: os.environ[k] for k in CONTROLLED[3:]} == api._MIMALLOC_DEFAULTS
    assert os.environ["MIMALLOC_VERBOSE"] == "0"
    api._keld_run_environment_unset(saved)
    assert os.environ["OMP_NUM_THREADS"] == "4" and os.environ["MIMALLOC_VERBOSE"] == "1"
    assert "TSAN_OPTIONS" not in os.environ and "MALLOC_CONF" not in os.environ
    api._keld_run_environment_unset({})  # changes nothing
    assert os.environ["OMP_NUM_THREADS"] == "4"


@pytest.mark.parametrize("bad", [["saved"], None])
def test_saved_must_be_a_dict(api, bad):
    with pytest.raises(TypeError, match="'saved'"):
        api._keld_run_environment_unset(bad)


def test_environment_file(api, clean_env, tmp_path):
    clean_env.setenv("KELD_PATH", "/opt/keld")
    clean_env.setenv("KELD_OS", "linux")
    clean_env.setenv("MKL_NUM_THREADS", "2")
    clean_env.setenv("OMP_PROC_BIND", "it's")
    clean_env.setenv("MALLOC_CONF", "a")
    clean_env.setenv("TSAN_OPTIONSX", "b")
    clean_env.setenv("NOT_KELD_X", "no")
    path = api._write_environment_file(str(tmp_path))
    assert path == os.path.join(str(tmp_path), "environment")
    with open(path, encoding="utf-8") as f:
        assert f.read() == (
            "export KELD_OS='linux'\n"
            "export KELD_PATH='/opt/keld'\n"
            "export MALLOC_CONF='a'\n"
            "export MKL_NUM_THREADS='2'\n"
            "export OMP_PROC_BIND='it'\\''s'\n"
            "export TSAN_OPTIONSX='b'\n"
        )


def test_environment_file_is_safe_to_source(api, clean_env, tmp_path):
    marker = tmp_path / "ran"
    value = "a'b\"c $(touch ran) `x`\n\\ end"
    clean_env.setenv("KELD_VALUE", value)
    clean_env.setenv(f"KELD_X$(touch {marker})", "1")  # not a shell name: left out of the file
    path = api._write_environment_file(str(tmp_path))
    out = subprocess.run(["sh", "-c", '. "$1" && printf %s "$KELD_VALUE"', "sh", path], env={"PATH": os.defpath},
                         cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout == value
    assert not marker.exists() and not (tmp_path / "ran").exists()


def test_environment_file_in_missing_directory(api, tmp_path):
    with pytest.raises(FileNotFoundError):
        api._write_environment_file(str(tmp_path / "missing"))


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "0:1"), ("", "0:1"), ("   ", "0:1"), ("L", "0:1"),
        (4, "4:1"), ("4", "4:1"), ("4L", "4:1"), ("+4", "4:1"), (" 4 ", "4:1"),
        (0, "0:1"), (-2, "0:1"), ("-2", "0:1"),
        ("4:2", "4:2"), ("4L:2L", "4:2"), ("4:", "4:1"),
        (":2", "8:2"),
        (":", ":"), ("a:b", "a:b"), ("-2:", "-2:"), (":x", ":x"), ("2.5", "2.5"),
        (2.5, "2.5"), (True, "True"), ("\u00b2", "\u00b2:1"),
    ],
)
def test_num_threads_to_arg(api, monkeypatch, value, expected):
    monkeypatch.setattr(os, "cpu_count", lambda: 8)
    assert api._num_threads_to_arg(value) == expected


@pytest.mark.parametrize("count", [lambda: None, lambda: 1 / 0])
def test_num_threads_without_processor_count(api, monkeypatch, count):
    monkeypatch.setattr(os, "cpu_count", count)
    assert api._num_threads_to_arg(":2") == "0:2"


def test_locator_failure_advises_what_works(api, monkeypatch, tmp_path):
    def missing():
        raise FileNotFoundError("no engine here")

    monkeypatch.setattr(api, "keld_call_builtin", missing)
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    with pytest.raises(api.VelmorError) as info:
        api.velmor(model={"response": "y"}, data={"y": [0.1, 0.2, 0.3]}, working_directory=str(tmp_path))
    assert str(info.value) == (
        "KELD binary not found and auto-download failed.\n"
        "Set KELD_PATH to the directory that holds the keld program, or pass keld_call='/path/to/keld'."
    )
    assert isinstance(info.value.__cause__, FileNotFoundError)


def test_the_engine_inherits_the_process_environment(api, clean_env, tmp_path):
    # A variable set below os.environ (os.putenv, or a native library's setenv) reaches the engine
    # as one set through os.environ does; the run's own settings hold while the engine runs.
    engine = tmp_path / "engine.sh"
    engine.write_text('#!/bin/sh\nenv > "$0.env"\n')
    engine.chmod(0o755)
    clean_env.setenv("OMP_NUM_THREADS", "3")
    clean_env.setenv("VELMOR_TEST_VIA_ENVIRON", "a")
    clean_env.setattr(api, "_ANNOUNCED", True)
    os.putenv("VELMOR_TEST_VIA_PUTENV", "b")
    try:
        api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=str(tmp_path / "runs"),
                   keld_call=str(engine), collect=False)
    finally:
        os.unsetenv("VELMOR_TEST_VIA_PUTENV")
    seen = dict(line.split("=", 1) for line in (tmp_path / "engine.sh.env").read_text().splitlines() if "=" in line)
    assert (seen.get("VELMOR_TEST_VIA_PUTENV"), seen.get("VELMOR_TEST_VIA_ENVIRON")) == ("b", "a")
    assert "OMP_NUM_THREADS" not in seen and seen["MIMALLOC_PURGE_DELAY"] == "-1"
    assert os.environ["OMP_NUM_THREADS"] == "3"
