"""The reference Model.ini: which one is read, and the names read from it."""

import os

import pytest

EXAMPLE = """\
!KELD.Data1!
filename = $kelddatadir/y.dat
weights = w.dat

!Predictor!
offset = /tmp/r/data.files/off.dat

!x!
type = Linear
covariates = $kelddatadir/fixed-1.dat

!idx!
type = FFIELD
covariates = a/b/cov.dat
weights = $kelddatadir/rw.dat

!KELD.Model!
covariates = z.dat
"""
EXPECTED = {
    "data": {"file.data": "y.dat", "file.weights": "w.dat"},
    "predictor": {"offset": "off.dat"},
    "fixed": ["fixed-1.dat"],
    "random": [{"name": "idx", "type": "ffield", "covariates": "cov.dat", "weights": "rw.dat"}],
}
EMPTY = {"data": {}, "predictor": {}, "fixed": [], "random": []}


def parse(api, tmp_path, text, newline="\n"):
    path = tmp_path / "ref.ini"
    path.write_bytes(text.replace("\n", newline).encode())
    return api._parse_reference_model_ini(str(path))


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
def test_worked_example(api, tmp_path, newline):
    result = parse(api, tmp_path, EXAMPLE, newline)
    assert result == EXPECTED
    assert list(result) == ["data", "predictor", "fixed", "random"]
    assert list(result["random"][0]) == ["name", "type", "covariates", "weights"]


@pytest.mark.parametrize(
    "text, expected",
    [
        (EXAMPLE.replace("rw.dat\n\n", "rw.dat\n"), EXPECTED),  # the next header closes the record
        ("!c!\ntype = iid\n\nweights = w.dat\n", {**EMPTY, "random": [{"name": "c", "type": "iid"}]}),
        ("!c!\ncovariates = early.dat\ntype = linear\n", EMPTY),
        ("!KELD.Data1!\nfilename = a.dat\n!KELD.Data2!\nfilename = b.dat\n", {**EMPTY, "data": {"file.data": "b.dat"}}),
        ("! Predictor !\ntype = iid\n", {**EMPTY, "random": [{"name": " Predictor ", "type": "iid"}]}),
        ("!predictor!\ntype = iid\noffset = o.dat\n", {**EMPTY, "random": [{"name": "predictor", "type": "iid"}]}),
        ("!\ntype = iid\n", {**EMPTY, "random": [{"name": "", "type": "iid"}]}),
        ("!Predictor!\noffset= a.dat\noffset  = b.dat\n", EMPTY),
        ("!Predictor!\noffset = plain.dat\n", {**EMPTY, "predictor": {"offset": "plain.dat"}}),
        ("!c!\ntype = \ncovariates = c.dat\n", EMPTY),
    ],
)
def test_reader_rules(api, tmp_path, text, expected):
    assert parse(api, tmp_path, text) == expected


def test_undecodable_bytes_are_dropped(api, tmp_path):
    (tmp_path / "ref.ini").write_bytes(b"!c!\ntype = iid\nid.names = n\xff.dat\n")
    result = api._parse_reference_model_ini(str(tmp_path / "ref.ini"))
    assert result["random"] == [{"name": "c", "type": "iid", "id.names": "n.dat"}]


@pytest.mark.parametrize("value", ["dir/", ".", "..", "$kelddatadir/..", "a\\b.dat"])
def test_only_bare_file_names_are_kept(api, tmp_path, value):
    text = (
        f"!KELD.Data1!\nfilename = keep.dat\n!KELD.Data2!\nfilename = {value}\nweights = {value}\n\n"
        f"!Predictor!\noffset = {value}\n\n"
        f"!a!\ntype = linear\ncovariates = f1.dat\n\n!b!\ntype = linear\ncovariates = {value}\n\n"
        f"!c!\ntype = linear\ncovariates = f3.dat\n\n"
        f"!r!\ntype = iid\ncovariates = {value}\nlocations = loc.dat\n"
    )
    assert parse(api, tmp_path, text) == {
        "data": {},  # the last section's bad name means the default, not an earlier section's name
        "predictor": {},
        "fixed": ["f1.dat"],  # read by position: nothing after a dropped name
        "random": [{"name": "r", "type": "iid", "locations": "loc.dat"}],
    }


def test_nothing_to_read(api, tmp_path):
    assert api._parse_reference_model_ini(None) == EMPTY
    assert api._parse_reference_model_ini("") == EMPTY
    assert api._parse_reference_model_ini(str(tmp_path / "missing")) == EMPTY
    (tmp_path / "keld.model").mkdir()
    (tmp_path / "keld.model" / "Model.ini").write_text(EXAMPLE)
    assert api._parse_reference_model_ini(str(tmp_path)) == EMPTY  # one level only


def test_unreadable_reference(api, tmp_path):
    (tmp_path / "Model.ini").mkdir()
    with pytest.raises(OSError):
        api._parse_reference_model_ini(str(tmp_path))


def make_run(path, model_ini=True, mtime=None):
    path.mkdir(parents=True)
    if model_ini:
        (path / "Model.ini").write_text(EXAMPLE)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def test_hints_are_answered_from_themselves(api, tmp_path):
    resolve = api._resolve_reference_path
    (tmp_path / "ref.ini").write_text(EXAMPLE)
    assert resolve(str(tmp_path / "ref.ini"), None) == str(tmp_path / "ref.ini")
    assert api._parse_reference_model_ini(resolve(str(tmp_path / "ref.ini"), None)) == EXPECTED
    both = make_run(tmp_path / "both")
    make_run(both / "keld.model")
    assert resolve(str(both), None) == str(both)
    only = tmp_path / "only"
    make_run(only / "keld.model")
    assert resolve(str(only), None) == os.path.join(str(only), "keld.model")
    numbered = tmp_path / "numbered"
    make_run(numbered / "keld.model-2")
    assert resolve(str(numbered), str(tmp_path)) == str(numbered)
    assert resolve(str(tmp_path / "nothing"), None) == str(tmp_path / "nothing")


