"""How the section writers spell values, what they refuse, and how they use the model registry."""

import math
import os
import sys
import types

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import velmor.sections as S

from model_ini import parse_document, parse_reference, read_trellan, text_value


@pytest.fixture
def ini(tmp_path):
    """A Model.ini holding only its problem section, and a data file to point at."""
    data_dir = tmp_path / "keld.model" / "data.files"
    data_dir.mkdir(parents=True)
    path = str(tmp_path / "keld.model" / "Model.ini")
    S.keld_problem_section(file=path, data_dir=str(data_dir), result_dir=str(tmp_path / "keld.model" / "results.files-%10.10d"))
    S.keld_write_trellan_file(np.zeros((2, 2)), str(data_dir / "x.dat"))
    return path


def data_dir_of(ini):
    return os.path.join(os.path.dirname(ini), "data.files")


def last_section(ini):
    with open(ini, encoding="utf-8") as fh:
        return parse_document(fh.read())[-1]


USER_TEXTS = [
    "plain words",
    "",
    " leading blank",
    "trailing blank ",
    "two\nlines",
    "\r\n!KELD.Data1!\r\nfilename = evil.dat",
    '"quoted"',
    "x = y",
    "tab\there",
    "back\\slash",
    "line\u2028separator",
    "next\u0085line",
    "nul\x00byte",
    "caf\u00e9 \u4e2d\u6587",
]


@pytest.mark.parametrize("text", USER_TEXTS)
def test_user_text_cannot_leave_its_line(ini, text):
    S.keld_linear_section(file=ini, file_fixed="$kelddatadir/x.dat", label=text, results_dir="fixed.effect0000000001")
    S.keld_expert_section(file=ini, args={"note": text, "names": ["a", text]}, data_dir=data_dir_of(ini))
    with open(ini, encoding="utf-8") as fh:
        sections = parse_document(fh.read())
    assert [name for name, _ in sections] == ["KELD.Problem", "fixed.effect0000000001", "KELD.Expert"]
    assert text_value(sections[1][1]["label"]) == text
    assert text_value(sections[2][1]["note"]) == text
    ref = parse_reference(ini)
    assert ref["data"] == {} and ref["fixed"] == ["x.dat"]


@pytest.mark.parametrize(
    "value, lines",
    [
        (True, {"v": "true"}),
        (np.bool_(False), {"v": "false"}),
        (7, {"v": "7"}),
        (np.int64(-3), {"v": "-3"}),
        (2**70, {"v": "1180591620717411303424"}),
        (0.1, {"v": "0.1"}),
        (np.float32(0.5), {"v": "0.5"}),
        (1e-5, {"v": "1e-05"}),
        (float("nan"), {"v": "nan"}),
        (-math.inf, {"v": "-inf"}),
        ("auto", {"v": "auto"}),
        ([1, 2.5, True, "a b", "c"], {"v": '1 2.5 true "a b" c'}),
        ((), {"v": ""}),
        (np.array([0.25, -1.0]), {"v": "0.25 -1"}),
        (np.array([3, 4], dtype=np.uint16), {"v": "3 4"}),
        (pd.Series([1.5, 2.0]), {"v": "1.5 2"}),
        (None, {}),
        ({"model": "ar1", "rho": 0.5, "__control__": "x"}, {"v.model": "ar1", "v.rho": "0.5"}),
        ([{"initial": 1}, {"initial": 2, "to_theta": math.log}], {"v0.initial": "1", "v1.initial": "2"}),
        ([[1, 2], np.array([3])], {"v0": "1 2", "v1": "3"}),
    ],
)
def test_value_spelling(ini, value, lines):
    S.keld_mode_section(file=ini, args={"v": value, "__user_keys__": ("v",)}, data_dir=data_dir_of(ini))
    name, keys = last_section(ini)
    assert {k: v for k, v in keys.items() if k != "type"} == lines


