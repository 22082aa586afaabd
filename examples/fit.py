"""A small model fit from end to end with the bundled engine.

Simulated counts of disease cases in 200 districts over 24 months: a Poisson likelihood with the
district populations as exposures, an intercept and a covariate, a smooth trend over the months
(rw1) and district effects (iid). The script fits it through velmor(...) with the bundled
`bin/keld`, prints the summaries and ends by writing the report of the fit (summary tables and
marginal plots) with the report tool into the directory given as its argument, by default
build/demo-report in the source tree.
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

MODEL = {
    "response": "cases",
    "fixed": ["income"],
    "random": [
        {"id": "month", "model": "rw1", "constr": True},
        {"id": "district", "model": "iid"},
    ],
}


def simulate(rng, districts=200, months=24):
    district = np.repeat(np.arange(1, districts + 1), months)
    month = np.tile(np.arange(1, months + 1), districts)
    population = rng.uniform(0.5, 5.0, districts)[district - 1]
    income = rng.normal(size=district.size)
    trend = 0.4 * np.sin(2 * np.pi * np.arange(months) / months)
    effect = rng.normal(size=districts) * 0.3
    cases = rng.poisson(population * np.exp(0.5 - 0.25 * income + trend[month - 1] + effect[district - 1]))
    data = pd.DataFrame({"cases": cases.astype(float), "income": income, "month": month, "district": district})
    return data, population, trend


def show(result, trend):
    pd.set_option("display.width", 120)
    print("\nFixed effects (simulated: intercept 0.5, income -0.25)")
    print(result.summary_fixed[["mean", "sd", "0.025quant", "0.975quant"]].round(4))
    print("\nHyperparameters")
    print(result.summary_hyperpar[["mean", "sd", "0.025quant", "0.975quant"]].round(3))
    month_effect = result.summary_random["month"]
    comparison = pd.DataFrame({"estimate": month_effect["mean"].round(3), "simulated": (trend - trend.mean()).round(3)})
    print("\nMonthly trend (first 6 months)")
    print(comparison.head(6))
    print("\nLog marginal likelihood")
    print(result.mlik.round(3))
    if result.dic:
        print(f"\nDIC {result.dic['dic']:.2f}, effective number of parameters {result.dic['p.eff']:.2f}")


def main(report_dir=REPORT_DIR):
    rng = np.random.default_rng(7)
    data, population, trend = simulate(rng)
    with tempfile.TemporaryDirectory() as tmp:
        result = velmor.velmor(model=MODEL, family="poisson", data=data, E=population,
                               control={"compute": {"dic": True, "mlik": True}}, working_directory=tmp, keep=True)
        if result.collector_error:
            sys.exit(result.collector_error)
        print("".join(result.logfile or []), end="")
        show(result, trend)
        # The report tool reads the run directory as `python -m velmor.dunmere --model ... --out ...`.
        print()
        dunmere.main(["--model", result.keld_dir, "--out", report_dir])


if __name__ == "__main__":
    main(*sys.argv[1:2])
