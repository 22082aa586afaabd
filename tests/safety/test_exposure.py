"""Per-observation vector checks: scale, exposure, trial numbers, offsets and weights."""

import math

import numpy as np
import pandas as pd
import pytest

from velmor.safety import SafetyError
from velmor.safety import exposure as ex

P = "velmor safety check: "
nan, inf = math.nan, math.inf


def outcome(fn, *args, **kwargs):
    """None when the check passes, else the SafetyError's text."""
    try:
        assert fn(*args, **kwargs) is None
    except SafetyError as err:
        return str(err)
    return None


def fit(response=None, **kwargs):
    """A fit's keywords with a response vector (the observation count is its length)."""
    if response is not None:
        kwargs["model"] = {"response": response}
    return kwargs


# ---------------------------------------------------------------------------------------------
# scale

STRICT = P + "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; found invalid values "
NONNEG = P + "'scale' must be non-negative for xbinomial/gamma/beta; found invalid values "
ABOVE = P + "'scale' entries for xbinomial must be <= 1; found values above 1: "
ONLY = P + "'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t likelihoods."


@pytest.mark.parametrize(
    "families, scale, expected",
    [
        (["poisson"], None, None),
        (["binomial"], None, None),
        ([], None, None),
        (["poisson"], [], ONLY),
        ([], [1.0], ONLY),
        (["Gaussian"], [1.0], ONLY),
        (["nbinomial2"], 0.5, ONLY),
        (["gaussian"], None, None),
        (["gaussian"], [1.0, 0.0, -2.0], STRICT + "[0.0, -2.0]."),
        (["t"], [2, 1, nan], STRICT + "[nan]."),
        (["logistic"], [-1, -2, -3, -4, -5, -6, -7], STRICT + "[-1.0, -2.0, -3.0, -4.0, -5.0]."),
        (["gaussian"], [2.0, 1e300, 5], None),
        (["gamma"], [0.0, 3.0], None),
        (["beta"], [0.5, nan], NONNEG + "[nan]."),
        (["xbinomial"], [0.5, 1.0, 1 + 5e-13], None),
        (["xbinomial"], [1.5], ABOVE + "[1.5]."),
        (["xbinomial"], [-0.5, 1.5], NONNEG + "[-0.5]."),
        (["xbinomial", "gaussian"], [1.5], None),
        (["xbinomial", "gaussian"], [1.5, 0.0], STRICT + "[0.0]."),
        # Infinite scales are no valid scales under any rule.
        (["gaussian"], [1.0, inf], STRICT + "[inf]."),
        (["gamma"], [inf, 2.0, -1.0], NONNEG + "[inf, -1.0]."),
        (["xbinomial"], [inf], ABOVE + "[inf]."),
    ],
)
def test_scale(families, scale, expected):
    kwargs = {"scale": scale, "family": "ignored when families are given"}
    assert outcome(ex.enforce_scale_usage, kwargs, families=families) == expected


def test_scale_families_from_the_family_keyword():
    assert outcome(ex.enforce_scale_usage, {"scale": [0.0], "family": " Normal "}) == STRICT + "[0.0]."
    # No family at all: the fit uses the gaussian likelihood.
    assert outcome(ex.enforce_scale_usage, {"scale": [0.0]}) == STRICT + "[0.0]."
    assert outcome(ex.enforce_scale_usage, {"scale": pd.Series([1.0, 2.0]), "family": ["gamma"]}) is None


# ---------------------------------------------------------------------------------------------
# exposure

E_ONLY = P + "'E' (exposure) is only permitted for poisson or nbinomial likelihoods."
E_POS = P + "'E' (exposure) must be strictly positive; found invalid values: "
E_POS_NB = P + "'E' (exposure) must be strictly positive for nbinomial; found invalid values: "


