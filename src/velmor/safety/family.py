"""Likelihood and link names as the safety checks compare them.

A likelihood name is trimmed, lower-cased and mapped through the family aliases, the same
spelling rules the model driver applies, so that the checks judge the likelihoods the fit will
use. A fit that names no likelihood uses "gaussian".
"""

from velmor.safety.errors import SafetyError

_FAMILY_ALIASES = {
    "normal": "gaussian",
    "stdnormal": "stdgaussian",
    "bcnormal": "bcgaussian",
    "gennormal": "exppower",
    "gengaussian": "exppower",
}

_DEFAULT_FAMILY = "gaussian"


def _normalize_family_spec(spec):
    """The requested likelihood names, one per likelihood, in the caller's order.

    `spec` is the caller's `family` value: None (the default likelihood), one name, or a list of
    names (an empty list also means the default). Any other value, or a name that is not text,
    raises SafetyError.
    """
    if spec is None:
        return [_DEFAULT_FAMILY]
    if isinstance(spec, str):
        items = [spec]
    elif isinstance(spec, list):
        items = list(spec)
    else:
        raise SafetyError(
            "velmor safety check: 'family' must be a likelihood name or a list of likelihood names; "
            f"got {type(spec).__name__}."
        )
    names = []
    for item in items:
        if not isinstance(item, str):
            raise SafetyError(
                f"velmor safety check: 'family' entries must be likelihood names; got {item!r}."
            )
        key = item.strip().lower()
        names.append(_FAMILY_ALIASES.get(key, key))
    return names or [_DEFAULT_FAMILY]


def _normalize_link_value(value):
    """A link name as the link tables spell it, or None when there is no link to check.

    Text is trimmed and lower-cased; blank text means no link. Any other value is returned as
    its text form, which no link table holds, so the check refuses it showing the caller's value.
    """
    if value is None:
        return None
    if isinstance(value, str):
        name = value.strip().lower()
        return name or None
    return str(value)
