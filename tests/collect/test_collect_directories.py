"""Run directory and results directory resolution in velmor.collect."""

import os
import types

import pytest

import velmor.collect as collect


def make(root, *names, files=()):
    os.makedirs(root, exist_ok=True)
    for name in names:
        os.makedirs(os.path.join(root, name), exist_ok=True)
    for name in files:
        with open(os.path.join(root, name), "w"):
            pass
    return str(root)


@pytest.mark.parametrize(
    "dirs, files, chosen",
    [
        (["keld.model-9", "keld.model-10"], [], "keld.model-10"),
        (["keld.model", "keld.model-2"], [], "keld.model-2"),
        (["keld.model"], [], "keld.model"),
        (["keld.model-3"], ["keld.model-99"], "keld.model-3"),
        (["keld.model-007", "keld.model-6"], [], "keld.model-007"),
        (["keld.model-99999999999999999999", "keld.model-100000000000000000000"], [],
         "keld.model-100000000000000000000"),
        (["keld.model-", "keld.model-x1", "keld.modelx3", "xkeld.model-3", "keld.model-3a", "keld.model-AbCdEfGhIj"],
         [], None),
        (["data.files", "results.files-0000000000"], ["Model.ini"], None),  # a run directory itself
    ],
)
def test_latest_model_dir(tmp_path, dirs, files, chosen):
    root = make(tmp_path, *dirs, files=files)
    expected = root if chosen is None else os.path.join(root, chosen)
    assert collect._resolve_latest_model_dir(root) == expected


def test_latest_model_dir_prefix_and_absent(tmp_path):
    root = make(tmp_path, "axb-1", "a.b-2")
    assert collect._resolve_latest_model_dir(root, prefix="a.b") == os.path.join(root, "a.b-2")
    assert collect._resolve_latest_model_dir(make(tmp_path / "other", "axb-1"), "a.b") == str(tmp_path / "other")
    assert collect._resolve_latest_model_dir(str(tmp_path / "nothing")) is None
    make(tmp_path, files=["plain"])
    assert collect._resolve_latest_model_dir(str(tmp_path / "plain")) is None
    with pytest.raises(TypeError, match=r"Argument 'entry' has incorrect type \(expected str, got NoneType\)"):
        collect._resolve_latest_model_dir(None)


def test_equal_numbers_follow_the_listing(tmp_path, monkeypatch):
    root = make(tmp_path, "keld.model-5", "keld.model-05")
    for listing in (["keld.model-5", "keld.model-05"], ["keld.model-05", "keld.model-5"]):
        fake_os = types.SimpleNamespace(path=os.path, listdir=lambda d, listing=listing: list(listing))
        monkeypatch.setattr(collect, "os", fake_os)
        assert collect._resolve_latest_model_dir(root) == os.path.join(root, listing[-1])


@pytest.mark.parametrize(
    "dirs, files, found",
    [
        (["results.files"], [".ok", "results.files/.ok"], "."),
        (["results.files"], ["results.files/.ok"], "results.files"),
        (["results.files-0000000002"], ["results.files-0000000002/.ok"], "results.files-0000000002"),
        (["results.files-0000000000", "results.files-0000000001"], ["results.files-0000000001/.ok"],
         "results.files-0000000001"),
        # Both marked (markers that are directories): the lower counter wins.
        (["results.files-0000000003/.ok", "results.files-0000000001/.ok"], [], "results.files-0000000001"),
        (["results.files-0001000000"], ["results.files-0001000000/.ok"], "results.files-0001000000"),
        (["results.files-0001000001", "results.files-1", "results.files-00000000001"],
         ["results.files-0001000001/.ok", "results.files-1/.ok", "results.files-00000000001/.ok"], None),
        (["results.files"], ["results.files-0000000000"], None),  # a plain file is not a directory
        ([], [], None),
    ],
)
def test_results_dir(tmp_path, dirs, files, found):
    base = make(tmp_path, *dirs, files=files)
    expected = None if found is None else (base if found == "." else base + os.sep + found)
    assert collect._resolve_results_dir_like_R(base) == expected


def test_results_dir_absent_and_symlinked(tmp_path):
    assert collect._resolve_results_dir_like_R(str(tmp_path / "nothing")) is None
    target = make(tmp_path / "elsewhere", files=[".ok"])
    base = make(tmp_path / "run")
    os.symlink(target, os.path.join(base, "results.files-0000000004"))
    assert collect._resolve_results_dir_like_R(base) == os.path.join(base, "results.files-0000000004")


def test_results_dir_lists_once_instead_of_probing_every_counter(tmp_path, monkeypatch):
    base = make(tmp_path, "results.files-0000999999")
    probes = []

    def counted(fn):
        def wrapper(path):
            probes.append(path)
            return fn(path)
        return wrapper

    path = types.SimpleNamespace(join=os.path.join, isdir=counted(os.path.isdir), exists=counted(os.path.exists))
    monkeypatch.setattr(collect, "os", types.SimpleNamespace(path=path, listdir=os.listdir))
    assert collect._resolve_results_dir_like_R(base) is None
    assert len(probes) < 10
    make(tmp_path, files=["results.files-0000999999/.ok"])
    assert collect._resolve_results_dir_like_R(base) == os.path.join(base, "results.files-0000999999")
