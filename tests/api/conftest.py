"""Loading velmor._api for its tests."""

import importlib
import sys

import pytest


@pytest.fixture(scope="session")
def api():
    return importlib.import_module("velmor._api")


@pytest.fixture
def fresh_load():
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
