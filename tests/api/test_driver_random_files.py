"""Random components through dry runs: the value rules, replicate and group blocks,
augmentation, weights, graphs, constraints, SPDE objects and linear components, checked on the
files that the run writes."""

import copy
import math
import os

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import run_parent  # noqa: F401
from random_support import dry, frame  # noqa: F401

NAN = float("nan")


def chain_graph(sizes):
    """Adjacency matrix of disjoint chains with the given node counts (in node order)."""
    n = sum(sizes)
    G = np.zeros((n, n))
    start = 0
    for size in sizes:
        for i in range(start, start + size - 1):
            G[i, i + 1] = G[i + 1, i] = 1
        start += size
    return G


# -- value rules ---------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:Random component .* match no entry of its .values.:RuntimeWarning")
@pytest.mark.parametrize("component, columns, locations, positions", [
    ({"model": "clinear", "covariate": "c"}, {"c": [2.0, 1.0, 2.0, 0.5]}, [0.5, 1.0, 2.0], [2, 1, 2, 0]),
    ({"model": "clinear", "covariate": "c", "values": [9, 10]}, {"c": [1.0, NAN, 1.0, 3.0]}, [0.0, 1.0, 3.0],
     [1, 0, 1, 2]),
    ({"id": "g", "values": [3, 1, 2]}, {"g": [2.0, 2.5, 3 + 1e-11, 3 - 1e-11]}, [1, 2, 3], [1, -1, -1, 2]),
    ({"values": [5, 6]}, {}, [5, 6], [0, 1, -1, -1]),
    ({"id": "g", "values": [NAN, np.inf]}, {"g": [1.0, 2.0, 3.0, 4.0]}, [], [-1, -1, -1, -1]),
    ({"id": "g"}, {"g": [3.0, 1.0, 3.0, 2.5]}, [1, 2, 3], [2, 0, 2, 1]),
    ({"id": "g"}, {"g": [3.0, NAN, 7.0, 3.0]}, [3, 7], [0, -1, 1, 0]),
    ({"model": "iid"}, {}, [1, 2, 3, 4], [-1, -1, -1, -1]),
    ({"model": "iid", "n": 6}, {}, [1, 2, 3, 4, 5, 6], [-1, -1, -1, -1]),
    ({"model": "spde2", "n": 5}, {}, [1, 2, 3, 4, 5], [-1, -1, -1, -1]),
    ({"model": "iid", "A.local": np.eye(3), "id": "g"}, {"g": [1.0, 5.0, 3.0, NAN]}, [1, 2, 3, 4, 5],
     [-1, -1, -1, -1]),
    ({"model": "z", "Z": np.ones((4, 2))}, {}, [1, 2, 3, 4, 5, 6], [0, 1, 2, 3]),
])
def test_value_rules(dry, component, columns, locations, positions):
    data = frame(4)
    for name, values in columns.items():
        data[name] = values
    run = dry([component], data=data)
    np.testing.assert_array_equal(run.file_of(1, "locations").reshape(-1), locations)
    cov = run.file_of(1, "covariates")
    np.testing.assert_array_equal(cov[:, 0], np.arange(4))
    np.testing.assert_array_equal(cov[:, 1], positions)
    assert int(run.section(1)["n"]) == len(locations)


def test_id_vector_names_the_component_and_the_callers_dictionary_is_kept(dry):
    component = {"model": "iid", "id": np.array([2.0, 1.0, 2.0, 1.0, 3.0, 3.0]), "hyper": {"prec": {"initial": 1.0}}}
    kept = copy.deepcopy(component)
    first = dry([component])
    second = dry([component])
    assert first.result.all_hyper["random"][0]["hyperid"] == "random1"
    np.testing.assert_array_equal(first.file_of(1, "covariates")[:, 1], [1, 0, 1, 0, 2, 2])
    assert set(component) == set(kept) and component["hyper"] == kept["hyper"]
    np.testing.assert_array_equal(component["id"], kept["id"])
    assert first.section(1) == second.section(1)


