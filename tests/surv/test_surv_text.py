"""Printing survival responses."""

import warnings

import numpy as np
import pytest

from velmor import surv

NAN = float("nan")


def built(**kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return surv.keld_surv(**kwargs)


def with_subject_none(record):
    record = dict(record)
    record["subject"] = None
    return record


@pytest.mark.parametrize(
    "record, lines",
    [
        (built(time=[1, 2], event=[1, 0]), ["1.0", "2.0+"]),
        (built(time=[3], event=[2]), ["3.0-"]),
        (built(time=[2], event=[3], time2=[5]), ["[2.0,5.0]"]),
        (built(time=[3], event=[4], time2=[6], truncation=[1]), ["[1.0,6.0] 3.0"]),
        (built(time=[0.1, NAN, 2.5, 4], event=[3, 1, 0, 4], time2=[0.30000000000000004, 0, 0, 1e16]),
         ["[0.1,0.30000000000000004]", "nan", "2.5+", "[0.0,1e+16] 4.0"]),
        (built(time=[1.5, 2.0, 4.0], event=[1, 0, 2], subject=[1, 1, 2]), ["1.5", "2.0+", "None"]),
        (with_subject_none(built(time=[1.5, 2.0], event=[0, 2], subject=[1, 2])), ["0.0+", "0.0-"]),
        # a hand-made record with integer lists renders its own values
        (surv.as_keld_surv({"time": [7, 0], "lower": [0, 3], "upper": [0, 0], "event": [1, 0]}), ["7", "3+"]),
        (built(time=[], event=[]), []),
    ],
)
def test_print_lines(record, lines, capsys):
    assert surv.print_keld_surv(record) is None
    assert capsys.readouterr().out.splitlines() == lines


class Tagged(dict):
    pass


@pytest.mark.parametrize(
    "x, error, message",
    [
        (Tagged(_class="keld.surv"), TypeError, "Argument 'x' has incorrect type (expected dict, got Tagged)"),
        ([1.0], TypeError, "Argument 'x' has incorrect type (expected dict, got list)"),
        ({"time": np.zeros(1)}, TypeError, "x is not an keld.surv object"),
        ({"_class": "keld.surv", "time": np.zeros(1)}, KeyError, "'event'"),
        (surv.as_keld_surv({"event": np.array([1, 0]), "time": np.zeros(2)}), KeyError, "'lower'"),
        (surv.as_keld_surv({"event": np.array([1, 0]), "time": np.zeros(2), "lower": np.zeros(1),
                            "upper": np.zeros(2)}), ValueError, "'lower' has length 1, but 'event' has length 2"),
        (surv.as_keld_surv({"event": np.array([[1, 0]]), "time": np.zeros(2)}), ValueError,
         "'event' must be one-dimensional, got shape (1, 2)"),
    ],
)
def test_print_refusals(x, error, message, capsys):
    with pytest.raises(error) as info:
        surv.print_keld_surv(x)
    assert (repr(info.value.args[0]) if error is KeyError else str(info.value)) == message
    assert capsys.readouterr().out == ""
