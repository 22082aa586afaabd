"""Dry runs with random components whose written files are read back."""

import os

import numpy as np
import pandas as pd
import pytest

import velmor
from velmor.trellan_io import read_trellan_file


def read_sections(path):
    """Model.ini as {section name: {key: value}}, in file order."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("!") and line.endswith("!") and len(line) > 1:
                current = sections.setdefault(line[1:-1], {})
            elif line.strip() and current is not None:
                key, _, value = line.partition("=")
                current[key.strip()] = value.strip()
    return sections


class DryRun:
    def __init__(self, result):
        self.result = result
        self.dir = result.keld_dir
        self.data_dir = os.path.join(self.dir, "data.files")
        self.sections = read_sections(os.path.join(self.dir, "Model.ini"))

    def files(self):
        return sorted(os.listdir(self.data_dir))

    def table(self, name):
        return np.asarray(read_trellan_file(os.path.join(self.data_dir, name)))

    def section(self, k):
        return self.sections["random.effect%010d" % k]

    def file_of(self, k, key):
        """The data table that section k names under `key`, or None."""
        value = self.section(k).get(key)
        if value is None:
            return None
        return self.table(os.path.basename(value))


def frame(n=6, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"y": rng.normal(size=n), "x": rng.normal(size=n)})


@pytest.fixture
def dry(run_parent):
    def run(random, data=None, fixed=None, **kwargs):
        data = frame() if data is None else data
        model = {"response": "y", "random": random}
        if fixed is not None:
            model["fixed"] = fixed
        result = velmor.velmor(model=model, family="gaussian", data=data, dry_run=True, keep=True,
                               working_directory=str(run_parent), **kwargs)
        return DryRun(result)

    return run
