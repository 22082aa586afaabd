"""velmor.utils: temporary files and directories, paths, directory creation and the user's environment."""

import os
import stat
import tempfile
import types

import pytest

import velmor.utils as u


def test_tempfile_creates_an_empty_closed_file_in_the_temporary_directory():
    before = len(os.listdir("/proc/self/fd"))
    path = u.keld_tempfile()
    try:
        assert os.path.dirname(path) == tempfile.gettempdir()
        assert os.path.basename(path).startswith("file")
        assert os.path.getsize(path) == 0
        assert len(os.listdir("/proc/self/fd")) == before
        assert u.keld_tempfile() != path
    finally:
        os.remove(path)


def test_tempfile_in_a_given_or_relative_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    path = u.keld_tempfile("pre", "sub")
    assert os.path.isabs(path) and os.path.dirname(path) == str(tmp_path / "sub")
    assert os.path.basename(path).startswith("pre")
    assert os.path.dirname(u.keld_tempfile(tmpdir="")) == tempfile.gettempdir()
    with pytest.raises(FileNotFoundError):
        u.keld_tempfile(tmpdir=str(tmp_path / "missing"))


def test_paths_with_backslashes_stay_the_paths_created(tmp_path):
    d = tmp_path / "back\\slash"
    d.mkdir()
    path = u.keld_tempfile("a\\b", str(d))
    assert os.path.isfile(path)
    assert "back\\slash" in path and os.path.basename(path).startswith("a\\b")


def test_tempdir_creates_a_new_directory():
    a, b = u.keld_tempdir(), u.keld_tempdir()
    try:
        assert a != b and os.path.isdir(a) and os.listdir(a) == []
        assert os.path.isabs(a) and os.path.dirname(a) == tempfile.gettempdir()
    finally:
        os.rmdir(a)
        os.rmdir(b)
    with pytest.raises(TypeError):
        u.keld_tempdir("x")


@pytest.mark.parametrize(
    "path, expected",
    [("/a/b/", "/a/b"), ("/a/b", "/a"), ("a//", "a/"), ("/", ""), ("/a", "/"), ("name", ""), ("", "")],
)
def test_dirname(path, expected):
    assert u.keld_dirname(path) == expected


def test_is_dir(tmp_path):
    (tmp_path / "f").write_text("")
    os.symlink(tmp_path, tmp_path / "link")
    assert [u.keld_is_dir(str(tmp_path / p)) for p in ("missing", "f", ".", "link")] == [False, False, True, True]


def test_dir_create_makes_parents_and_honours_mode(tmp_path):
    deep = str(tmp_path / "a" / "b" / "c")
    assert u.keld_dir_create(deep, recursive=False) is deep
    assert os.path.isdir(deep)
    private = str(tmp_path / "private")
    old = os.umask(0o022)
    try:
        u.keld_dir_create(private, mode="0700")
        u.keld_dir_create(str(tmp_path / "default"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(private).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(tmp_path / "default").st_mode) == 0o755


def test_dir_create_of_an_existing_directory_touches_nothing(tmp_path):
    path = str(tmp_path)
    before = os.stat(path)
    assert u.keld_dir_create(path, recursive=False, StopOnError=False, mode="0700") is path
    after = os.stat(path)
    assert (after.st_mode, after.st_mtime_ns) == (before.st_mode, before.st_mtime_ns)


@pytest.mark.parametrize("name", ["file", ""])
def test_dir_create_failures(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as info:
        u.keld_dir_create(name)
    assert str(info.value) == f"Failed to create directory [{name}]. Stop."
    assert isinstance(info.value.__context__, OSError)
    assert u.keld_dir_create(name, StopOnError=False) is None


@pytest.mark.parametrize(
    "mode, error",
    [(None, TypeError), ("abc", ValueError), ("99", ValueError), ("17777", ValueError)],
)
def test_dir_create_refuses_a_bad_mode_before_creating_anything(tmp_path, mode, error):
    target = tmp_path / "new"
    with pytest.raises(error, match="mode"):
        u.keld_dir_create(str(target), mode=mode)
    assert not target.exists()


def test_home_and_user(monkeypatch):
    monkeypatch.setenv("HOME", "/home/some\\one")
    assert u.keld_get_HOME() == "/home/some\\one"
    monkeypatch.delenv("HOME")
    assert u.keld_get_HOME() == ""
    monkeypatch.setenv("USER", "")
    monkeypatch.setenv("USERNAME", "alice")
    assert u.keld_get_USER() == "alice"
    for name in ("USER", "USERNAME", "LOGNAME"):
        monkeypatch.delenv(name, raising=False)
    assert u.keld_get_USER() == "UnknownUserName"


def test_windows_paths_use_forward_slashes(monkeypatch):
    windows = types.SimpleNamespace(sep="\\", name="nt", environ={"USERPROFILE": "C:\\Users\\alice"})
    monkeypatch.setattr(u, "os", windows)
    assert u.keld_get_HOME() == "C:/Users/alice"
