"""A small model fit from end to end with the bundled engine.

Simulated counts of disease cases in 200 districts over time: a Poisson likelihood with the
district populations as exposures, an intercept and a covariate, a smooth trend over 24 months
(rw1) and district effects (iid). The model is written with the section writers, fitted by
`bin/keld` and read back with the collection module; the script prints the summaries and ends
by writing the report of the fit (summary tables and marginal plots) with the report tool into
the directory given as its argument, by default build/demo-report in the source tree.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

import velmor
import velmor.dunmere as dunmere
import velmor.sections as sections
from velmor.collect import collect_keld_results
from velmor.create_data_file import create_data_file

KELD = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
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


def write_model(run_dir, district, month, population, income, cases):
    data = os.path.join(run_dir, "data.files")
    os.makedirs(data)
    ini = os.path.join(run_dir, "Model.ini")
    n = cases.size
    rows = np.arange(n, dtype=float)
    sections.keld_problem_section(file=ini, data_dir=data, result_dir=os.path.join(run_dir, "results.files-%10.10d"),
                                  dic=True, mlik=True)
    files = create_data_file(y_orig=cases, E=population, family="poisson", data_dir=data)
    sections.keld_data_section(file=ini, family="poisson", file_data=files["file.data"], file_attr=files["file.attr"],
                               control={"hyper": []}, data_dir=data)
    offset = os.path.join(data, "offset-100000001.dat")
    sections.keld_write_trellan_file(np.column_stack([rows, np.zeros(n)]), offset)
    sections.keld_predictor_section(file=ini, n=n, predictor_spec={"compute": True}, file_offset=offset, data_dir=data)
    for j, (label, column) in enumerate([("(Intercept)", np.ones(n)), ("income", income)], start=1):
        path = os.path.join(data, f"fixed-{j}.dat")
        sections.keld_write_trellan_file(np.column_stack([rows, column]), path)
        sections.keld_linear_section(file=ini, file_fixed=path, label=label, results_dir="fixed.effect%010d" % j)
    for k, (label, model, index, size) in enumerate([("month", "rw1", month, 24), ("district", "iid", district, 200)],
                                                    start=3):
        cov = os.path.join(data, f"rand-{k}-cov.dat")
        sections.keld_write_trellan_file(np.column_stack([np.arange(n), index]).astype(np.int32), cov)
        loc = os.path.join(data, f"rand-{k}-loc.dat")
        sections.keld_write_trellan_file(np.arange(1, size + 1, dtype=float), loc)
        sections.keld_ffield_section(file=ini, file_cov=cov, file_loc=loc, n=size,
                                     random_spec={"id": label, "model": model, "diagonal": 1e-4},
                                     results_dir="random.effect%010d" % k, data_dir=data)
    sections.keld_keld_section(file=ini, keld_spec={}, data_dir=data)
    return ini


def show(result, trend):
    pd.set_option("display.width", 120)
    print("\nFixed effects (simulated: intercept 0.5, income -0.25)")
    print(result["summary.fixed"][["mean", "sd", "0.025quant", "0.975quant"]].round(4))
    print("\nHyperparameters")
    print(result["summary.hyperpar"][["mean", "sd", "0.025quant", "0.975quant"]].round(3))
    month_effect = result["summary.random"]["month"]
    comparison = pd.DataFrame({"estimate": month_effect["mean"].round(3), "simulated": (trend - trend.mean()).round(3)})
    print("\nMonthly trend (first 6 months)")
    print(comparison.head(6))
    print("\nLog marginal likelihood")
    print(result["mlik"].round(3))
    if result.get("dic"):
        print(f"\nDIC {result['dic']['dic']:.2f}, effective number of parameters {result['dic']['p.eff']:.2f}")


def main(report_dir=REPORT_DIR):
    rng = np.random.default_rng(7)
    district, month, population, income, cases, trend = simulate(rng)
    with tempfile.TemporaryDirectory() as tmp:
        run_dir = os.path.join(tmp, "keld.model")
        ini = write_model(run_dir, district, month, population, income, cases)
        proc = subprocess.run([KELD, "-v", "-t0:1", "-P", "compact", ini], capture_output=True, text=True)
        print(proc.stdout, end="")
        if proc.returncode != 0:
            sys.exit(proc.stderr)
        show(collect_keld_results(run_dir, allow_parent=False), trend)
        # The report tool reads the run directory as `python -m velmor.dunmere --model ... --out ...`.
        print()
        dunmere.main(["--model", run_dir, "--out", report_dir])


if __name__ == "__main__":
    main(*sys.argv[1:2])