def test_default_ids_name_components_by_model_and_number(dry):
    data = frame()
    data["g"] = data["h"] = [1, 2, 1, 2, 1, 2]
    run = dry([{"model": "iid", "id": "g"}, {"model": "rw1"}, {"model": "iid", "covariate": "  h "}], data=data)
    assert [h["hyperid"] for h in run.result.all_hyper["random"]] == ["g", "rw12", "h"]


# -- unusable input is refused, naming the component ---------------------------------------

@pytest.mark.parametrize("component, message", [
    ({"id": "nope"}, "Random component 'nope': id column 'nope' not found in data."),
    ({"id": [1, 2, 3]}, "Random component 1: its id vector has 3 values; expected 6."),
    ({"id": ["a", "b", "c", "d", "e", "f"]}, "Random component 1: its id vector holds text ('a', 'b', 'c', 'd', 'e', "
                                             "...), which cannot be ids"),
    ({"id": "allnan"}, "Random component 'allnan': id column 'allnan' holds no number (all ids are missing)."),
    ({"id": "g", "replicate": [1, 2, NAN, 1, 1, 1]}, "Random component 'g': replicate number nan in row 2 is not usable"),
    ({"id": "g", "replicate": [1, 0, 1, 1, 1, 1]}, "Random component 'g': replicate number 0.0 in row 1 is not usable"),
    ({"id": "g", "group": [1, 2, 3, 1, 1, 1], "ngroup": 2},
     "Random component 'g': group number 3.0 in row 2 is not usable (numbers run from 1 to ngroup = 2)."),
    ({"id": "g", "replicate": "r"}, "Random component 'g': replicate column 'r' not found in data."),
    ({"id": "g", "group": [1] * 5}, "Random component 'g': group length mismatch (expected 6, got 5)."),
    ({"id": "g", "weights": [1] * 5}, "Random component 'g': weights length mismatch (expected 6, got 5)."),
    ({"id": "g", "weights": "w"}, "Random component 'g': weights column 'w' not found in data."),
    ({"model": "spde"}, "Random component 'spde1' with SPDE model requires 'n' to be set."),
    ({"model": "z"}, "Random component 'z1' with model='z' requires 'Z' design matrix."),
    ({"model": "z", "Z": np.ones(6)}, "Random component 'z1': Z must be a 2D matrix."),
    ({"model": "clinear"}, "Random component 'clinear1': covariate column 'clinear1' not found in data."),
    ({"model": "clinear", "covariate": [1.0] * 5}, "Random component 'clinear1': covariate length mismatch"),
    ({"model": "besag", "id": "g"}, "Random component 'g' with model='besag' requires 'graph'."),
    ({"model": "BeSaG2", "id": "g", "graph": np.ones((3, 3)) - np.eye(3)},
     "Random component 'g': n=3 does not match graph size 6."),
    ({"model": "besag", "id": "g", "graph": "/nonexistent/graph.txt"}, "Random component 'g': unable to read graph ("),
    ({"id": "g", "extraconstr": {"e": [0]}}, "extraconstr requires 'A'."),
    ({"id": "g", "extraconstr": {"A": np.ones(4)}}, "extraconstr has 4 columns; expected 3."),
    ({"model": "iidkd", "id": "g", "constr": True, "order": 4},
     "Random component 'g': model='iidkd' needs an order from 1 to n=3"),
    ({"model": "linear", "id": "x", "group": [1] * 6}, "Random component 'x' with model='linear' does not accept 'group'."),
    ({"model": "linear"}, "Random component 'linear1' with model='linear' requires a covariate vector."),
    ({"model": "linear", "covariate": "x", "mean.linear": "abc"}, "Random component 'linear1': mean.linear must be numeric."),
    # Texts where numbers belong, and numbers beyond those a double holds exactly, name their entry.
    ({"id": "g", "replicate": "txt"},
     "Random component 'g': replicate column 'txt' cannot be read as numbers (could not convert string to float: 'a')."),
    ({"id": "g", "group": ["a"] * 6}, "Random component 'g': group cannot be read as numbers (could not convert"),
    ({"id": "g", "values": ["a", "b"]}, "Random component 'g': values cannot be read as numbers (could not convert"),
    ({"id": "g", "group": "g", "ngroup": "two"}, "Random component 'g': ngroup must be a whole number, got 'two'."),
    ({"id": "big"}, "Random component 'big': id column 'big' holds 1.8014398509481984e+16 in row 2; ids are rounded to "
                    "whole numbers, which must lie within +-2^53."),
    ({"id": [1, 2, 3, 1, 2, -2.0 ** 60]}, "Random component 'random1': id holds -1.152921504606847e+18 in row 5;"),
    # A graph larger than the ids found in the data: its nodes without data are missing.
    ({"model": "besag", "id": "g", "graph": np.ones((5, 5)) - np.eye(5)},
     "Random component 'g': n=3 does not match graph size 5. Nodes without data count only when 'values' lists "
     "them: give 'values' with all 5 values of the graph."),
    # The user's names reach the message whatever characters they hold.
    ({"id": "\udcff"}, "Random component '\udcff': id column '\udcff' not found in data."),
    ({"id": "g", "replicate": "r\udcff"}, "Random component 'g': replicate column 'r\udcff' not found in data."),
    ({"model": "linear", "id": "\udcff"}, "Random component '\udcff': covariate column '\udcff' not found in data."),
])
def test_unusable_input_is_refused(dry, api, component, message):
    data = frame()
    data["g"] = [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
    data["allnan"] = NAN
    data["txt"] = ["1", "2", "a", "1", "2", "1"]
    data["big"] = [1.0, 2.0, 2.0 ** 54, 1.0, 2.0, 3.0]
    with pytest.raises(api.VelmorError) as info:
        dry([component], data=data)
    assert str(info.value).startswith(message)


def test_id_column_must_match_the_columns_of_the_observation_matrix(dry, api):
    data = frame(6)
    data["g"] = [1, 2, 3, 1, 2, 3]
    A = np.eye(6)[:, :4]
    with pytest.raises(api.VelmorError, match=r"id column 'g' has 6 values; expected 4 \(one per column of the "
                                              r"observation matrix A\)"):
        dry([{"id": "g"}], data=data, control={"predictor": {"A": A}})


def test_with_observation_matrix_the_index_ties_each_column_to_its_id(dry):
    # Six observations of A eta, eta of four elements whose ids are 2, 1, 2, 1.
    run = dry([{"model": "iid", "id": [2, 1, 2, 1]}], control={"predictor": {"A": np.eye(6)[:, :4]}})
    np.testing.assert_array_equal(run.file_of(1, "covariates"), [[0, 1], [1, 0], [2, 1], [3, 0]])
    np.testing.assert_array_equal(run.file_of(1, "locations").reshape(-1), [1, 2])


# -- replicate and group blocks, augmentation ----------------------------------------------

@pytest.mark.parametrize("extra, nrep, ngroup, positions", [
    ({"replicate": [1.4, 2.6, 3, 1, 2, 3]}, 3, None, [0, 7, 8, 0, 4, 8]),
    ({"replicate": [1, 2, 2, 1, 1, 2], "group": [1, 1, 2, 2, 1, 1], "ngroup": 2}, 2, 2, [0, 7, 11, 3, 1, 8]),
    ({"group": [2, 1, 1, 2, 2, 1]}, None, 2, [3, 1, 2, 3, 4, 2]),
    ({"replicate": [1] * 6, "group": [1] * 6}, None, None, [0, 1, 2, 0, 1, 2]),
])
def test_replicate_and_group_blocks(dry, extra, nrep, ngroup, positions):
    data = frame()
    data["g"] = [1, 2, 3, 1, 2, 3]
    run = dry([dict({"id": "g"}, **extra)], data=data)
    section = run.section(1)
    assert section.get("nrep") == (None if nrep is None else str(nrep))
    assert section.get("ngroup") == (None if ngroup is None else str(ngroup))
    np.testing.assert_array_equal(run.file_of(1, "covariates")[:, 1], positions)


def test_augmented_model_blocks_and_constraint_use_one_size(dry):
    # bym2 holds two blocks of its size; its constraint sits on the second.
    data = frame()
    data["g"] = [1, 2, 3, 1, 2, 3]
    run = dry([{"model": "bym2", "id": "g", "graph": chain_graph([3]), "replicate": [1, 1, 1, 2, 2, 2],
                "constr": True}], data=data)
    np.testing.assert_array_equal(run.file_of(1, "covariates")[:, 1], [0, 1, 2, 6, 7, 8])
    values = run.file_of(1, "extraconstraint").reshape(-1)
    np.testing.assert_array_equal(values, [0, 0, 0, 1, 1, 1, 0])
    assert run.section(1)["constr"] in ("0", "false", "False")


# -- weights -------------------------------------------------------------------------------

def test_weights_file(dry):
    data = frame(3)
    data["g"] = data["g2"] = [1, 2, 1]
    data["w"] = ["1.5", "x", "2"]
    run = dry([{"id": "g", "weights": "w"}, {"id": "g2", "weights": [1.0, NAN, 2.0]}], data=data)
    np.testing.assert_array_equal(run.file_of(1, "weights"), [[0, 1.5], [1, 0], [2, 2]])
    np.testing.assert_array_equal(run.file_of(3 - 1, "weights"), [[0, 1.0], [1, 0], [2, 2]])


@pytest.mark.parametrize("component, label", [
    ({"id": "g"}, "g"),
    ({"id": np.array([1.0, 2.0, 1.0])}, "random1"),
    ({"id": None}, "rand1"),
])
def test_infinite_weight_is_refused_naming_the_component(dry, component, label):
    from velmor.safety import SafetyError

    data = frame(3)
    data["g"] = [1, 2, 1]
    with pytest.raises(SafetyError, match=f"random effect '{label}' weights must be finite"):
        dry([dict(component, weights=[1.0, np.inf, 2.0])], data=data)


# -- id names --------------------------------------------------------------------------------

def id_names(run, k=1):
    """The names of the id-names file of component k, or None when it has none."""
    path = os.path.join(run.data_dir, "rand-%d-id-names.dat" % k)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return [line.strip().strip('"') for line in f]


# The values are stored in increasing order; each is named by its own label, whatever the order of
# the categories. A value that no row carries keeps its number; without any label, no file.
@pytest.mark.filterwarnings("ignore:Random component .* match no entry of its .values.:RuntimeWarning")
@pytest.mark.parametrize("column, extra, names", [
    (pd.Categorical([10, 2, 10, None], categories=[10, 2]), {}, ["2", "10"]),
    (pd.Categorical(["10", "2", "10", None], categories=["10", "7", "2"]), {}, ["2", "10"]),
    (pd.Series([3, "1", 3.0, None], dtype=object), {}, ["1", "3"]),
    (pd.Categorical(["10", "2", "10", "2"], categories=["10", "2"]), {"values": [1, 2]}, ["1.0", "2"]),
    (pd.Categorical([1, 2, 1, 2]), {"model": "z", "Z": np.ones((4, 2))}, None),
])
def test_id_names_from_the_data_table(dry, column, extra, names):
    data = frame(4)
    data["g"] = column
    data["k"] = [1, 2, 1, 2]
    run = dry([dict({"id": "g"}, **extra), {"id": "k"}], data=data)
    assert id_names(run) == names
    assert id_names(run, 2) is None


# A run's id names are those of an earlier run that the caller names as the reference, only when
# the earlier component had the same values; the newest kept run that the search finds beside
# this run never gives its names.
@pytest.mark.parametrize("ids, names", [
    ([1, 2, 1, 2], ["a", "b"]),
    ([1, 2, 3, 2], None),
    ([2, 5, 2, 5], None),
])
def test_reference_id_names_are_reused_only_for_the_same_values(dry, ids, names):
    data = frame(4)
    data["k"] = [1, 2, 1, 2]
    earlier = dry([{"id": "k", "id_names": ["a", "b"]}], data=data)
    assert id_names(earlier) == ["a", "b"]
    data["k"] = ids
    assert id_names(dry([{"id": "k"}], data=data)) is None
    assert id_names(dry([{"id": "k"}], data=data, reuse_filenames_from=earlier.dir)) == names


# -- graphs and constraints ----------------------------------------------------------------

def graph_component(model, sizes, **extra):
    n = sum(sizes)
    return dict({"model": model, "id": "node", "graph": chain_graph(sizes)}, **extra), n


@pytest.mark.parametrize("model, extra, rows, rankdef, constr_kept", [
    ("besag", {}, [range(0, 4), range(5, 10)], 3, False),
    ("bym2", {}, [range(10, 14), range(15, 20)], 2, False),
    ("bym2", {"scale.model": False}, [range(10, 14), range(15, 20)], 3, False),
    ("besag", {"rankdef": 5}, [range(0, 4), range(5, 10)], 5, False),
    ("besag", {"adjust.for.con.comp": False}, [], 3, True),
    ("besagproper", {}, [], None, True),
])
def test_graph_constraints_and_rank_deficiency(dry, model, extra, rows, rankdef, constr_kept):
    component, n = graph_component(model, [4, 1, 5], **extra)
    data = frame(n)
    data["node"] = np.arange(1, n + 1)
    run = dry([component], data=data)
    section = run.section(1)
    assert section.get("rankdef") == (None if rankdef is None else str(rankdef))
    constraints = run.file_of(1, "extraconstraint")
    if not rows:
        assert constraints is None
        return
    width = 2 * n if model == "bym2" else n
    values = constraints.reshape(-1)
    assert values.size == len(rows) * width + len(rows)
    A = values[: len(rows) * width].reshape(len(rows), width)
    for row, ones in zip(A, rows):
        expected = np.zeros(width)
        expected[list(ones)] = 1
        np.testing.assert_array_equal(row, expected)
    assert section["constr"] in ("0", "false", "False")
    assert float(section["diagonal"]) == pytest.approx(1e-4)


@pytest.mark.parametrize("component, rows", [
    ({"model": "iid", "id": "g", "extraconstr": {"A": [1.0, 1.0, 0.0]}}, [[1, 1, 0, 0]]),
    ({"model": "iid", "id": "g", "extraconstr": {"A": [[1.0, 0, 0], [0, 0, 1.0]], "e": [2, 3]}},
     [[1, 0, 0, 2], [0, 0, 1, 3]]),
    ({"model": "iidkd", "id": "g", "constr": True, "order": 3}, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]),
    ({"model": "z", "Z": np.ones((6, 2)), "constr": True}, [[0] * 6 + [1, 1] + [0]]),
])
def test_constraint_rows(dry, component, rows):
    data = frame()
    data["g"] = [1, 2, 3, 1, 2, 3]
    run = dry([component], data=data)
    values = run.file_of(1, "extraconstraint").reshape(-1)
    rows = np.asarray(rows, dtype=float)
    np.testing.assert_array_equal(values, np.concatenate([rows[:, :-1].reshape(-1), rows[:, -1]]))


