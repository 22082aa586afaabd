"""The model registry: the latent models and likelihoods that a fit can name.

`KELDModels` answers for two sections:

- "latent": the latent (random-effect) models. The registry defines iid, linear, z, generic,
  rw1, rw2, besag, besagproper, besagproper2, besag2, bym, bym2 and seasonal itself and reads
  the others from the `MODELS` tables of `velmor.model_defs.latent` (multidim,
  autoregressive, spde, copy).
- "likelihood": the likelihood families (gaussian, poisson, binomial, ...).

Names are matched exactly; callers lower-case them first.

Properties record
-----------------
`get_model_properties(name, section)` returns, for a known model, a new dictionary that the
caller may change freely (its `hyper` mapping, records and lists are copies too):

latent model, the keys of a latent model definition in this order:
    doc (str)                  one-line description
    hyper (dict)               theta key -> HyperSpec record, in theta order
    constr (bool)              the model is sum-to-zero constrained by default
    nrow_ncol (bool)           the model is sized by rows and columns
    augmented (bool)           the latent vector holds `aug_factor` blocks of the model's size
    aug_factor (int)           the number of blocks (1 for a model that is not augmented)
    aug_constr (list or None)  block numbers, counted from 1, whose first one carries the
                               constraint of an augmented model; None means block 1
    n_div_by (int or None)     the size must be divisible by this number (-1: by the order)
    n_required (bool)          a component must state its size
    set_default_values (bool)  the table's flag, passed on (the registry does not act on it)
    pdf (str)                  name of the model's documentation page

likelihood:
    doc (str), hyper (dict), survival (bool: takes a survival response), pdf (str)

HyperSpec record: hyperid, name, short_name, initial (internal scale), fixed, prior, param and
the transforms `to_theta` / `from_theta` (callables of one argument). The records of copy and
clinear carry the texts "to.theta" / "from.theta" instead; they are data and never evaluated
here. An `initial` may be a numpy float (dmatern's log nu); iidkd's records hold the table's
placeholder 1048576.0, passed on unchanged.

Overrides
---------
`set_hyper(model=, section=, hyper=, initial=, fixed=, prior=, param=)` returns a new mapping
theta key -> HyperSpec record with the settings applied, without changing the registry:

1. `initial`, `fixed`, `prior`: one value sets the first record; a sequence sets the records
   in theta order (None entries leave a record as it is).
2. `param`: a flat sequence of numbers spread over the records in theta order, each record
   taking as many values as its prior takes; with a single record it takes them all.
3. `hyper`: a mapping key -> {"initial", "fixed", "prior", "param"} applied last. A key is a
   theta key, a record's `name` or its `short_name`; for a model with one record, "theta" and
   "theta1" both reach it. A key that names no record is reported with a warning and ignored.

A value of None never changes a record.
"""
import copy as _copy
import warnings

from velmor.models import _builtin

__all__ = ["KELDModels"]

SECTIONS = ("latent", "likelihood")

_TABLE_MODULES = (
    "velmor.model_defs.latent.multidim",
    "velmor.model_defs.latent.autoregressive",
    "velmor.model_defs.latent.spde",
    "velmor.model_defs.latent.copy",
)

_OVERRIDE_FIELDS = ("initial", "fixed", "prior", "param")

_catalogue = None


def _load_catalogue():
    """Every section's definitions, built once per process; never handed out directly."""
    global _catalogue
    if _catalogue is None:
        import importlib

        latent = _builtin.latent_models()
        for module_name in _TABLE_MODULES:
            table = importlib.import_module(module_name).MODELS
            for name, definition in table.items():
                if name in latent:
                    raise RuntimeError(f"latent model '{name}' of {module_name} is already defined")
                latent[name] = definition
        _catalogue = {"latent": latent, "likelihood": _builtin.likelihoods()}
    return _catalogue


def _copy_record(record):
    out = dict(record)
    if isinstance(out.get("param"), list):
        out["param"] = list(out["param"])
    return out


def _copy_definition(definition):
    out = {}
    for key, value in definition.items():
        if key == "hyper":
            out[key] = {theta: _copy_record(record) for theta, record in value.items()}
        else:
            # Lists and other containers (aug_constr) are copied; texts, numbers and functions
            # are shared.
            out[key] = _copy.deepcopy(value) if isinstance(value, (list, dict)) else value
    return out


def _plain(value):
    """A numpy array or scalar as the interpreter's list or number; other values unchanged."""
    tolist = getattr(value, "tolist", None)
    return tolist() if callable(tolist) else value


def _single(value):
    """One setting: a one-element sequence stands for its element."""
    value = _plain(value)
    if isinstance(value, (list, tuple)) and len(value) == 1:
        return value[0]
    return value


