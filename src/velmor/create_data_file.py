"""The likelihood data files of one likelihood (docs/engine-input.md, section 2.2).

`create_data_file` writes the response of one likelihood, with its exposure, trials, scale,
strata, weights and linear-predictor scaling, into the run's data directory and returns the four
names that its data section needs, each as a Model.ini path ("$kelddatadir/<name>") or None.
"""

import os

from velmor.sections import DATA_PLACEHOLDER, _native

__all__ = ["create_data_file"]

_SUFFIXES = {"file.data": "data", "file.attr": "attr", "file.weights": "weights", "file.lp.scale": "lpscale"}


def create_data_file(
    *,
    y_orig,
    E=None,
    Ntrials=None,
    scale=None,
    weights=None,
    strata=None,
    lp_scale=None,
    family,
    data_dir,
    debug=False,
    reuse_names=None,
):
    """Write the files of one likelihood and return {"file.data", "file.attr", "file.weights", "file.lp.scale"}.

    `y_orig` is the response: a vector (NaN where an observation is not fitted), or a survival
    record for a survival family (a family whose name ends in "surv"). `E`, `Ntrials`, `scale`,
    `weights`, `strata` and `lp_scale` are None, one number for every observation, or one value
    per observation. `reuse_names` may offer names (bare file names, as read from a reference
    Model.ini) under the same four keys; a name is taken only when it is a plain file name that
    no file of the data directory holds yet, so two likelihoods never share a file.
    """
    import numpy as np

    if not isinstance(family, str):
        raise TypeError(f"family must be text, got {type(family).__name__}")
    survival = family.strip().lower().endswith("surv")
    columns, observed = _response_columns(np, y_orig, family, survival)
    nobs = len(columns[0])

    def per_obs(name, value, default):
        return _per_observation(np, name, value, default, nobs, observed)

    E_v = per_obs("E", E, 1.0)
    trials_v = per_obs("Ntrials", Ntrials, 1.0)
    scale_v = per_obs("scale", scale, 1.0)
    strata_v = per_obs("strata", strata, 1.0)
    _require_whole(np, "strata", strata_v, observed, minimum=1)

    # Each file is a matrix of (index, values...) rows, one per observation with a response,
    # written column by column from the vectors themselves; a default is one number.
    every = bool(observed.all())
    index = np.arange(nobs, dtype=float) if every else np.flatnonzero(observed).astype(float)

    def rows(v):
        return v if isinstance(v, float) or every else v[observed]

    tables = {
        "file.data": [index] + [rows(c) for c in columns],
        "file.attr": [index, rows(E_v), rows(trials_v), rows(scale_v), rows(strata_v)],
    }
    if weights is not None:
        w = per_obs("weights", weights, 1.0)
        tables["file.weights"] = [index, rows(w)]
    if lp_scale is not None:
        k = _per_observation(np, "lp_scale", lp_scale, np.nan, nobs, observed, finite=False)
        k = np.where(np.isnan(k), 0.0, k)
        _require_whole(np, "lp_scale", k, observed, minimum=0)
        tables["file.lp.scale"] = [index, rows(k)]

    names = _choose_names(data_dir, list(tables), reuse_names)
    result = dict.fromkeys(_SUFFIXES)
    for key, table in tables.items():
        path = os.path.join(data_dir, names[key])
        _native.write_trellan_columns(path, index.size, table)
        result[key] = f"{DATA_PLACEHOLDER}/{names[key]}"
        if debug:
            print(f"create_data_file: {family}: wrote {path} ({index.size} rows)")
    return result