@pytest.mark.parametrize("matrix", [np.array([[1.0, 2.0], [3.0, 4.0]]), sp.csr_matrix(np.array([[1.0, 2.0], [3.0, 4.0]]))])
def test_matrix_settings_go_to_a_data_file(ini, matrix):
    S.keld_mode_section(file=ini, args={"Q": matrix}, data_dir=data_dir_of(ini))
    assert last_section(ini)[1]["Q"] == "$kelddatadir/KELD.Mode-Q.dat"
    stored = read_trellan(os.path.join(data_dir_of(ini), "KELD.Mode-Q.dat"))
    if isinstance(stored, tuple):
        r, c, v, shape = stored
        stored = np.zeros(shape)
        stored[r, c] = v
    np.testing.assert_array_equal(stored, [[1.0, 2.0], [3.0, 4.0]])


def linear(ini, **kw):
    args = dict(file=ini, file_fixed="$kelddatadir/x.dat", label="x", results_dir="fixed.effect0000000001")
    args.update(kw)
    return S.keld_linear_section(**args)


def data(ini, **kw):
    args = dict(file=ini, family="gaussian", file_data="$kelddatadir/x.dat", file_attr="$kelddatadir/x.dat",
                control={}, i_family="1", data_dir=data_dir_of(ini))
    args.update(kw)
    return S.keld_data_section(**args)


@pytest.mark.parametrize(
    "write, error, message",
    [
        (lambda f: data(f, file_data="$kelddatadir/a\nb.dat"), ValueError, "cannot be written in Model.ini"),
        (lambda f: data(f, file_data="x.dat "), ValueError, "cannot be written in Model.ini"),
        (lambda f: data(f, file_weights="$kelddatadir/missing.dat"), FileNotFoundError, "'weights' does not exist"),
        (lambda f: data(f, control={"a\nb": 1}), ValueError, "cannot be a key"),
        (lambda f: data(f, control={"a = b": 1}), ValueError, "cannot be a key"),
        (lambda f: data(f, control={"nested": {"x y": 1}}), ValueError, "cannot be a key"),
        (lambda f: data(f, control={3: 1}), ValueError, "must be text"),
        (lambda f: data(f, control={"filename": "evil.dat"}), ValueError, "clashes"),
        (lambda f: data(f, control={"type": "predictor"}), ValueError, "clashes"),
        (lambda f: data(f, control={"f": object()}), TypeError, "cannot write the entry 'f'"),
        (lambda f: data(f, control={"f": "\ud800"}), UnicodeEncodeError, "surrogates not allowed"),
        (lambda f: data(f, i_family="1\n!x!"), ValueError, "i_family"),
        (lambda f: linear(f, results_dir="KELD.Data1"), ValueError, "cannot name a component section"),
        (lambda f: linear(f, results_dir="Predictor"), ValueError, "cannot name a component section"),
        (lambda f: linear(f, results_dir="a b"), ValueError, "cannot name a component section"),
        (lambda f: linear(f, control_fixed={"prec": "high"}), TypeError, "must be a number"),
        (lambda f: linear(f, control_fixed={"prec": -1}), ValueError, "precision >= 0"),
        (lambda f: S.keld_predictor_section(file=f, n=3, m=2, predictor_spec={"A": np.ones((3, 2))}, data_dir=data_dir_of(f)),
         ValueError, "shape (3, 2)"),
        (lambda f: S.keld_linear_section(file=f + ".missing", file_fixed="x.dat", label="x", results_dir="fixed.effect0000000001"),
         FileNotFoundError, "problem section must be written first"),
        (lambda f: S.keld_problem_section(file=f, data_dir="/d", result_dir="/r", quantiles=[0.5, 1.5]), ValueError, "between 0 and 1"),
    ],
)
def test_refusals_leave_the_file_as_it_was(ini, write, error, message):
    with open(ini, encoding="utf-8") as fh:
        before = fh.read()
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        write(ini)
    with open(ini, encoding="utf-8") as fh:
        assert fh.read() == before


def test_paths_inside_and_outside_the_data_directory(ini, tmp_path):
    outside = tmp_path / "elsewhere.dat"
    outside.write_bytes(b"")
    absolute_inside = os.path.join(data_dir_of(ini), "x.dat")
    data(ini, file_data=absolute_inside, file_attr="x.dat", file_weights=str(outside))
    keys = last_section(ini)[1]
    assert (keys["filename"], keys["attributes"], keys["weights"]) == ("$kelddatadir/x.dat", "$kelddatadir/x.dat", str(outside))


