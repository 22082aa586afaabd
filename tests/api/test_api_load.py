import dataclasses
import re
import sys
import types

import pytest


def test_module_tables_after_load(fresh_load):
    api = fresh_load()
    assert api.__all__ == ["velmor"]
    assert api._ANNOUNCED is False
    assert re.fullmatch(r"[0-9a-f]{64}", api._SAFETY_GATE_TOKEN)
    assert api._HAVE_SCIPY is True and api.sp is sys.modules["scipy.sparse"]
    assert type(api.velmor) is api._VelmorInterface
    assert api._VelmorInterface.__doc__ == "Restricted public-facing API surface for Velmor."
    assert isinstance(api._MODELS_DB, api._KELDModels)
    assert api.problem_section is sys.modules["velmor.sections"].keld_problem_section
    assert api._dmarginal is sys.modules["velmor.pure.marginal_utils"].keld_dmarginal
    assert api._rw2 is sys.modules["velmor.utils"].keld_rw2


def test_each_load_draws_its_own_gate_token(fresh_load):
    first = fresh_load()._SAFETY_GATE_TOKEN
    assert fresh_load()._SAFETY_GATE_TOKEN != first


def test_exception_classes(api):
    assert api.VelmorError.__bases__ == (RuntimeError,)
    assert api.VelmorCrashError.__bases__ == (api.VelmorError,)
    assert api.VelmorCollectError.__bases__ == (api.VelmorError,)
    assert api.VelmorCrashError.__doc__ == "Raised when the KELD binary crashes or returns non-zero."
    assert api.VelmorCollectError.__doc__ == "Raised when collecting KELD results fails."
    assert api.VelmorError.__module__ == "velmor._api"


def test_broken_section_writers_give_their_own_import_error(fresh_load, monkeypatch):
    import velmor.sections as real

    broken = types.ModuleType("velmor.sections")
    broken.__dict__.update({k: v for k, v in vars(real).items() if k != "keld_numa_section"})
    monkeypatch.setitem(sys.modules, "velmor.sections", broken)
    with pytest.raises(ImportError) as info:
        fresh_load()
    assert str(info.value).startswith("Could not import your previously converted section-writer functions. ")
    assert "velmor.sections" in str(info.value)
    assert isinstance(info.value.__cause__, ImportError)
    assert "keld_numa_section" in str(info.value.__cause__)


LOAD_ORDER = ["velmor.control_defaults", "velmor.options", "velmor.qinv", "velmor.utils", "velmor.scale_model",
              "velmor.pure.marginal_utils", "velmor.trellan_io", "velmor.models", "velmor.surv", "velmor.read_graph",
              "velmor.safety"]


@pytest.mark.parametrize("first, second", list(zip(LOAD_ORDER, LOAD_ORDER[1:])))
def test_required_siblings_load_in_order_and_stop_with_the_plain_error(fresh_load, monkeypatch, first, second):
    monkeypatch.setitem(sys.modules, first, None)
    monkeypatch.setitem(sys.modules, second, None)
    with pytest.raises(ImportError) as info:
        fresh_load()
    assert first in str(info.value) and second not in str(info.value)
    assert info.value.__cause__ is None


def test_section_writers_load_first(fresh_load, monkeypatch):
    monkeypatch.setitem(sys.modules, "velmor.sections", None)
    monkeypatch.setitem(sys.modules, "velmor.control_defaults", None)
    with pytest.raises(ImportError, match="^Could not import your previously converted section-writer functions"):
        fresh_load()


def test_missing_name_in_a_required_sibling(fresh_load, monkeypatch):
    monkeypatch.setitem(sys.modules, "velmor.read_graph", types.ModuleType("velmor.read_graph"))
    with pytest.raises(ImportError, match="cannot import name 'keld_read_graph' from 'velmor.read_graph'"):
        fresh_load()


@pytest.mark.parametrize(
    "module, name, flag",
    [("pandas", "pd", None), ("scipy.sparse", "sp", "_HAVE_SCIPY"), ("velmor.create_data_file", "_create_data_file", None)],
)
def test_optional_imports_bind_none(fresh_load, monkeypatch, module, name, flag):
    monkeypatch.setitem(sys.modules, module, None)
    api = fresh_load()
    assert getattr(api, name) is None
    if flag:
        assert getattr(api, flag) is False


def test_result_record_is_a_data_class(api):
    fields = [f.name for f in dataclasses.fields(api.VelmorResult)]
    assert fields[:9] == ["cpu_used", "call", "model_matrix", "args", "keld_dir", "all_hyper", "logfile", "results",
                          "collector_error"]
    assert fields[-3:] == ["mode", "formula", "nhyper"] and len(fields) == 32
    r = api.VelmorResult({}, "c", None, {}, "/r", {})
    assert all(getattr(r, f) is None for f in fields[6:])
    assert r == api.VelmorResult({}, "c", None, {}, "/r", {})
    assert api.VelmorResult.__hash__ is None
    with pytest.raises(TypeError):
        api.VelmorResult({}, "c", None, {}, "/r")


def test_entry_object_is_reexported_by_the_package(api):
    from velmor import velmor

    assert velmor is api.velmor