def test_constrained_component_gets_a_small_diagonal_unless_given(dry):
    data = frame()
    data["g"] = data["g2"] = data["g3"] = [1, 2, 3, 1, 2, 3]
    run = dry([{"id": "g", "constr": True}, {"id": "g2", "constr": True, "diagonal": 0.5}, {"id": "g3"}], data=data)
    assert float(run.section(1)["diagonal"]) == pytest.approx(1e-4)
    assert float(run.section(2)["diagonal"]) == pytest.approx(0.5)
    assert "diagonal" not in run.section(3) or float(run.section(3)["diagonal"]) == 0.0


def test_reference_names_are_used_only_for_files_this_run_writes(dry, run_parent):
    data = frame()
    data["g"] = data["g2"] = [1, 2, 3, 1, 2, 3]
    reference = run_parent / "reference"
    reference.mkdir()
    (reference / "Model.ini").write_text(
        "!random.effect0000000001!\ntype = ffield\nextraconstraint = $kelddatadir/ref-constr.dat\n"
        "covariates = $kelddatadir/ref-cov.dat\n\n"
        "!random.effect0000000002!\ntype = ffield\nextraconstraint = $kelddatadir/ref-constr2.dat\n\n")
    run = dry([{"id": "g", "extraconstr": {"A": [1.0, 1.0, 1.0]}}, {"id": "g2"}], data=data,
              reuse_filenames_from=str(reference))
    assert {"ref-constr.dat", "ref-cov.dat"} <= set(run.files())
    assert os.path.basename(run.section(1)["extraconstraint"]) == "ref-constr.dat"
    assert "extraconstraint" not in run.section(2)
    assert "ref-constr2.dat" not in run.files()