def _response_columns(np, y, family, survival):
    """The response columns (before the index) and the mask of observations that have a response."""
    if isinstance(y, dict) and y.get("_class") == "keld.surv":
        if not survival:
            raise ValueError(f"a survival response needs a survival likelihood; family '{family}' is not one")
        cols = [_float_vector(np, y.get(k), f"the survival response's '{k}'") for k in ("event", "truncation", "lower", "upper", "time")]
        nobs = len(cols[0])
        if any(len(c) != nobs for c in cols):
            raise ValueError("the vectors of the survival response differ in length")
        cure = y.get("cure")
        if cure is not None:
            cure = np.asarray(cure, dtype=float)
            cure = cure.reshape(nobs, -1) if cure.ndim != 2 else cure
            if cure.shape[0] != nobs:
                raise ValueError(f"the cure covariates have {cure.shape[0]} rows; the response has {nobs}")
            cols += [cure[:, j] for j in range(cure.shape[1])]
        observed = np.all([np.isfinite(c) for c in cols[:5]], axis=0) if nobs else np.zeros(0, dtype=bool)
        if np.any(~np.isin(cols[0][observed], (0, 1, 2, 3, 4))):
            raise ValueError("survival event codes must be 0, 1, 2, 3 or 4")
        if cure is not None and not np.all(np.isfinite(cure[observed])):
            raise ValueError("the cure covariates must be finite for every observation with a response")
        return cols, observed
    if isinstance(y, dict):
        raise TypeError(f"the response of likelihood '{family}' must be a vector or a survival record, got a dictionary")
    values = _float_vector(np, y, f"the response of likelihood '{family}'")
    if np.isinf(values).any():
        raise ValueError(f"the response of likelihood '{family}' holds infinite values")
    observed = ~np.isnan(values)
    if survival:  # a plain vector of a survival likelihood: failures at those times
        zeros = np.zeros_like(values)
        return [np.ones_like(values), zeros, zeros, zeros, values], observed
    return [values], observed


def _float_vector(np, value, what):
    if value is None:
        raise ValueError(f"{what} is missing")
    if isinstance(value, str):
        raise TypeError(f"{what} must be numbers, got the text {value!r}")
    try:
        return np.asarray(value, dtype=float).reshape(-1)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what} must be numeric: {exc}") from None


def _per_observation(np, name, value, default, nobs, observed, finite=True):
    """One value per observation, or `default` itself (a number) when `value` is None."""
    if value is None:
        return float(default)
    if isinstance(value, str):
        raise TypeError(f"{name} must be numbers (one per observation), got the text {value!r}")
    v = _float_vector(np, value, name)
    if v.size == 1:
        v = np.full(nobs, v[0])
    elif v.size != nobs:
        raise ValueError(f"{name} has {v.size} values; the likelihood has {nobs} observations")
    if finite:
        bad = np.flatnonzero(observed & ~np.isfinite(v))
        if bad.size:
            raise ValueError(f"{name} must be finite for every observation with a response; row {bad[0]} holds {v[bad[0]]}")
    return v


def _require_whole(np, name, v, observed, minimum):
    bad = np.flatnonzero(observed & ((v != np.round(v)) | (v < minimum)))
    if bad.size:
        raise ValueError(f"{name} must hold whole numbers of at least {minimum}; row {bad[0]} holds {v[bad[0]]}")


def _usable(name, data_dir, taken):
    """Whether a reference run's name can be used here: a plain, free file name."""
    if not isinstance(name, str) or not name or name in (".", "..") or "/" in name or os.sep in name:
        return False
    try:
        _native.encode_path(f"{DATA_PLACEHOLDER}/{name}")
    except ValueError:
        return False
    return name not in taken and not os.path.lexists(os.path.join(data_dir, name))


def _choose_names(data_dir, keys, reuse_names):
    names = {}
    offered = reuse_names if isinstance(reuse_names, dict) else {}
    for key in keys:
        ref = offered.get(key)
        if _usable(ref, data_dir, set(names.values())):
            names[key] = ref
    k = 1
    while True:
        candidate = {key: f"lik-{k}-{suffix}.dat" for key, suffix in _SUFFIXES.items()}
        if all(_usable(name, data_dir, set(names.values())) for name in candidate.values()):
            break
        k += 1
    for key in keys:
        names.setdefault(key, candidate[key])
    return names
