import os
import stat

import pytest

import velmor.options as options


def make_engine(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.mark.parametrize("layout", ["keld", "bin/keld"])
def test_engine_in_the_keld_path_directory(monkeypatch, tmp_path, layout):
    engine = make_engine(tmp_path / layout)
    monkeypatch.setenv("KELD_PATH", str(tmp_path))
    assert options.keld_call_builtin() == engine


def test_bundled_engine_of_the_package(monkeypatch):
    monkeypatch.delenv("KELD_PATH", raising=False)
    bundled = os.path.join(os.path.dirname(options.__file__), "bin", "keld")
    if not os.access(bundled, os.X_OK):
        pytest.skip("the bundled engine is not built")
    assert options.keld_call_builtin() == bundled


@pytest.mark.parametrize("what", ["file", "directory"])
def test_no_engine(monkeypatch, tmp_path, what):
    if what == "file":  # not executable
        (tmp_path / "keld").write_text("not a program")
    else:
        (tmp_path / "keld").mkdir()
    monkeypatch.setenv("KELD_PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError) as info:
        options.keld_call_builtin()
    message = str(info.value)
    assert repr(os.path.join(str(tmp_path), "keld")) in message
    assert repr(os.path.join(str(tmp_path), "bin", "keld")) in message
    assert message.endswith("Set KELD_PATH to the engine's directory or pass keld_call.")


def test_the_engine_directory_is_the_main_modules(monkeypatch, tmp_path):
    import velmor._api as api

    engine = make_engine(tmp_path / "elsewhere" / "keld")
    monkeypatch.setenv("KELD_PATH", str(tmp_path))
    monkeypatch.setattr(api, "_default_keld_path", lambda: str(tmp_path / "elsewhere"))
    assert options.keld_call_builtin() == engine
