"""The reference Model.ini: which one is read, and the names read from it."""

import errno
import json
import os
import shutil
import subprocess
import sys
import warnings

import accounts
import pytest

accounts_base = accounts.open_base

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


# Bytes that begin no sequence, overlong forms, surrogates, code points past U+10FFFF, sequences
# cut short (also just before the line end), and whole characters of two to four bytes.
@pytest.mark.parametrize("raw", [b"\xff", b"\xc0\xaf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                                 b"\xe2\x82", b"\xf0\x9f\x98", b"\xe2\x82A", b"\xc3\xa9", b"\xe2\x82\xac",
                                 b"\xf0\x9f\x98\x80"])
def test_undecodable_bytes_are_dropped_as_the_interpreter_drops_them(api, tmp_path, raw):
    name = b"n" + raw + b"x.dat" + raw
    (tmp_path / "ref.ini").write_bytes(b"!c!\ntype = iid\nid.names = " + name + b"\r\n")
    result = api._parse_reference_model_ini(str(tmp_path / "ref.ini"))
    assert result["random"] == [{"name": "c", "type": "iid", "id.names": name.decode("utf-8", "ignore")}]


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


def test_a_reference_that_cannot_be_read_raises_the_systems_error(api, tmp_path):
    # The fit decides what that means (tests/api/test_road_reference_names.py); here a Model.ini
    # that is a directory.
    (tmp_path / "Model.ini").mkdir()
    with pytest.raises(IsADirectoryError) as info:
        api._parse_reference_model_ini(str(tmp_path))
    assert (info.value.errno, info.value.filename) == (errno.EISDIR, str(tmp_path / "Model.ini"))


def test_a_reference_removed_between_the_search_and_the_read_is_no_reference(api, monkeypatch, tmp_path):
    # Another thread's throw-away run, found by the search, is removed at the end of its fit just
    # after the reader saw its Model.ini: no reference, and nothing to say about it.
    run = tmp_path / "keld.model-x"
    run.mkdir()
    (run / "Model.ini").write_text(EXAMPLE)
    exists = os.path.exists

    def removed_after_the_test(path):
        found = exists(path)
        if os.fspath(path) == str(run / "Model.ini"):
            shutil.rmtree(run)
        return found

    monkeypatch.setattr(os.path, "exists", removed_after_the_test)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert api._parse_reference_model_ini(str(run)) == EMPTY


# The reader in a process of its own: what it returns and says, and how much memory and time the
# read added.
BOUNDED_READ = """
import json, resource, sys, time, warnings
import velmor._api as api

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.monotonic()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    names = api._parse_reference_model_ini(sys.argv[1])
print(json.dumps({"names": names, "warnings": [str(w.message) for w in caught], "seconds": time.monotonic() - start,
                  "grown_mib": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024}))
"""