@pytest.mark.parametrize(
    "families, E, expected",
    [
        (["gaussian"], None, None),
        (["gaussian"], [], E_ONLY),
        (["gaussian"], 0, E_ONLY),
        ([], [1.0], E_ONLY),
        (["Poisson"], [1.0], E_ONLY),
        ("poisson", [1.0], E_ONLY),  # a bare text is read name by name, one letter each
        (["gaussian", "poisson"], [1.0], None),
        (["nbinomial2"], [1.0], E_ONLY),
    ],
)
def test_exposure_usage(families, E, expected):
    assert outcome(ex.enforce_exposure_usage, {"E": E}, families=families) == expected


@pytest.mark.parametrize(
    "check, family, kwargs, expected",
    [
        (ex.enforce_poisson_exposure, "poisson", fit(E=[2, 0, -1, nan, -3, -4, 0.5]),
         E_POS + "[0.0, -1.0, nan, -3.0, -4.0]."),
        (ex.enforce_nbinomial_exposure, "nbinomial", fit(E=[1, 0, -2]), E_POS_NB + "[0.0, -2.0]."),
        (ex.enforce_poisson_exposure, "poisson", fit(E=[]), P + "'E' (exposure) may not be empty."),
        (ex.enforce_nbinomial_exposure, "nbinomial", fit(E=np.array([])),
         P + "'E' (exposure) may not be empty for nbinomial."),
        (ex.enforce_poisson_exposure, "poisson", fit([1, 2, 3, 4], E=[1.0, 2.0, 3.0]),
         P + "'E' length (3) must match number of observations (4)."),
        (ex.enforce_nbinomial_exposure, "nbinomial", fit([1, 2, 3, 4], E=[1.0, 2.0, 3.0]),
         P + "'E' length (3) must match number of observations (4) for nbinomial."),
        # Positivity is judged before the length.
        (ex.enforce_poisson_exposure, "poisson", fit([1, 2, 3, 4], E=[1.0, 0.0, 3.0]), E_POS + "[0.0]."),
        (ex.enforce_poisson_exposure, "poisson", fit(E=[5.0, 0.1, 7.0]), None),
        (ex.enforce_poisson_exposure, "poisson", fit([1, 2, 3], E=(5.0, 0.1, 7.0)), None),
        (ex.enforce_poisson_exposure, "poisson", fit(E=2.5), None),
        (ex.enforce_poisson_exposure, "poisson", fit(E=[-inf, 1]), E_POS + "[-inf]."),
        # An infinite exposure is no exposure.
        (ex.enforce_poisson_exposure, "poisson", fit(E=[inf, 1.0]), E_POS + "[inf]."),
        (ex.enforce_nbinomial_exposure, "nbinomial", fit(E=[1.0, inf]), E_POS_NB + "[inf]."),
        (ex.enforce_nbinomial_exposure, "poisson", fit(E=[0.0]), None),
    ],
)
def test_exposure_values(check, family, kwargs, expected):
    assert outcome(check, kwargs, families=[family]) == expected


def test_exposure_reads_the_response_column_of_the_data_table():
    kwargs = {"model": {"response": "y"}, "data": pd.DataFrame({"y": [0, 1, 2]}), "E": [1.0, 1.0], "family": "poisson"}
    assert outcome(ex.enforce_poisson_exposure, kwargs) == P + "'E' length (2) must match number of observations (3)."
    kwargs["E"] = pd.Series([1.0, 2.0, 0.5])
    assert outcome(ex.enforce_poisson_exposure, kwargs) is None


def test_unreadable_exposure_names_the_keyword():
    err = pytest.raises(SafetyError, ex.enforce_poisson_exposure, {"E": ["a"]}, families=["poisson"]).value
    assert str(err) == P + "could not interpret 'E' as numeric values." and isinstance(err.__cause__, ValueError)


# ---------------------------------------------------------------------------------------------
# trial numbers

T_ONLY = P + "'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 likelihoods."
T_POS = P + "'Ntrials' must be positive; found invalid values: "
T_INT = P + "'Ntrials' must be integers; found non-integer values: "
AGGREGATED = P + "aggregated binomial data requires 'Ntrials'; response contains values other than 0/1."
PROVIDE = P + "provide 'Ntrials' for aggregated binomial responses (currently missing)."