def test_component_constraint_and_records_come_from_the_registry(ini):
    dd = data_dir_of(ini)
    common = dict(file=ini, file_loc="$kelddatadir/x.dat", n=2, data_dir=dd)
    rw1 = S.keld_ffield_section(random_spec={"id": "t", "model": "rw1", "hyper": None, "initial": 2.0},
                                results_dir="random.effect0000000001", **common)
    keys = last_section(ini)[1]
    assert keys["constr"] == "true" and keys["hyper0.initial"] == "2"
    assert [(r["hyperid"], r["initial"], r["prior"]) for r in rw1["hyper"]] == [(4001, 2.0, "loggamma")]
    S.keld_ffield_section(random_spec={"model": "unknownmodel", "hyper": []}, results_dir="random.effect0000000002", **common)
    assert last_section(ini)[1]["constr"] == "false"
    props = S.keld_model_properties("bym2", "latent")
    assert (props["augmented"], props["aug_factor"], props["aug_constr"]) == (True, 2, [2])
    assert not S.keld_model_properties("unknownmodel", "latent")


def test_the_registry_is_looked_up_at_each_call(fake_registry):
    assert S.keld_model_properties("iid", "latent")["constr"] is False
    first = S._registry()

    class Other(fake_registry.KELDModels):
        pass

    fake_registry.KELDModels = Other
    assert S.keld_model_properties("rw1", "latent")["constr"] is True
    assert isinstance(S._registry(), Other) and S._registry() is not first
    assert S._registry().asked == [("rw1", "latent")]
    with pytest.raises(ValueError, match="unknown model"):
        S.keld_model_properties("nope", "latent", stop_on_error=True)


def test_graph_of_a_graph_model_is_written_in_text_form(ini):
    adjacency = np.array([[0, 1, 0], [1, 0, 0], [0, 0, 0]])
    S.keld_ffield_section(file=ini, file_loc="$kelddatadir/x.dat", n=3, random_spec={"id": "area", "model": "BESAG",
                          "graph": adjacency, "hyper": []}, results_dir="random.effect0000000001", data_dir=data_dir_of(ini))
    keys = last_section(ini)[1]
    assert keys["model"] == "besag" and keys["graph"] == "$kelddatadir/random.effect0000000001-graph.dat"
    with open(os.path.join(data_dir_of(ini), "random.effect0000000001-graph.dat")) as fh:
        assert fh.read() == "3\n1 1 2\n2 1 1\n3 0\n"


def test_platform_helpers(tmp_path):
    assert S.keld_secsep("KELD.Data1") == "!KELD.Data1!"
    with pytest.raises(ValueError):
        S.keld_secsep("a\nb")
    assert S.keld_os_type() == "linux" and S.keld_version("version")
    with pytest.raises(ValueError):
        S.keld_version("date")
    data_dir = tmp_path / "data.files"
    data_dir.mkdir()
    (tmp_path / "m.txt").write_text("one")
    (data_dir / "m.txt").write_text("taken")
    assert S.keld_copy_file_for_section(str(tmp_path / "m.txt"), str(data_dir)) == "$kelddatadir/m-1.txt"
    assert (data_dir / "m-1.txt").read_text() == "one"
    (tmp_path / "mesh.spde.a").write_text("a")
    (tmp_path / "mesh.spde.b").write_text("b")
    (tmp_path / "other").write_text("c")
    prefix = S.keld_copy_dir_for_section_spde(str(tmp_path / "mesh.spde"), str(data_dir))
    assert prefix == "$kelddatadir/spde-copy/mesh.spde"
    assert sorted(os.listdir(data_dir / "spde-copy")) == ["mesh.spde.a", "mesh.spde.b"]


def test_import_is_cheap_and_offers_every_name():
    import subprocess

    code = (
        "import sys; import velmor.sections as s; "
        "print(len([n for n in dir(s) if n.startswith('keld_')]), 'numpy' in sys.modules, 'pandas' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["22", "False", "False"]