@pytest.mark.parametrize("content", ["empty lines", "without end"])
def test_a_reference_is_read_in_bounded_memory_and_time(tmp_path, content):
    reference = tmp_path / "Model.ini"
    if content == "empty lines":
        # 48 MiB of empty lines before the sections: read through, kept nowhere.
        with open(reference, "wb") as f:
            f.write(b"\n" * (48 << 20))
            f.write(EXAMPLE.encode())
        expected, said = EXPECTED, []
    else:
        # A file that reports size 0 and reads without end.
        if not os.path.exists("/proc/self/pagemap"):
            pytest.skip("no /proc/self/pagemap here")
        reference.symlink_to("/proc/self/pagemap")
        expected = EMPTY
        said = [f"The reference model '{reference}' is larger than any Model.ini of a run; no data-file names are "
                "reused from it."]
    done = subprocess.run([sys.executable, "-c", BOUNDED_READ, str(reference)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert (seen["names"], seen["warnings"]) == (expected, said)
    assert seen["grown_mib"] < 32 and seen["seconds"] < 20


@pytest.mark.parametrize("past_the_bound", [0, 1])
def test_a_reference_of_64_mib_is_read_and_one_byte_more_is_not(api, tmp_path, past_the_bound):
    # Zero bytes before the sections (a sparse run: one line that holds no name) bring the file to
    # 64 MiB, or to one byte more.
    body = ("\n" + EXAMPLE).encode()
    with open(tmp_path / "Model.ini", "wb") as f:
        f.seek((64 << 20) + past_the_bound - len(body))
        f.write(body)
    assert os.path.getsize(tmp_path / "Model.ini") == (64 << 20) + past_the_bound
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        names = api._parse_reference_model_ini(str(tmp_path))
    said = [str(w.message) for w in caught]
    if past_the_bound:
        assert (names, said) == (EMPTY, [f"The reference model '{tmp_path / 'Model.ini'}' is larger than any Model.ini "
                                         "of a run; no data-file names are reused from it."])
    else:
        assert (names, said) == (EXPECTED, [])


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


@pytest.mark.parametrize("where, obstacle", [("variable", "file"), ("variable", "unreadable"),
                                             ("parent", "unreadable")])
def test_a_root_that_cannot_be_listed_raises_its_error(api, monkeypatch, tmp_path, where, obstacle):
    # The root (VELMOR_REFERENCE_ROOT, or the parent of the run parent) exists but cannot be
    # listed: the system's error reaches the caller, with a note that says where it was met.
    monkeypatch.delenv("VELMOR_REFERENCE_ROOT", raising=False)
    root = tmp_path / "root"
    if obstacle == "file":
        root.write_text("")
        error, number = NotADirectoryError, errno.ENOTDIR
    else:
        root.mkdir()
        listdir = os.listdir

        def refusing(path):
            if os.fspath(path) == str(root):
                raise PermissionError(errno.EACCES, "Permission denied", os.fspath(path))
            return listdir(path)

        monkeypatch.setattr(os, "listdir", refusing)
        error, number = PermissionError, errno.EACCES
    if where == "variable":
        monkeypatch.setenv("VELMOR_REFERENCE_ROOT", str(root))
        parent, note = tmp_path / "w", f"while listing VELMOR_REFERENCE_ROOT ('{root}')"
    else:
        parent, note = root / "w", f"while listing '{root}'"
        parent.mkdir()
    with pytest.raises(error) as info:
        api._resolve_reference_path(None, str(parent))
    assert info.value.errno == number and info.value.filename == str(root)
    assert any(n.startswith(note) for n in info.value.__notes__)
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    with pytest.raises(error):
        api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=str(parent), dry_run=True)
    assert list(parent.iterdir()) == []  # no run directory


def test_the_search_passes_over_a_run_removed_while_it_looks(api, monkeypatch, tmp_path):
    # Another process removes its run directory between the directory test and the time: that
    # directory is no candidate (throw-away runs are removed at the end of every fit).
    monkeypatch.delenv("VELMOR_REFERENCE_ROOT", raising=False)
    parent = tmp_path / "shared" / "work"
    parent.mkdir(parents=True)
    mine = make_run(parent / "keld.model-1", mtime=1000)
    theirs = make_run(tmp_path / "shared" / "keld.model-2", mtime=2000)
    stat = os.stat
    seen = []

    def refusing_stat(path, *args, **kwargs):
        if os.fspath(path) == str(theirs):
            seen.append(path)
            if len(seen) % 2 == 0:
                raise FileNotFoundError(2, "No such file or directory", path)
        return stat(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", refusing_stat)
    assert api._resolve_reference_path(None, str(parent)) == str(mine)
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    fit = api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=str(parent), dry_run=True)
    assert os.path.dirname(fit.keld_dir) == str(parent.resolve())


def test_a_reference_larger_than_any_model_ini_is_not_read(api, tmp_path):
    # A sparse file of 2 GiB whose size alone rules it out: nothing is read from it.
    big = tmp_path / "Model.ini"
    with open(big, "wb") as f:
        f.write(b"!KELD.Data1!\nfilename = y.dat\n")
        f.truncate(2 << 30)
    with pytest.warns(RuntimeWarning, match=r"^The reference model '.*Model.ini' is larger than any Model.ini of a "
                                            r"run; no data-file names are reused from it.$"):
        assert api._parse_reference_model_ini(str(tmp_path)) == EMPTY


def test_long_lines_are_passed_over(api, tmp_path):
    # A vector written in the file makes a line longer than any name; the sections around it
    # are read as ever, and a long blank line still ends a section.
    long_value = " ".join(["1"] * 50000)
    text = (f"!Predictor!\ncross = {long_value}\noffset = off.dat\n\n"
            f"!c!\ntype = iid\n{' ' * 70000}\nweights = w.dat\n")
    path = tmp_path / "ref.ini"
    path.write_text(text)
    assert api._parse_reference_model_ini(str(path)) == {**EMPTY, "predictor": {"offset": "off.dat"},
                                                          "random": [{"name": "c", "type": "iid"}]}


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


# As argv[1] (an account), after warming the package up as the superuser: reads the references
# argv[3:] (pairs of how it is named, and the path) directly and through a dry run in argv[2];
# prints, for each, what the reader and the fit gave: their errors as (type, errno, filename), or
# the names and the warnings.
READ_AS_ACCOUNT = """
import json, os, sys, warnings
import velmor._api as api

def outcome(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            got = call()
        except OSError as e:
            return ["raised", type(e).__name__, e.errno, e.filename]
    return ["gave", got, [str(w.message) for w in seen]]

def fit(parent, named_by, path):
    if named_by == "search":  # path: the parent to search
        parent, path = path, None
    if named_by == "VELMOR_REFERENCE_MODEL":
        os.environ["VELMOR_REFERENCE_MODEL"] = path
    try:
        kw = {"reuse_filenames_from": path} if named_by == "reuse_filenames_from" else {}
        run = api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=parent, dry_run=True,
                         keep=True, **kw)
        return sorted(os.listdir(os.path.join(run.keld_dir, "data.files")))
    finally:
        os.environ.pop("VELMOR_REFERENCE_MODEL", None)

parent = sys.argv[2]
fit(parent, "search", None)
become(int(sys.argv[1]))
said = []
for named_by, path in zip(sys.argv[3::2], sys.argv[4::2]):
    found = api._resolve_reference_path(None, path) if named_by == "search" else path
    said.append([outcome(lambda: api._parse_reference_model_ini(api._resolve_reference_path(found, parent))),
                 outcome(lambda: fit(parent, named_by, path))])
print(json.dumps(said))
"""


@accounts.needs_superuser
def test_a_named_reference_in_a_directory_this_account_cannot_enter_raises_the_systems_error(accounts_base):
    # As for one that cannot be read; a reference that names nothing stays no reference, and one
    # that the search found (any account's run) is passed over with a warning.
    base = accounts_base
    parent = accounts.make_dir(base / "runs", 0o755, accounts.OTHER)
    closed = accounts.make_dir(base / "closed", 0o700)                    # the superuser's
    (accounts.make_dir(closed / "keld.model", 0o755) / "Model.ini").write_text(EXAMPLE)
    found_in = accounts.make_dir(base / "shared", 0o1777)
    accounts.make_dir(found_in / "keld.model-closed", 0o700)
    readable = accounts.make_dir(base / "readable", 0o755)
    (readable / "Model.ini").write_text(EXAMPLE)
    (readable / "Model.ini").chmod(0o644)
    cases = [
        ("reuse_filenames_from", closed / "keld.model" / "Model.ini"),  # the file, in a closed directory
        ("reuse_filenames_from", closed / "keld.model"),                # the run directory, in it
        ("VELMOR_REFERENCE_MODEL", closed / "keld.model"),
        ("reuse_filenames_from", closed),                               # the closed directory itself
        ("reuse_filenames_from", base / "missing" / "Model.ini"),       # nothing there: no reference
        ("reuse_filenames_from", readable),
        ("search", found_in),                                           # found, not named: a warning
    ]
    code, out, err = accounts.run_child(READ_AS_ACCOUNT, accounts.OTHER, parent,
                                        *[str(x) for case in cases for x in case], env=dict(os.environ))
    assert code == 0, err
    said = json.loads(out.splitlines()[-1])
    refused = {closed / "keld.model" / "Model.ini": closed / "keld.model" / "Model.ini",
               closed / "keld.model": closed / "keld.model", closed: closed / "Model.ini"}
    # The response's file: named after the reference's (y.dat), or by its own default name.
    for (named_by, path), (read, fitted) in zip(cases, said):
        if path in refused:
            expected = ["raised", "PermissionError", errno.EACCES, str(refused[path])]
            assert (read, fitted) == (expected, expected), (named_by, path)
            continue
        assert fitted[0] == "gave"
        response_file = {"y.dat", "lik-1-data.dat"} & set(fitted[1])
        if path == found_in:
            model_ini = found_in / "keld.model-closed" / "Model.ini"
            assert read == ["raised", "PermissionError", errno.EACCES, str(model_ini)]
            assert response_file == {"lik-1-data.dat"}
            assert fitted[2] == [f"The reference model '{model_ini}' cannot be read (Permission denied); no data-file "
                                 "names are reused from it."]
        elif path == readable:
            assert (read, response_file, fitted[2]) == (["gave", EXPECTED, []], {"y.dat"}, [])
        else:
            assert (read, response_file, fitted[2]) == (["gave", EMPTY, []], {"lik-1-data.dat"}, [])
