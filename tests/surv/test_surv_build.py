"""Building survival responses with keld_surv."""

import re
import warnings

import numpy as np
import pytest

from velmor import surv

KEYS = ["time", "lower", "upper", "event", "truncation", "cure", "_class"]
NAN = float("nan")


def build(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return surv.keld_surv(*args, **kwargs)


def assert_columns(record, **expected):
    for key, values in expected.items():
        np.testing.assert_array_equal(record[key], values, err_msg=key)


@pytest.mark.parametrize(
    "kwargs, time, lower, upper, truncation",
    [
        # right censored, failure, left censored
        (dict(time=[5, 6, 7], event=[0, 1, 2]), [0, 6, 0], [5, 0, 0], [0, 0, 7], [0, 0, 0]),
        # interval censored keeps its truncation; a NaN upper end is accepted
        (dict(time=[2, 2], event=[3, 3], time2=[5, NAN], truncation=[1, 0.5]),
         [0, 0], [2, 2], [5, NAN], [1, 0.5]),
        # a failure inside (truncation, time2]: the truncation moves to `lower`
        (dict(time=[3], event=[4], time2=[6], truncation=[1]), [3], [1], [6], [0]),
        # codes truncate toward zero
        (dict(time=[4, 8], event=[1.7, -0.5], truncation=[2, 3]), [4, 0], [0, 8], [0, 0], [2, 3]),
        # a missing time is an observed failure; time2 and truncation are cleared there first,
        # so neither the negative time2 nor the NaN truncation at that position is refused
        (dict(time=[NAN, 2], event=[3, 3], time2=[-1, 5], truncation=[NAN, 1]),
         [NAN, 0], [0, 2], [0, 5], [0, 1]),
        # empty response
        (dict(time=[], event=[]), [], [], [], []),
    ],
)
def test_single_event_layout(kwargs, time, lower, upper, truncation):
    record = build(**kwargs)
    assert list(record) == KEYS and record["_class"] == "keld.surv" and record["cure"] is None
    assert_columns(record, time=time, lower=lower, upper=upper, truncation=truncation)
    for key in ("time", "lower", "upper", "truncation"):
        assert record[key].dtype == np.float64 and record[key].ndim == 1
    assert record["event"].dtype == np.dtype(int)


def test_event_codes_after_repair():
    record = build(time=[NAN, 2, 3], event=[0, 1.9, 2.2])
    assert record["event"].tolist() == [1, 1, 2]


def test_missing_event_means_failures():
    with pytest.warns(UserWarning, match="^'event' is missing: assuming all are observed failures$") as caught:
        record = surv.keld_surv([1, 2, 3])
    assert caught[0].filename == __file__  # reported at the caller's line
    assert list(record) == KEYS
    assert_columns(record, time=[1, 2, 3], lower=[0, 0, 0], upper=[0, 0, 0], event=[1, 1, 1], truncation=[0, 0, 0])


@pytest.mark.parametrize(
    "kwargs, message, expected_event",
    [
        (dict(time=[1, 2], event=[NAN, 0]), "Some elements in `event` are NA: set them to observed failures.", [1, 0]),
        (dict(time=[1, 2], event=[0, 2], time2=[7, 8]), "'time2' is ignored for data that are not interval censored",
         [0, 2]),
    ],
)
def test_repairs_warn_and_go_on(kwargs, message, expected_event):
    with pytest.warns(UserWarning, match=f"^{re.escape(message)}$"):
        record = surv.keld_surv(**kwargs)
    assert record["event"].tolist() == expected_event
    if "time2" in kwargs:  # the ignored time2 leaves no trace
        without = build(**{k: v for k, v in kwargs.items() if k != "time2"})
        for key in ("time", "lower", "upper", "truncation"):
            np.testing.assert_array_equal(record[key], without[key])


def test_callers_arrays_are_neither_changed_nor_shared():
    time = np.array([NAN, 2.0, 3.0])
    event = np.array([0.0, 4.0, 3.0])
    time2 = np.array([9.0, 6.0, 7.0])
    truncation = np.array([NAN, 1.0, 0.0])
    cure = np.array([[0.5], [NAN], [1.0]])
    inputs = [a.copy() for a in (time, event, time2, truncation, cure)]
    record = build(time, event, time2, truncation, cure=cure)
    for given, before in zip((time, event, time2, truncation, cure), inputs):
        np.testing.assert_array_equal(given, before)
        for key in ("time", "lower", "upper", "event", "truncation", "cure"):
            assert not np.shares_memory(given, record[key])
    assert_columns(record, time=[NAN, 2, 0], lower=[0, 1, 3], upper=[0, 6, 7], truncation=[0, 0, 0])


@pytest.mark.parametrize(
    "cure, expected",
    [
        ([0.1, NAN], [[0.1], [0.0]]),
        (np.array([[1, 2], [3, 4]]), [[1.0, 2.0], [3.0, 4.0]]),
        (np.asfortranarray([[1.0, NAN], [NAN, 4.0]]), [[1.0, 0.0], [0.0, 4.0]]),
    ],
)
def test_cure_matrix(cure, expected):
    record = build([1, 2], [1, 1], cure=cure)
    assert record["cure"].dtype == np.float64
    np.testing.assert_array_equal(record["cure"], expected)


REFUSALS = [
    # dispatch
    (dict(time=[1], subject=[1], time2=[3], truncation=[NAN]), ValueError,
     "Argument 'time2' is not allowed when 'subject' is used"),
    (dict(time=[1], subject=[1], truncation=[1]), ValueError,
     "Argument 'truncation' is not allowed when 'subject' is used"),
    # times
    (dict(time=None), ValueError, "Must have a 'time' argument"),
    (dict(time=5), TypeError, "'time' variable is not numeric"),
    (dict(time=[[1, 2]]), TypeError, "'time' variable is not numeric"),
    (dict(time=["soon"]), TypeError, "'time' variable is not numeric"),
    (dict(time=[1, -1], event=[9, 9]), ValueError, "Negative times are not allowed"),
    (dict(time=[1], event=[3], time2=[-2]), ValueError, "Negative times2 are not allowed"),
    (dict(time=[1], event=[3], time2=3), TypeError, "'time2' variable is not numeric"),
    (dict(time=[1], truncation=[NAN]), ValueError, "Non valid values for 'truncation'"),
    (dict(time=[1], truncation=[-1]), ValueError, "Negative truncation times are not allowed"),
    (dict(time=[1], truncation=[[1]]), TypeError, "'truncation' variable is not numeric"),
    # event codes
    (dict(time=[1, 2], event=[1, 5]), ValueError, "Invalid value for event"),
    (dict(time=[1, 2], event=[1, -1]), ValueError, "Invalid value for event"),
    (dict(time=[1], event=[float("inf")]), ValueError, "Invalid value for event"),
    (dict(time=[1, 2], event=[1, 3]), ValueError,
     "'time2' has to be present for interval censored data or in-interval events"),
    (dict(time=[1, 2], event=[4, 1], subject=[1, 2]), ValueError,
     "'time2' has to be present for interval censored data or in-interval events"),
    # lengths
    (dict(time=[1, 2], truncation=[1]), ValueError, "'truncation' is of the wrong dimension"),
    (dict(time=[1, 2, 3], event=[1, 0]), ValueError, "'event' has length 2, but 'time' has length 3"),
    (dict(time=[1, 2], event=[1, 0, 1]), ValueError, "'event' has length 3, but 'time' has length 2"),
    (dict(time=[1, NAN, 3], event=[1]), ValueError, "'event' has length 1, but 'time' has length 3"),
    (dict(time=[1], event=[[1]]), ValueError, "'event' has shape (1, 1), but 'time' has length 1"),
    (dict(time=[1, 2], event=[3, 3], time2=[5]), ValueError, "'time2' has length 1, but 'time' has length 2"),
    (dict(time=[1, NAN], event=[1, 1], time2=[5]), ValueError, "'time2' has length 1, but 'time' has length 2"),
    (dict(time=[1, NAN], truncation=[5]), ValueError, "'truncation' has length 1, but 'time' has length 2"),
    (dict(time=[1, 2, 3], event=[1, 1, 1], subject=[1, 1]), ValueError,
     "'subject' has length 2, but 'time' has length 3"),
    (dict(time=[1, 2], event=[1], subject=[1, 2]), ValueError, "'event' has length 1, but 'time' has length 2"),
    # cure
    (dict(time=[1, 2], event=[1, 1], cure=[1]), ValueError, "cure has incompatible length"),
    (dict(time=[1, 2], event=[1, 1], cure=[[1, 2]]), ValueError, "cure has incompatible number of rows"),
    (dict(time=[1, 2], event=[1, 1], cure=np.zeros((2, 1, 1))), ValueError, "cure must be 1D or 2D array-like"),
    (dict(time=[1, 2], event=[1, 1], cure=3.0), ValueError, "cure must be 1D or 2D array-like"),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("kwargs, error, message", REFUSALS)
def test_refused_input(kwargs, error, message):
    with pytest.raises(error) as info:
        surv.keld_surv(**kwargs)
    assert str(info.value) == message


def test_per_subject_record():
    subject = np.array([1, 1, 2])
    record = build([1, 2, 3], event=[1, 0, 1], subject=subject)
    assert list(record) == ["time", "lower", "upper", "event", "truncation", "cure", "subject", "_class"]
    assert_columns(record, time=[1, 2, 3], lower=[0, 0, 0], upper=[0, 0, 0], event=[1, 0, 1], truncation=[0, 0, 0])
    assert record["subject"] is subject  # already the default integer type: kept as it is
    assert record["cure"] is None


def test_per_subject_defaults_and_missing_times():
    with pytest.warns(UserWarning, match="'event' is missing"):
        assert surv.keld_surv([1, 2], subject=[1, 2])["event"].tolist() == [1, 1]
    record = build([NAN, 2.0], event=[2, 0], subject=[1.0, 2.0])
    assert record["event"].tolist() == [1, 0]
    assert record["subject"].dtype == np.dtype(int) and record["subject"].tolist() == [1, 2]
    np.testing.assert_array_equal(record["time"], [NAN, 2.0])


def test_direct_per_subject_builder_keeps_given_columns():
    # called directly it keeps time2 and truncation at missing times (only event is repaired)
    record = surv._keld_surv_2([NAN, 1.0], [1, 3], [4.0, 5.0], [2.0, 0.5], None, [1, 2])
    np.testing.assert_array_equal(record["truncation"], [2.0, 0.5])
    with pytest.raises(ValueError, match="^'subject' is missing$"):
        surv._keld_surv_2([1.0], [1], None, None, None, None)


def test_helpers_look_each_other_up_at_call_time(monkeypatch):
    seen = []

    def spy(time, event, time2, truncation, cure):
        seen.append((time, event))
        return "built"

    monkeypatch.setattr(surv, "_keld_surv_1", spy)
    assert surv.keld_surv([1], [0]) == "built" and seen == [([1], [0])]
