"""A Cox proportional-hazards model written as a Poisson model with a baseline hazard."""

import os

import numpy as np
import pandas as pd
import pytest

from velmor.trellan_io import read_trellan_file


def sections(path):
    """Model.ini as {section name: {key: value}}."""
    out, current = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith("!") and line.endswith("!"):
            current = out.setdefault(line.strip("!"), {})
        elif current is not None and " = " in line:
            key, value = line.split(" = ", 1)
            current[key] = value
    return out


def test_cox_dry_run_writes_the_poisson_model_and_its_hazard(api, tmp_path):
    table = pd.DataFrame({"time": [5.0, 2, 5, 9, 2, 7], "event": [1.0, 0, 1, 1, 0, 1], "x": np.arange(6.0)})
    before = table.copy()
    with pytest.warns(RuntimeWarning, match="minimal form"):
        result = api._core(model={"response": "event", "fixed": ["x"]}, family="coxph", data=table,
                           working_directory=str(tmp_path), dry_run=True, keep=True)
    pd.testing.assert_frame_equal(table, before)  # the user's frame is not changed
    ini = sections(os.path.join(result.keld_dir, "Model.ini"))
    data = os.path.join(result.keld_dir, "data.files")
    assert ini["KELD.Data1"]["likelihood"] == "poisson"
    hazard = ini["random.effect0000000001"]
    assert (hazard["label"], hazard["model"]) == ("baseline.hazard", "rw1")
    # Distinct times 2 < 5 < 7 < 9 are the hazard's steps; each row points at its own.
    np.testing.assert_array_equal(read_trellan_file(os.path.join(data, "rand-1-loc.dat")).ravel(), [1, 2, 3, 4])
    cov = read_trellan_file(os.path.join(data, "rand-1-cov.dat"))
    np.testing.assert_array_equal(cov[:, 1] + 1, [2, 1, 2, 4, 1, 3])
    # The response is the event indicator, the exposure 1 in every row.
    np.testing.assert_array_equal(read_trellan_file(os.path.join(data, "lik-1-data.dat"))[:, 1], table["event"])
    np.testing.assert_array_equal(read_trellan_file(os.path.join(data, "lik-1-attr.dat"))[:, 1], np.ones(6))
    assert "nrep" not in hazard