def _per_record(value):
    """A top-level setting as a list of per-record values, in theta order."""
    value = _plain(value)
    if isinstance(value, (list, tuple)):
        return list(value)
    return [value]


def _as_param(value):
    value = _plain(value)
    if isinstance(value, (list, tuple)):
        return list(value)
    return [value]


def _set_field(record, field, value):
    if value is None:
        return
    if field == "param":
        record["param"] = _as_param(value)
    elif field == "fixed":
        record["fixed"] = bool(_single(value))
    else:
        record[field] = _single(value)


def _warn(message):
    warnings.warn(message, UserWarning, stacklevel=3)


def _prior_param_count(record):
    return _builtin.PRIOR_PARAM_COUNTS.get(record.get("prior"), len(record.get("param") or []))


class KELDModels:
    """The registry of latent models and likelihoods (see the module documentation)."""

    def __init__(self):
        self._catalogue = _load_catalogue()

    def model_names(self, section):
        """The names of the models of `section` ("latent" or "likelihood"), in a new list."""
        if section not in SECTIONS:
            raise ValueError(f"unknown model section {section!r}; expected one of {', '.join(SECTIONS)}")
        return list(self._catalogue[section])

    def _definition(self, name, section):
        if not isinstance(name, str) or not isinstance(section, str):
            return None
        return self._catalogue.get(section, {}).get(name)

    def get_model_properties(self, name, section, stop_on_error=False):
        """The properties of model `name` in `section` as a new dictionary.

        An unknown model or section gives None, or raises ValueError when `stop_on_error` is
        true.
        """
        definition = self._definition(name, section)
        if definition is None:
            if stop_on_error:
                raise ValueError(self._unknown_message(name, section))
            return None
        return _copy_definition(definition)

    def set_hyper(self, *, model, section, hyper=None, initial=None, fixed=None, prior=None, param=None):
        """The hyperparameter records of `model` with the given settings applied.

        Returns a new dictionary theta key -> record (empty for a model without
        hyperparameters); the registry itself is never changed. An unknown model raises
        ValueError; `hyper` must be None or a mapping of key to settings.
        """
        definition = self._definition(model, section)
        if definition is None:
            raise ValueError(self._unknown_message(model, section))
        if hyper is not None and not isinstance(hyper, dict):
            raise TypeError(f"hyper must be a dict of hyperparameter settings or None, not {type(hyper).__name__}")

        records = {theta: _copy_record(record) for theta, record in definition["hyper"].items()}
        ordered = list(records.values())
        for field, value in (("initial", initial), ("fixed", fixed), ("prior", prior)):
            if value is not None:
                self._apply_per_record(model, ordered, field, value)
        if param is not None:
            self._apply_param(model, ordered, param)
        for key, settings in (hyper or {}).items():
            self._apply_override(model, records, key, settings)
        return records

    @staticmethod
    def _unknown_message(name, section):
        if section not in SECTIONS:
            return f"unknown model section {section!r}; expected one of {', '.join(SECTIONS)}"
        return f"unknown {section} model {name!r}"

    @staticmethod
    def _apply_per_record(model, records, field, value):
        values = _per_record(value)
        if len(values) > len(records):
            _warn(f"model '{model}' has {len(records)} hyperparameter(s); "
                  f"{len(values) - len(records)} extra value(s) of '{field}' are ignored")
        for record, item in zip(records, values):
            _set_field(record, field, item)

    @staticmethod
    def _apply_param(model, records, param):
        values = _as_param(param)
        if len(records) == 1:
            records[0]["param"] = values
            return
        start = 0
        for record in records:
            if start >= len(values):
                break
            count = _prior_param_count(record)
            if count:
                record["param"] = values[start:start + count]
                start += count
        if start < len(values):
            _warn(f"model '{model}': {len(values) - start} extra value(s) of 'param' are ignored")

    @staticmethod
    def _find_record(records, key):
        if key in records:
            return records[key]
        if len(records) == 1 and key in ("theta", "theta1"):
            return next(iter(records.values()))
        for field in ("name", "short_name"):
            for record in records.values():
                if record.get(field) == key:
                    return record
        return None

    def _apply_override(self, model, records, key, settings):
        record = self._find_record(records, key)
        if record is None:
            _warn(f"model '{model}' has no hyperparameter '{key}'; its settings are ignored")
            return
        if not isinstance(settings, dict):
            raise TypeError(f"the settings of hyperparameter '{key}' must be a dict, not {type(settings).__name__}")
        for field in _OVERRIDE_FIELDS:
            if field in settings:
                _set_field(record, field, settings[field])
