"""A small model fit from end to end with the bundled engine.

Simulated counts of disease cases in 200 districts over time: a Poisson likelihood with the
district populations as exposures, an intercept and a covariate. The smooth trend over the 24
months and the district effects that the simulation holds are not part of the fitted model yet:
velmor(...) does not fit random components in this version, so the fit is of the fixed-effect
part alone. The script fits it through velmor(...) with the bundled `bin/keld`, prints the
summaries and ends by writing the report of the fit (summary tables and marginal plots) with the
report tool into the directory given as its argument, by default build/demo-report in the
source tree.
"""

import os
import sys
import tempfile

import numpy as np
import pandas as pd

import velmor
import velmor.dunmere as dunmere

REPORT_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build",
                                           "demo-report"))


def simulate(rng, districts=200, months=24):
    district = np.repeat(np.arange(districts), months)
    month = np.tile(np.arange(months), districts)
    population = rng.uniform(0.5, 5.0, districts)[district]
    income = rng.normal(size=district.size)
    trend = 0.4 * np.sin(2 * np.pi * np.arange(months) / months)
    effect = rng.normal(size=districts) * 0.3
    cases = rng.poisson(population * np.exp(0.5 - 0.25 * income + trend[month] + effect[district]))
    return district, month, population, income, cases.astype(float), trend


def show(result):
    pd.set_option("display.width", 120)
    print("\nFixed effects (simulated: intercept 0.5, income -0.25)")
    print(result.summary_fixed[["mean", "sd", "0.025quant", "0.975quant"]].round(4))
    print("\nLog marginal likelihood")
    print(result.mlik.round(3))
    if result.dic:
        print(f"\nDIC {result.dic['dic']:.2f}, effective number of parameters {result.dic['p.eff']:.2f}")


def main(report_dir=REPORT_DIR):
    rng = np.random.default_rng(7)
    district, month, population, income, cases, trend = simulate(rng)
    data = pd.DataFrame({"cases": cases, "income": income})
    with tempfile.TemporaryDirectory() as tmp:
        result = velmor.velmor(model={"response": "cases", "fixed": ["income"]}, family="poisson", data=data,
                               E=population, control={"compute": {"dic": True, "mlik": True}},
                               working_directory=tmp, keep=True)
        if result.collector_error:
            sys.exit(result.collector_error)
        print("".join(result.logfile or []), end="")
        show(result)
        # The report tool reads the run directory as `python -m velmor.dunmere --model ... --out ...`.
        print()
        dunmere.main(["--model", result.keld_dir, "--out", report_dir])


if __name__ == "__main__":
    main(*sys.argv[1:2])