# -- SPDE model objects ----------------------------------------------------------------------

class SpdeModel:
    def __init__(self, n_spde, **priors):
        self.n_spde = n_spde
        self.prefixes = []
        for name, value in priors.items():
            setattr(self, name, value)

    def write_spde_files(self, prefix):
        self.prefixes.append(prefix)
        with open(prefix + ".M0", "w") as f:
            f.write("m0\n")


@pytest.mark.parametrize("priors, param, initial", [
    ({}, [math.log(2), math.log(2), 2], [1.0, -1.0]),
    ({"prior_range": (10, 0.01), "prior_sigma": (2, 0.05)}, [10 * math.log(100), math.log(20) / 2, 2],
     [math.log(10) + 1, math.log(2) - 1]),
])
def test_spde_model_object(dry, priors, param, initial):
    spde = SpdeModel(7, **priors)
    component = {"model": spde, "__spde_object__": True, "id": "field"}
    data = frame()
    data["g"] = data["g2"] = [1, 2, 3, 1, 2, 3]
    run = dry([{"id": "g"}, {"id": "g2"}, component], data=data)
    prefix = os.path.join(run.data_dir, "spde-3", "spde")
    assert spde.prefixes == [prefix] and os.path.exists(prefix + ".M0")
    assert component["model"] is spde and component["__spde_object__"] is True
    assert run.section(3)["n"] == "7"
    hyper = run.result.all_hyper["random"][2]["hyper"]
    records = hyper if isinstance(hyper, list) else list(hyper.values())
    assert [h["hyperid"] for h in records] == [23001, 23002]
    np.testing.assert_allclose(records[0]["param"][:2], param[:2])
    assert records[0]["param"][2] == 2 and isinstance(records[0]["param"][2], int)
    np.testing.assert_allclose([h["initial"] for h in records], initial)


