"""Loading velmor._api for its tests.

The load imports sibling modules that are built separately (control defaults, qinv,
scale_model, marginal utilities). Where one of them cannot be imported yet, the fixtures put a
small stand-in into sys.modules for the duration of the test session only.
"""

import importlib
import sys
import types

import pytest

CONTROL_SECTIONS = (
    "compute", "predictor", "family", "keld", "fixed", "mode", "expert", "hazard", "lp_scale",
    "pardiso", "stiles", "taucs", "numa", "vb",
)
MARGINAL_UTILITIES = (
    "keld_dmarginal", "keld_emarginal", "keld_hpdmarginal", "keld_mmarginal", "keld_marginal_fix",
    "keld_marginal_transform", "keld_pmarginal", "keld_qmarginal", "keld_rmarginal",
    "keld_smarginal", "keld_sfmarginal", "keld_spline", "keld_tmarginal", "keld_zmarginal",
)


def _not_built(name):
    def stand_in(*args, **kwargs):
        raise NotImplementedError(f"{name} is a test stand-in")

    stand_in.__name__ = name
    return stand_in


def _stand_ins():
    factories = {f"control_{s}": (lambda: {}) for s in CONTROL_SECTIONS}
    return {
        "velmor.control_defaults": factories,
        "velmor.qinv": {"qinv": _not_built("qinv")},
        "velmor.scale_model": {"scale_model": _not_built("scale_model")},
        "velmor.pure.marginal_utils": {n: _not_built(n) for n in MARGINAL_UTILITIES},
    }


@pytest.fixture(scope="session")
def siblings():
    """Puts stand-ins for the sibling modules that cannot be imported yet into sys.modules."""
    added = []
    for name, functions in _stand_ins().items():
        try:
            importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            module.__dict__.update(functions)
            sys.modules[name] = module
            added.append(name)
    yield added
    for name in added:
        sys.modules.pop(name, None)


@pytest.fixture(scope="session")
def api(siblings):
    return importlib.import_module("velmor._api")


@pytest.fixture
def fresh_load(siblings):
    """Imports velmor._api anew (its whole load runs again); restores the loaded one after."""
    loaded = sys.modules.get("velmor._api")

    def load():
        sys.modules.pop("velmor._api", None)
        return importlib.import_module("velmor._api")

    yield load
    package = sys.modules["velmor"]
    if loaded is not None:
        sys.modules["velmor._api"] = loaded
        package._api = loaded
    else:
        sys.modules.pop("velmor._api", None)
