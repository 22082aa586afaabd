"""Shared pieces of the driver tests: a fake engine, the run parent, and plain stand-ins for
the data and design functions on the module while they are missing from it."""

import os
import stat
import textwrap

import numpy as np
import pandas as pd
import pytest

FAKE_ENGINE = textwrap.dedent(
    """\
    #!/bin/sh
    # Records its command line, prints a line per argument and exits with $FAKE_KELD_STATUS.
    printf '%s\\n' "$0" "$@" > "$FAKE_KELD_RECORD"
    i=0
    while [ "$i" -lt "${FAKE_KELD_LINES:-3}" ]; do i=$((i+1)); echo "line $i"; done
    exit "${FAKE_KELD_STATUS:-0}"
    """
)


def make_fake_engine(directory):
    path = os.path.join(directory, "fake-keld")
    with open(path, "w") as f:
        f.write(FAKE_ENGINE)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def _normalize_data_and_model(model, data):
    if isinstance(data, pd.DataFrame):
        return data, model
    if data is None:
        model = dict(model)
        y = np.asarray(model["response"]).reshape(-1)
        model["response"] = "y"
        return pd.DataFrame({"y": y}), model
    return pd.DataFrame(data), model


def _process_control_sections(control, model, df):
    return dict(control or {}), model


def _prepare_coxph_flow(model, fams, df, control):
    return model, fams, None, df


def _determine_predictor_dimensions(model, df):
    import scipy.sparse as sp

    A = (model.get("predictor") or {}).get("A")
    if A is None:
        return None, 0, len(df)
    A = sp.coo_matrix(A)
    return A, A.shape[0], A.shape[1]


def _apply_intercept_rule(terms, intercept, n):
    dropped = [t for t in terms if isinstance(t, str) and t.strip() in ("-1", "0")]
    terms = [t for t in terms if not any(t is d for d in dropped)]
    if intercept is False or dropped:
        return [t for t in terms if not (isinstance(t, str) and t.strip() == "1")]
    if not any(isinstance(t, str) and t.strip() == "1" for t in terms):
        terms = ["1"] + terms
    return terms


def _expand_fixed_matrix(df, terms, n, expand_factor_strategy="model.matrix", has_intercept=True):
    columns, names = [], []
    for t in terms:
        if isinstance(t, str) and t.strip() == "1":
            columns.append(np.ones(n))
            names.append("(Intercept)")
        else:
            columns.append(np.asarray(df[t], dtype=float))
            names.append(t)
    return np.column_stack(columns) if columns else np.zeros((n, 0)), names


def _expand_gcpo_from_df(gcpo, df, ndata):
    return dict(gcpo)


def _write_offset_file(offset_formula, offset_obs, A, n, m, data_dir, preferred_name=None):
    from velmor.sections import keld_write_trellan_file

    name = preferred_name or "offset-123456789.dat"
    path = os.path.join(data_dir, name)
    if A is None:
        rows = np.column_stack([np.arange(n), offset_formula])
    else:
        obs = np.zeros(m) if offset_obs is None else offset_obs
        top = np.asarray(A @ offset_formula).reshape(-1) + obs
        rows = np.vstack([np.column_stack([np.arange(m), top]), np.column_stack([m + np.arange(n), offset_formula])])
    keld_write_trellan_file(rows.astype(float), path)
    return path.replace(os.path.abspath(data_dir), "$kelddatadir")


def _expand_predictor_cross(cross, n, m, df):
    return None


STAND_INS = {f.__name__: f for f in (
    _normalize_data_and_model, _process_control_sections, _prepare_coxph_flow, _determine_predictor_dimensions,
    _apply_intercept_rule, _expand_fixed_matrix, _expand_gcpo_from_df, _write_offset_file, _expand_predictor_cross)}


@pytest.fixture
def data_functions(api, monkeypatch):
    """The module's data functions, with a plain stand-in for each one it does not have yet."""
    for name, function in STAND_INS.items():
        if not hasattr(api, name):
            monkeypatch.setattr(api, name, function, raising=False)


@pytest.fixture
def run_parent(tmp_path):
    parent = tmp_path / "runs"
    parent.mkdir()
    return parent


def leftovers(parent):
    return sorted(p.name for p in parent.iterdir())
