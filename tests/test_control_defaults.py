"""The control-section defaults: fresh plain dictionaries that the section writers accept."""

import pytest

import velmor.control_defaults as D
import velmor.sections as S
from velmor.sections import _native

FACTORIES = [
    "control_compute", "control_predictor", "control_family", "control_keld", "control_fixed", "control_mode",
    "control_expert", "control_hazard", "control_lp_scale", "control_pardiso", "control_stiles", "control_taucs",
    "control_numa", "control_vb",
]


def containers(value, path=()):
    """(path, object) of every dictionary and list inside `value`, itself included."""
    if isinstance(value, (dict, list)):
        yield path, value
        items = value.items() if isinstance(value, dict) else enumerate(value)
        for key, item in items:
            yield from containers(item, path + (key,))


def keys(value):
    for _, c in containers(value):
        if isinstance(c, dict):
            yield from c


def test_the_module_offers_exactly_the_factories():
    assert sorted(D.__all__) == sorted(FACTORIES)


@pytest.mark.parametrize("name", FACTORIES)
def test_every_call_gives_a_new_plain_dictionary_with_new_nested_values(name):
    first, second = getattr(D, name)(), getattr(D, name)()
    assert type(first) is dict and first == second
    assert not {id(c) for _, c in containers(first)} & {id(c) for _, c in containers(second)}


@pytest.mark.parametrize("name", FACTORIES)
def test_keys_are_stored_as_the_control_tree_stores_them(name):
    for key in keys(getattr(D, name)()):
        assert isinstance(key, str) and _native.is_valid_key(key), key
        assert "." not in key and not key.startswith("__"), key


def test_the_closing_sections_and_the_problem_flags_go_through_the_writers(tmp_path):
    ini, data = tmp_path / "Model.ini", tmp_path / "data.files"
    data.mkdir()
    compute = D.control_compute()
    S.keld_problem_section(
        file=str(ini), data_dir=str(data), result_dir=str(tmp_path / "results.files-%10.10d"),
        **{k: compute[k] for k in ("hyperpar", "return_marginals", "return_marginals_predictor", "dic", "cpo", "po",
                                   "mlik", "q", "graph", "config", "smtp", "openmp_strategy")},
        gcpo=compute.get("control_gcpo", {"enable": False}))
    kw = dict(file=str(ini), data_dir=str(data))
    S.keld_keld_section(keld_spec=D.control_keld(), **kw)
    S.keld_mode_section(args=D.control_mode(), **kw)
    S.keld_expert_section(args=D.control_expert(), **kw)
    S.keld_lp_scale_section(contr=D.control_lp_scale(), write_hyper=True, **kw)
    S.keld_pardiso_section(contr=D.control_pardiso(), **kw)
    S.keld_numa_section(contr=D.control_numa(), **kw)
    S.keld_stiles_section(contr=D.control_stiles(), **kw)
    S.keld_taucs_section(contr=D.control_taucs(), **kw)
    text = ini.read_text()
    for line in ("gcpo.enable = false", "mode = compact", "control_vb.enable = false", "restart = true",
                 "block_size = 40"):
        assert line in text.splitlines()
    assert "None" not in text and "theta" not in text
