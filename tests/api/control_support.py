"""What the control-normalisation tests share: a registry that records its questions, and a
check that a call left its inputs as they were."""

import copy

import pytest


_RECORDS = {"theta1": {"hyperid": 1, "initial": 0.0}}


class RecordingRegistry:
    """A model registry that knows `known` models, answers set_hyper with `records` (a mapping,
    or whatever is given) and records every question. `fail` names the operation that raises."""

    def __init__(self, known=("gaussian",), records=_RECORDS, fail=None, answer=None):
        self.known = set(known)
        self.records = {k: dict(v) for k, v in records.items()} if records is _RECORDS else records
        self.fail = fail
        self.answer = answer
        self.asked = []
        self.set_calls = []

    def get_model_properties(self, name, section, stop_on_error=False):
        self.asked.append((name, section, stop_on_error))
        if self.fail == "properties":
            raise KeyError("registry unavailable")
        if self.answer is not None:
            return self.answer
        return {"doc": name} if name in self.known else None

    def set_hyper(self, **kwargs):
        self.set_calls.append(kwargs)
        if self.fail == "set_hyper":
            raise ValueError("cannot apply")
        return self.records


@pytest.fixture
def registry(api, monkeypatch):
    """Installs a RecordingRegistry as the module's registry; returns a function that makes
    and installs another one."""

    def install(**kwargs):
        fake = RecordingRegistry(**kwargs)
        monkeypatch.setattr(api, "_MODELS_DB", fake)
        return fake

    return install


def call_keeping_inputs(fn, *args, **kwargs):
    """Calls fn and checks that no argument changed; returns the result."""
    before = copy.deepcopy((args, kwargs))
    result = fn(*args, **kwargs)
    assert (args, kwargs) == before
    return result
