import sys
import types

import pytest

import velmor.sections as S

# A registry of three models: the default constraint and the full records.
LATENT = {
    "iid": {"constr": False, "augmented": False, "hyper": {"theta": {"hyperid": 1001, "initial": 4.0, "fixed": False,
                                                                     "prior": "loggamma", "param": [1.0, 5e-05]}}},
    "rw1": {"constr": True, "augmented": False, "hyper": {"theta": {"hyperid": 4001, "initial": 4.0, "fixed": False,
                                                                     "prior": "loggamma", "param": [1.0, 5e-05]}}},
    "generic": {"constr": False, "augmented": False, "hyper": {}},
}


class FakeModels:
    instances = 0

    def __init__(self):
        FakeModels.instances += 1
        self.asked = []

    def get_model_properties(self, name, section, stop_on_error=False):
        self.asked.append((name, section))
        props = LATENT.get(name) if section == "latent" else None
        if props is None and stop_on_error:
            raise ValueError(f"unknown model {name}")
        return props

    def set_hyper(self, *, model, section, hyper, initial, fixed, prior, param):
        records = {k: dict(v) for k, v in LATENT[model]["hyper"].items()}
        for key, override in (hyper or {}).items():
            records.get(key, {}).update(override)
        if initial is not None:
            next(iter(records.values()))["initial"] = initial
        return records


@pytest.fixture
def fake_registry(monkeypatch):
    """A stand-in registry module in place of velmor.models, with tables of the test's own."""
    module = types.ModuleType("velmor.models")
    module.KELDModels = FakeModels
    monkeypatch.setitem(sys.modules, "velmor.models", module)
    monkeypatch.setattr(S, "_REGISTRY", None)
    return module
