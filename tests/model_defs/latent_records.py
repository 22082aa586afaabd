"""Checks shared by the latent model table tests: exact kinds of stored values and the
behaviour of each transform formula at a few probe points."""
import math

import numpy as np
import pytest

DEFINITION_KEYS = ["doc", "hyper", "constr", "nrow_ncol", "augmented", "aug_factor", "aug_constr", "n_div_by",
                   "n_required", "set_default_values", "pdf"]
COMMON_ORDER = ["hyperid", "name", "short_name", "initial", "fixed", "prior", "param", "to_theta", "from_theta"]
PRIOR_FIRST_ORDER = ["hyperid", "name", "short_name", "prior", "param", "initial", "fixed", "to_theta", "from_theta"]
TEXT_ORDER = ["hyperid", "name", "short_name", "initial", "fixed", "prior", "param", "to.theta", "from.theta"]


def typed(value):
    """`value` with the kind of every scalar spelled out, so that 4, 4.0 and True differ."""
    if isinstance(value, list):
        return ["list", [typed(v) for v in value]]
    if value is None or isinstance(value, (bool, str)):
        return [type(value).__name__, value]
    if isinstance(value, int):
        return ["int", value]
    if isinstance(value, float):
        return ["float", float(value)]
    raise TypeError(f"unexpected stored value {value!r}")


def check_transform(record, scale):
    """The record's transforms compute the formula named by `scale`."""
    to_theta, from_theta = record["to_theta"], record["from_theta"]
    if scale == "x":
        for probe in (object(), 2, np.arange(3.0)):
            assert to_theta(probe) is probe and from_theta(probe) is probe
    elif scale == "log":
        assert to_theta(2.5) == math.log(2.5) and from_theta(0.5) == math.exp(0.5)
        assert isinstance(to_theta(1), float)
    elif scale == "corr":
        assert to_theta(0.5) == pytest.approx(math.log(3.0), abs=1e-15)
        assert from_theta(0.3) == pytest.approx(math.tanh(0.15), abs=1e-15)
    elif scale == "logit":
        assert to_theta(0.25) == pytest.approx(-math.log(3.0), abs=1e-15)
        assert from_theta(-20) == pytest.approx(2.0611536181902033e-09, rel=1e-12)
    else:
        raise ValueError(scale)


def check_records(definition, rows, order=COMMON_ORDER):
    """`definition["hyper"]` holds exactly `rows`, each
    (key, hyperid, name, short_name, initial, fixed, prior, param, scale), with exact kinds and
    keys in `order`; the transforms compute the formula of their scale."""
    hyper = definition["hyper"]
    assert list(hyper) == [row[0] for row in rows]
    for key, hyperid, name, short_name, initial, fixed, prior, param, scale in rows:
        record = hyper[key]
        assert list(record) == order, key
        stored = [record[k] for k in ("hyperid", "name", "short_name", "initial", "fixed", "prior", "param")]
        assert typed(stored) == typed([hyperid, name, short_name, initial, fixed, prior, param]), key
        if "to_theta" in record:
            check_transform(record, scale)


def check_layout(definition, doc, constr, nrow_ncol, augmented, aug_factor, aug_constr, n_div_by, n_required,
                 set_default_values, pdf):
    assert list(definition) == DEFINITION_KEYS
    assert definition["doc"] == doc
    stored = [definition[k] for k in DEFINITION_KEYS[2:]]
    expected = [constr, nrow_ncol, augmented, aug_factor, aug_constr, n_div_by, n_required, set_default_values, pdf]
    assert typed(stored) == typed(expected)