@pytest.mark.parametrize(
    "families, kwargs, expected",
    [
        (["poisson"], fit(), None),
        (["poisson"], fit(Ntrials=[]), T_ONLY),
        (["nbinomial"], fit(Ntrials=[1]), T_ONLY),
        (["nbinomial2"], fit([1, 2], Ntrials=[3, 4]), None),
        (["binomial"], fit([0, 1, 1, 0]), None),
        (["binomial"], fit([0, nan, 1, None]), None),
        (["betabinomial"], fit([True, False]), None),
        (["binomial"], fit(np.array([[0, 1], [1, inf]])), None),
        (["binomial"], fit([0, 2]), AGGREGATED),
        (["xbinomial"], fit(["0", "1", "3"]), AGGREGATED),
        (["binomial"], fit([]), None),
        (["binomial"], fit(), PROVIDE),
        (["binomial"], fit("y"), PROVIDE),  # a column name without a data table
        (["gaussian", "binomial"], fit([1.5, 2.5], Ntrials=[1, 2]), None),
        (["binomial"], fit(Ntrials=[]), P + "'Ntrials' may not be empty for binomial models."),
        (["binomial"], fit(Ntrials=[3, 0, -1, 2.5]), T_POS + "[0.0, -1.0]."),
        (["binomial"], fit(Ntrials=[3, 2.5]), T_INT + "[2.5]."),
        (["binomial"], fit(Ntrials=[0.5] * 6), T_INT + "[0.5, 0.5, 0.5, 0.5, 0.5]."),
        (["binomial"], fit(Ntrials=[2, nan]), T_INT + "[nan]."),
        (["binomial"], fit([0, 1, 1, 0], Ntrials=[1, 2, 3]),
         P + "'Ntrials' length (3) must match number of observations (4)."),
        (["binomial"], fit(Ntrials=[1, 2, 3]), None),
        # An infinite number of trials is not a whole number.
        (["binomial"], fit(Ntrials=[3, inf]), T_INT + "[inf]."),
        (["binomial"], fit(Ntrials=[3, -inf]), T_POS + "[-inf]."),
    ],
)
def test_trials(families, kwargs, expected):
    assert outcome(ex.enforce_binomial_trials, kwargs, families=families) == expected


def test_unreadable_response_without_trials_is_chained():
    err = pytest.raises(SafetyError, ex.enforce_binomial_trials, fit(["yes", "no"]), families=["binomial"]).value
    assert str(err) == P + "could not interpret response when validating missing 'Ntrials'."
    assert isinstance(err.__cause__, ValueError)


def test_response_read_element_by_element_when_numpy_refuses_it(monkeypatch):
    # Ragged nested values do not make an array; each element is converted on its own.
    monkeypatch.setattr(ex, "_extract_response_array", lambda kwargs: iter([0, 1.0, "1", True]))
    assert ex.enforce_binomial_trials({}, families=["binomial"]) is None
    monkeypatch.setattr(ex, "_extract_response_array", lambda kwargs: iter([0, "7"]))
    assert outcome(ex.enforce_binomial_trials, {}, families=["binomial"]) == AGGREGATED


# ---------------------------------------------------------------------------------------------
# offsets, weights and random-effect weights

OFFSET = P + "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): "
WEIGHTS = P + "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): "


def generated(*values):
    return (v for v in values)


@pytest.mark.parametrize(
    "offset, expected",
    [
        (None, None),
        ([0.0, -3.5, 2], None),
        ([1, nan, inf, -inf], OFFSET + "[nan, inf, -inf]"),
        (2.5, None),
        ([[1.0, 2.0], [nan, 3.0]], OFFSET + "[nan]"),
        (np.array([[1.0, inf], [nan, 3.0]], order="F"), OFFSET + "[inf, nan]"),
        (np.arange(12.0)[::3], None),
        ([nan] * 7, OFFSET + "[nan, nan, nan, nan, nan]"),
        (generated(1.0, "2", inf), OFFSET + "[inf]"),  # numpy refuses a generator; read element by element
        ({1.0, -inf}, OFFSET + "[-inf]"),
    ],
)
def test_offset_values(offset, expected):
    kwargs = {} if offset is None else {"offset": offset}
    assert outcome(ex.enforce_offset_values, kwargs) == expected


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([0.5, 1, 2], None),
        ([1, 0, -2, nan, inf, 3], WEIGHTS + "[0.0, -2.0, nan, inf]"),
        ([-0.0], WEIGHTS + "[-0.0]"),
        ([-1, -2, -3, -4, -5, -6, -7], WEIGHTS + "[-1.0, -2.0, -3.0, -4.0, -5.0]"),
    ],
)
def test_weights_values(weights, expected):
    assert outcome(ex.enforce_weights_values, {"weights": weights}) == expected


