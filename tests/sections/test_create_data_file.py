"""create_data_file: the likelihood files of one likelihood and the names it hands to the data section."""

import os

import numpy as np
import pytest

from velmor.create_data_file import create_data_file

from model_ini import read_trellan

NAN = np.nan


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path)


def read(data_dir, name):
    assert name.startswith("$kelddatadir/")
    return read_trellan(os.path.join(data_dir, name[len("$kelddatadir/"):]))


def test_rows_of_observations_with_a_response(data_dir):
    out = create_data_file(y_orig=np.array([1.0, NAN, 3.0, 0.5]), E=None, Ntrials=None, scale=[1, 9, 2, 1],
                           weights=[1.0, NAN, 0.5, 2.0], strata=None, lp_scale=[1, 2, NAN, 1], family="gaussian",
                           data_dir=data_dir, debug=False, reuse_names={})
    assert out == {"file.data": "$kelddatadir/lik-1-data.dat", "file.attr": "$kelddatadir/lik-1-attr.dat",
                   "file.weights": "$kelddatadir/lik-1-weights.dat", "file.lp.scale": "$kelddatadir/lik-1-lpscale.dat"}
    np.testing.assert_array_equal(read(data_dir, out["file.data"]), [[0, 1.0], [2, 3.0], [3, 0.5]])
    np.testing.assert_array_equal(read(data_dir, out["file.attr"]), [[0, 1, 1, 1, 1], [2, 1, 1, 2, 1], [3, 1, 1, 1, 1]])
    np.testing.assert_array_equal(read(data_dir, out["file.weights"]), [[0, 1.0], [2, 0.5], [3, 2.0]])
    np.testing.assert_array_equal(read(data_dir, out["file.lp.scale"]), [[0, 1], [2, 0], [3, 1]])


@pytest.mark.parametrize(
    "family, kw, attr",
    [
        ("poisson", {"E": 2.5}, [[0, 2.5, 1, 1, 1], [1, 2.5, 1, 1, 1]]),
        ("binomial", {"Ntrials": [5, 7]}, [[0, 1, 5, 1, 1], [1, 1, 7, 1, 1]]),
        ("poisson", {"E": [[1.0], [4.0]], "strata": [2, 3]}, [[0, 1, 1, 1, 2], [1, 4, 1, 1, 3]]),
    ],
)
def test_attributes(data_dir, family, kw, attr):
    out = create_data_file(y_orig=[3, 4], family=family, data_dir=data_dir, **kw)
    np.testing.assert_array_equal(read(data_dir, out["file.attr"]), attr)
    assert out["file.weights"] is None and out["file.lp.scale"] is None


def test_survival_layout(data_dir):
    record = {"time": np.array([2.0, 0.0, 0.0, NAN]), "lower": np.array([0.0, 1.5, 1.0, 0.0]),
              "upper": np.array([0.0, 0.0, 3.0, 0.0]), "event": np.array([1, 0, 3, 1]),
              "truncation": np.zeros(4), "cure": np.array([[1.0, 0.1], [1.0, 0.2], [1.0, 0.3], [1.0, 0.4]]),
              "_class": "keld.surv"}
    out = create_data_file(y_orig=record, family="weibullsurv", data_dir=data_dir)
    np.testing.assert_array_equal(read(data_dir, out["file.data"]), [
        [0, 1, 0, 0.0, 0.0, 2.0, 1.0, 0.1], [1, 0, 0, 1.5, 0.0, 0.0, 1.0, 0.2], [2, 3, 0, 1.0, 3.0, 0.0, 1.0, 0.3]])
    out = create_data_file(y_orig=[4.0, 5.0], family="exponentialsurv", data_dir=data_dir)
    np.testing.assert_array_equal(read(data_dir, out["file.data"]), [[0, 1, 0, 0, 0, 4.0], [1, 1, 0, 0, 0, 5.0]])


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"y_orig": [1.0, 2.0], "E": [1.0, 2.0, 3.0]}, ValueError, "E has 3 values; the likelihood has 2 observations"),
        ({"y_orig": [1.0, 2.0], "E": "expo"}, TypeError, "E must be numbers"),
        ({"y_orig": [1.0, 2.0], "E": [1.0, NAN]}, ValueError, "E must be finite .* row 1"),
        ({"y_orig": [1.0, 2.0], "strata": [1, 1.5]}, ValueError, "strata must hold whole numbers"),
        ({"y_orig": [1.0, 2.0], "lp_scale": [1, -1]}, ValueError, "lp_scale must hold whole numbers of at least 0"),
        ({"y_orig": [1.0, np.inf]}, ValueError, "infinite"),
        ({"y_orig": ["a", "b"]}, ValueError, "must be numeric"),
        ({"y_orig": {"time": [1.0], "event": [1], "lower": [0.0], "upper": [0.0], "truncation": [0.0], "cure": None,
                     "_class": "keld.surv"}}, ValueError, "needs a survival likelihood"),
        ({"y_orig": [1.0], "family": 3}, TypeError, "family must be text"),
    ],
)
def test_refusals_write_nothing(data_dir, kw, error, message):
    args = {"family": "poisson", "data_dir": data_dir}
    args.update(kw)
    with pytest.raises(error, match=message):
        create_data_file(**args)
    assert os.listdir(data_dir) == []


def test_an_exposure_is_not_needed_where_there_is_no_response(data_dir):
    out = create_data_file(y_orig=[1.0, NAN], E=[2.0, NAN], family="poisson", data_dir=data_dir)
    np.testing.assert_array_equal(read(data_dir, out["file.attr"]), [[0, 2.0, 1, 1, 1]])


def test_likelihoods_of_one_run_never_share_a_file(data_dir):
    reuse = {"file.data": "ref-data.dat", "file.attr": "ref-attr.dat", "file.weights": "../escape.dat",
             "file.lp.scale": "bad\nname.dat"}
    first = create_data_file(y_orig=[1.0], weights=[1.0], lp_scale=[1], family="poisson", data_dir=data_dir, reuse_names=reuse)
    second = create_data_file(y_orig=[2.0], weights=[1.0], family="poisson", data_dir=data_dir, reuse_names=reuse)
    assert first == {"file.data": "$kelddatadir/ref-data.dat", "file.attr": "$kelddatadir/ref-attr.dat",
                     "file.weights": "$kelddatadir/lik-1-weights.dat", "file.lp.scale": "$kelddatadir/lik-1-lpscale.dat"}
    assert second == {"file.data": "$kelddatadir/lik-2-data.dat", "file.attr": "$kelddatadir/lik-2-attr.dat",
                      "file.weights": "$kelddatadir/lik-2-weights.dat", "file.lp.scale": None}
    np.testing.assert_array_equal(read(data_dir, first["file.data"]), [[0, 1.0]])
    assert sorted(os.listdir(data_dir)) == ["lik-1-lpscale.dat", "lik-1-weights.dat", "lik-2-attr.dat", "lik-2-data.dat",
                                            "lik-2-weights.dat", "ref-attr.dat", "ref-data.dat"]


def test_debug_names_the_files(data_dir, capsys):
    create_data_file(y_orig=[1.0], family="gaussian", data_dir=data_dir, debug=True)
    assert capsys.readouterr().out.count("lik-1-") == 2