def test_search_takes_the_newest_candidate(api, monkeypatch, tmp_path):
    monkeypatch.delenv("VELMOR_REFERENCE_ROOT", raising=False)
    parent = tmp_path / "work"
    parent.mkdir()
    assert api._resolve_reference_path(None, str(parent)) is None
    make_run(parent / "keld.model-1", mtime=1000)
    newest = make_run(parent / "keld.model-7", model_ini=False, mtime=2000)
    (parent / "keld.model-9").write_text("")  # a file is no candidate
    assert api._resolve_reference_path("", str(parent)) == str(newest)
    assert api._parse_reference_model_ini(str(newest)) == EMPTY
    other = make_run(tmp_path / "keld.modelling", mtime=3000)  # in the parent's parent
    assert api._resolve_reference_path(None, str(parent)) == str(other)
    root = tmp_path / "root"
    latest = make_run(root / "keld.model", mtime=4000)
    monkeypatch.setenv("VELMOR_REFERENCE_ROOT", str(root))
    assert api._resolve_reference_path(None, str(parent)) == str(latest)
    assert api._resolve_reference_path(None, None) == str(latest)


def test_a_reference_root_that_is_a_file_is_named(api, monkeypatch, tmp_path):
    (tmp_path / "f").write_text("")
    monkeypatch.setenv("VELMOR_REFERENCE_ROOT", str(tmp_path / "f"))
    message = (f"VELMOR_REFERENCE_ROOT names '{tmp_path / 'f'}', which is not a directory; set it to the directory "
               "that holds earlier runs, or unset it.")
    with pytest.raises(api.VelmorError) as info:
        api._resolve_reference_path(None, None)
    assert str(info.value) == message and isinstance(info.value.__cause__, NotADirectoryError)
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    with pytest.raises(api.VelmorError) as info:
        api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=str(tmp_path / "w"),
                   dry_run=True)
    assert str(info.value) == message


@pytest.mark.parametrize("failing", ["listing", "time"])
def test_the_search_passes_over_what_it_cannot_read(api, monkeypatch, tmp_path, failing):
    monkeypatch.delenv("VELMOR_REFERENCE_ROOT", raising=False)
    parent = tmp_path / "shared" / "work"
    parent.mkdir(parents=True)
    mine = make_run(parent / "keld.model-1", mtime=1000)
    theirs = make_run(tmp_path / "shared" / "keld.model-2", mtime=2000)
    listdir, stat = os.listdir, os.stat
    seen = []

    def refusing_listdir(path):
        if failing == "listing" and os.fspath(path) == str(tmp_path / "shared"):
            raise PermissionError(13, "Permission denied", path)
        return listdir(path)

    def refusing_stat(path, *args, **kwargs):
        # Another process removes its run directory between the directory test and the time.
        if failing == "time" and os.fspath(path) == str(theirs):
            seen.append(path)
            if len(seen) % 2 == 0:
                raise FileNotFoundError(2, "No such file or directory", path)
        return stat(path, *args, **kwargs)

    monkeypatch.setattr(os, "listdir", refusing_listdir)
    monkeypatch.setattr(os, "stat", refusing_stat)
    assert api._resolve_reference_path(None, str(parent)) == str(mine)
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    fit = api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=str(parent), dry_run=True)
    assert os.path.dirname(fit.keld_dir) == str(parent.resolve())


@pytest.mark.parametrize("args", [(b"x", None), (None, 1)])
def test_reference_arguments_must_be_text(api, args):
    with pytest.raises(TypeError, match="'(reuse_hint|working_directory)'"):
        api._resolve_reference_path(*args)


@pytest.mark.parametrize("written", [False, True], ids=["own listing", "written calls"])
def test_links_ties_and_odd_names_in_the_search(api, monkeypatch, tmp_path, written):
    # The search lists the roots itself while os is the interpreter's, and calls os.listdir,
    # os.stat and os.path as written once one of them is replaced: both find the same.
    monkeypatch.delenv("VELMOR_REFERENCE_ROOT", raising=False)
    if written:
        listdir = os.listdir
        monkeypatch.setattr(os, "listdir", lambda path: listdir(path))
    parent = tmp_path / "work"
    parent.mkdir()
    make_run(parent / "keld.model-1", mtime=1000)
    target = make_run(tmp_path / "elsewhere", mtime=3000.25)
    link = parent / "keld.model-link"
    link.symlink_to(target)  # a link to a directory counts, with its target's time
    (parent / "keld.model-dangling").symlink_to(tmp_path / "gone")
    os.mkfifo(parent / "keld.model-fifo")
    odd = make_run(parent / os.fsdecode(b"keld.model-\xff"), mtime=2000)
    assert api._resolve_reference_path(None, str(parent)) == str(link)

    os.utime(target, (1500, 1500))
    assert api._resolve_reference_path(None, str(parent)) == str(odd)

    # Equal times: the candidate listed first wins.
    os.utime(odd, (3000.5, 3000.5))
    os.utime(target, (3000.5, 3000.5))
    listed = [name for name in os.listdir(parent) if name in (odd.name, link.name)]
    assert api._resolve_reference_path(None, str(parent)) == os.path.join(str(parent), listed[0])
