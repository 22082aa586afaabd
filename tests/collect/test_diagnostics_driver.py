"""The diagnostic blocks as the collection driver assembles them."""

import math

import numpy as np
import pytest

import velmor.collect as collect
from results_writer import Results, f64_plain, scattered, text, trellan_bytes


def test_diagnostic_blocks_in_a_collection(tmp_path):
    res = Results(tmp_path).minimal()
    res.write("dic/dic.dat", f64_plain([30, 25, 5, 35]))
    res.write("dic/e_deviance_sat.dat", trellan_bytes([4.0, 9.0], 2, 1))
    res.write("dic/sign.dat", trellan_bytes([1.0, -1.0], 2, 1))
    res.write("po/po.dat", scattered(2, [(0, 0.5, 0.1), (1, 0.25, 0.2)]))
    res.write("cpo/cpo.dat", scattered(2, [(1, 0.3)]))
    res.write("marginal-likelihood/marginal-likelihood.dat", f64_plain([-12.5, -11.5]))
    res.write("misc/theta-tags", text(["Precision"]))
    res.write("misc/log-posterior-mode.dat", "-3.25\n")
    res.write("graph.dat", text(["2", "1 1 2", "2 1 1"]))

    out = collect.collect_keld_results(res.run_dir, allow_parent=False)
    # The deviance residuals leave the DIC block for the residuals entry.
    assert "residuals.deviance" not in out["dic"]
    np.testing.assert_array_equal(out["residuals"]["deviance.residuals"], [2.0, -3.0])
    assert out["dic"]["dic"] == 35.0
    assert out["waic"]["waic"] == pytest.approx(-2 * (math.log(0.5) + math.log(0.25) - 0.3))
    np.testing.assert_array_equal(out["po"]["po"], [0.5, 0.25])
    np.testing.assert_array_equal(out["cpo"]["cpo"], [np.nan, 0.3])
    assert out["cpo"]["pit"] is None
    assert out["mlik"].tolist() == [-12.5, -11.5]
    assert out["mode"]["theta.tags"] == ["Precision"]
    assert out["mode"]["log.posterior.mode"] == -3.25
    assert out["graph"] == ["2", "1 1 2", "2 1 1"]
    assert out["Q"] is None and out["model.matrix"] is None
    assert out["gcpo"] == {"gcpo": None, "kld": None, "mean": None, "sd": None, "groups": None}
