"""Where the safety checks find a fit's response.

The response sits in the model description, `model` or its alias `formula`, under
"response": a column name of the data table, values, a survival response record, or, with
several likelihoods, a list or tuple holding one such entry per likelihood. The helpers here
read it the way the model driver does and never change it.
"""

import numpy as np

from velmor.safety.family import _normalize_family_spec

_TRIALS_FAMILIES = frozenset({"binomial", "xbinomial", "betabinomial", "nbinomial2"})


def _model_spec(kwargs):
    """The keyword that holds the model description ("model" or "formula") and its value."""
    for key in ("model", "formula"):
        spec = kwargs.get(key)
        if spec is not None:
            return key, spec
    return "model", None


def _is_surv(value):
    """True for a survival response record."""
    return isinstance(value, dict) and value.get("_class") == "keld.surv"


def _column(data, name):
    """The column `name` of a data table (data frame or dictionary of columns), or None."""
    if data is None:
        return None
    if hasattr(data, "columns"):
        return data[name] if name in data.columns else None
    if isinstance(data, dict):
        return data.get(name)
    return None


def _as_values(value):
    """A data-table column as floats where it holds numbers (missing values become NaN), and so
    a masked array (its masked entries NaN) and a list or array of objects whose missing entries
    are None or pandas' NA; anything else unchanged."""
    if np.ma.isMaskedArray(value):
        try:
            return np.ma.filled(value.astype(np.float64), np.nan)
        except (TypeError, ValueError):
            return value
    if hasattr(value, "to_numpy"):
        try:
            return value.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            return value
    if isinstance(value, (list, tuple)) or (isinstance(value, np.ndarray) and value.dtype == object):
        try:
            import pandas as pd

            objects = np.asarray(value, dtype=object)
            missing = pd.isna(objects)
            if np.any(missing):
                objects = objects.copy()
                objects[missing] = np.nan
                return objects.astype(np.float64)
        except (ImportError, TypeError, ValueError):
            pass
    return value


def _resolve(entry, data):
    if isinstance(entry, str):
        entry = _column(data, entry)
    return None if entry is None else _as_values(entry)


def _response_entries(kwargs, n_family):
    """(key, entries, per_family) for a fit with `n_family` likelihoods.

    `entries` holds the response of each likelihood, resolved: values, a survival record, or
    None where a named column is missing; it is None when there is no response. A list or tuple
    with one entry per likelihood is spread over them (`per_family` true); any other response
    serves every likelihood.
    """
    key, spec = _model_spec(kwargs)
    response = spec.get("response") if isinstance(spec, dict) else None
    if response is None:
        return key, None, False
    data = kwargs.get("data")
    if isinstance(response, (list, tuple)) and n_family > 0 and len(response) == n_family:
        return key, [_resolve(e, data) for e in response], True
    shared = _resolve(response, data)
    return key, [shared] * max(n_family, 1), False


def _extract_response_array(kwargs):
    """The response values that the binomial-type likelihoods of the fit see, or None.

    With one response per likelihood, the entries of the likelihoods that take trial numbers
    are joined; a survival record or a missing column gives no values.
    """
    families = _normalize_family_spec(kwargs.get("family"))
    _, entries, per_family = _response_entries(kwargs, len(families))
    if entries is None:
        return None
    if not per_family:
        value = entries[0]
        return None if _is_surv(value) else value
    picked = [
        value
        for name, value in zip(families, entries)
        if name in _TRIALS_FAMILIES and value is not None and not _is_surv(value)
    ]
    if not picked:
        return None
    if len(picked) == 1:
        return picked[0]
    return [item for value in picked for item in np.asarray(value, dtype=object).reshape(-1)]