def test_spde_object_of_none_is_refused(dry, api):
    with pytest.raises(api.VelmorError, match="^Random component 2: SPDE model object is None.$"):
        dry([{"model": "iid", "n": 6}, {"model": None, "__spde_object__": True}])


# -- linear components and numbering -------------------------------------------------------

def test_linear_components_are_numbered_after_the_design_columns(dry):
    data = frame()
    data["g"] = data["g3"] = data["g4"] = [1, 2, 3, 1, 2, 3]
    data["z"] = [1.0, NAN, np.inf, 2.0, 3.0, 4.0]
    run = dry([{"id": "g"}, {"model": "linear", "id": "z", "prec.linear": 2}, {"id": "g3"}, {"id": "g4"},
               {"model": "linear", "covariate": np.arange(6.0).reshape(6, 1)}], data=data, fixed=["x"])
    names = list(run.sections)
    effects = [s for s in names if s.startswith(("fixed.effect", "random.effect"))]
    assert effects == ["fixed.effect0000000001", "fixed.effect0000000002", "random.effect0000000001",
                       "fixed.effect0000000003", "random.effect0000000003", "random.effect0000000004",
                       "fixed.effect0000000004"]
    assert {"linear-2.dat", "linear-5.dat"} <= set(run.files())
    np.testing.assert_array_equal(run.table("linear-2.dat")[:, 1], [1, 0, 0, 2, 3, 4])
    assert len(run.result.all_hyper["linear"]) == 2
    assert [h["hyperid"] for h in run.result.all_hyper["random"]] == ["g", "g3", "g4"]


@pytest.mark.parametrize("entries, control", [
    ({"mean.linear": None, "mean_linear": 2, "prec.linear": "0.5"}, {"mean": "2.0", "precision": "0.5"}),
    ({"mean.linear": 1.5, "mean_linear": 7}, {"mean": "1.5"}),
])
def test_linear_component_prior_leaves_the_control_tree_unchanged(dry, entries, control):
    fixed = {"prec": 0.25}
    run = dry([dict({"model": "linear", "covariate": "x"}, **entries)], control={"fixed": fixed})
    section = run.sections["fixed.effect0000000002"]
    for key, value in control.items():
        assert float(section[key]) == float(value)
    assert fixed == {"prec": 0.25}
