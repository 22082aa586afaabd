"""Vector helpers of the safety checks: per-observation values as floats, and the number of
observations of a fit."""

import numpy as np

from velmor.safety.errors import SafetyError
from velmor.safety.family import _normalize_family_spec
from velmor.safety.response import _as_values, _is_surv, _response_entries


def _as_float_array(name, value):
    try:
        array = np.asarray(_as_values(value), dtype=np.float64)
    except (TypeError, ValueError, OverflowError) as exc:
        raise SafetyError(f"velmor safety check: could not interpret '{name}' as numeric values.") from exc
    return array.reshape(-1)


def _as_float_list(name, value):
    """The values of keyword `name` as a flat float64 array, in observation order (nested input
    row by row; one number gives one value; missing values of a data column become NaN).

    A value that does not read as numbers raises SafetyError naming the keyword.
    """
    return _as_float_array(name, value)


def _normalize_positive_sequence(name, value):
    """The values of keyword `name` (normally a scale vector) as a flat float64 array, read as
    `_as_float_list` reads them."""
    return _as_float_array(name, value)


def _infer_observation_count(kwargs):
    """The number of observations of a single-likelihood fit: the length of its response (the
    rows of a response column, the times of a survival record). None when the fit has several
    likelihoods, whose per-likelihood vectors may be given in several forms, or when the
    response cannot be found or measured."""
    families = _normalize_family_spec(kwargs.get("family"))
    if len(families) != 1:
        return None
    _, entries, _ = _response_entries(kwargs, 1)
    if not entries:
        return None
    value = entries[0]
    if _is_surv(value):
        value = value.get("time")
    if value is None:
        return None
    try:
        shape = np.shape(value)
    except Exception:
        return None
    return int(shape[0]) if shape else 1