@pytest.mark.parametrize(
    "check, value, name",
    [
        (ex.enforce_offset_values, "abc", "offset"),
        (ex.enforce_offset_values, [[1.0, 2.0], 3.0], "offset"),
        (ex.enforce_weights_values, [1.0, None, "x"], "weights"),
        (ex.enforce_weights_values, object(), "weights"),
    ],
)
def test_unreadable_offsets_and_weights(check, value, name):
    err = pytest.raises(SafetyError, check, {name: value}).value
    assert str(err) == P + f"could not interpret '{name}' as numeric values."
    assert isinstance(err.__cause__, (TypeError, ValueError))


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([1, nan, 2], None),
        ([1, inf, -inf], P + "random effect 'idx' weights must be finite; found Inf/-Inf entries (showing up to 5): "
         "[inf, -inf]"),
        (np.full(10_000, 1.0), None),
    ],
)
def test_random_weights(weights, expected):
    assert outcome(ex.enforce_random_weights_values, weights, "idx") == expected


def test_unreadable_random_weights_are_refused():
    err = pytest.raises(SafetyError, ex.enforce_random_weights_values, ["a", "b"], "rand2").value
    assert str(err) == P + "could not interpret random effect 'rand2' weights as numeric values."
    assert isinstance(err.__cause__, ValueError)
    # Values numpy cannot read are still read element by element.
    assert outcome(ex.enforce_random_weights_values, generated(1.0, "-inf"), label="rand2") == (
        P + "random effect 'rand2' weights must be finite; found Inf/-Inf entries (showing up to 5): [-inf]"
    )


@pytest.mark.parametrize(
    "weights, message, cause",
    [
        ([1.0, inf], "random effect '\udcff' weights must be finite; found Inf/-Inf entries (showing up to 5): [inf]", None),
        (["a"], "could not interpret random effect '\udcff' weights as numeric values.", ValueError),
    ],
)
def test_random_weights_label_without_utf8_form(weights, message, cause):
    # A label may hold lone surrogates (names decoded from bytes); the message keeps it as given.
    err = pytest.raises(SafetyError, ex.enforce_random_weights_values, weights, "\udcff").value
    assert str(err) == P + message
    assert (err.__cause__ is None) if cause is None else isinstance(err.__cause__, cause)


def test_random_weights_label_without_utf8_form_on_a_dry_run(tmp_path):
    from velmor._api import velmor

    data = pd.DataFrame({"y": np.arange(5.0), "\udcff": np.arange(5)})
    random = [{"id": "\udcff", "model": "iid", "weights": [1.0, inf, 1.0, 1.0, 1.0]}]
    with pytest.raises(SafetyError) as err:
        velmor(model={"response": "y", "random": random}, data=data, dry_run=True, working_directory=str(tmp_path))
    assert str(err.value) == P + "random effect '\udcff' weights must be finite; found Inf/-Inf entries (showing up to 5): [inf]"


def test_offenders_deep_in_a_long_vector():
    x = np.ones(3_000_000)
    x[[1_000_001, 2_999_999]] = [0.0, -inf]
    assert outcome(ex.enforce_weights_values, {"weights": x}) == WEIGHTS + "[0.0, -inf]"
    assert outcome(ex.enforce_poisson_exposure, {"E": x}, families=["poisson"]) == E_POS + "[0.0, -inf]."
    assert outcome(ex.enforce_offset_values, {"offset": x}) == OFFSET + "[-inf]"
