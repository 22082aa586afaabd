"""The command line: python -m velmor.dunmere --model RUN_DIR --out DIR [options]."""

import os
import subprocess
import sys

import pytest
from PIL import Image

import velmor.dunmere as dunmere
from report_data import small_results

FIXED_PLOTS = ["marginal_fixed__Intercept_.png", "marginal_fixed_x1.png", "marginal_fixed_x_2_b.png"]
HYPER_PLOTS = ["marginal_hyper_Precision_for_group.png", "marginal_hyper_Precision_for_the_Gaussian_observations.png"]
FIXED_TABLES = ["summary_fixed.csv", "summary_fixed.html"]
HYPER_TABLES = ["summary_hyperpar.csv", "summary_hyperpar.html"]
GRID = ["marginals_fixed_grid.png"]
EVERYTHING = GRID + FIXED_PLOTS + HYPER_PLOTS + FIXED_TABLES + HYPER_TABLES


@pytest.mark.parametrize("argv, message", [
    ([], "the following arguments are required: --model, --out"),
    (["--out", "o"], "the following arguments are required: --model"),
    (["--model", "m", "--out", "o", "--colour", "red"], "unrecognized arguments: --colour red"),
    (["--model", "m", "--out", "o", "--which", "random"], "argument --which: invalid choice: 'random'"),
    (["--model", "m", "--out", "o", "--dpi", "72.5"], "argument --dpi: invalid int value: '72.5'"),
    (["--model", "m", "--out", "o", "--cols", "two"], "argument --cols: invalid int value: 'two'"),
    (["--model", "m", "--out", "o", "--fmt", "png/../../x"],
     "argument --fmt: Unsupported image format 'png/../../x'; matplotlib writes "),
])
def test_usage_errors_exit_2(argv, message, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        dunmere.main(argv)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: ") and message in err
    assert list(tmp_path.iterdir()) == []


def test_options_and_defaults():
    args = dunmere._parse_args(["--model", "m", "--out", "o"])
    assert vars(args) == {"model": "m", "out": "o", "which": ["fixed", "hyper"], "fmt": "png", "dpi": 150, "cols": 3}
    args = dunmere._parse_args(["--mod=m", "--out", "o", "--which", "fixed", "fixed", "--which", "hyper",
                                "--dpi", "90", "--dpi", "100", "--fmt", "SVG"])
    assert (args.model, args.which, args.dpi, args.fmt) == ("m", ["hyper"], 100, "SVG")


def test_help_exits_0(capsys):
    with pytest.raises(SystemExit) as stop:
        dunmere._parse_args(["--help"])
    assert stop.value.code == 0
    out = capsys.readouterr().out
    for text in ("Create plots/tables for Velmor results without altering original outputs.", "--model MODEL",
                 "--out OUT", "--which [{fixed,hyper} ...]", "--fmt FMT", "--dpi DPI", "--cols COLS"):
        assert text in out


@pytest.mark.parametrize("which, expected", [
    ([], EVERYTHING),
    (["--which"], []),
    (["--which", "hyper"], HYPER_PLOTS + HYPER_TABLES),
    (["--which", "fixed", "fixed"], GRID + FIXED_PLOTS + FIXED_TABLES),
    (["--which", "fixed", "--which", "hyper"], HYPER_PLOTS + HYPER_TABLES),
])
def test_which_selects_the_files(which, expected, fit_dir, tmp_path, capsys):
    out = tmp_path / "report"
    assert dunmere.main(["--model", os.path.dirname(fit_dir), "--out", f"{out}/", "--dpi", "30", *which]) == 0
    assert sorted(os.listdir(out)) == sorted(expected)
    assert capsys.readouterr().out == f"Wrote reports to {out}\n"


def test_cols_and_format_reach_the_grid(fit_results, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: fit_results)
    dunmere.main(["--model", "m", "--out", str(tmp_path), "--which", "fixed", "--cols", "2", "--dpi", "50"])
    assert Image.open(tmp_path / "marginals_fixed_grid.png").size == (400, 280)  # 8.0 x 5.6 inches
    dunmere.main(["--model", "m", "--out", str(tmp_path), "--fmt", "svg", "--dpi", "50"])
    assert {name.rsplit(".", 1)[1] for name in os.listdir(tmp_path)} == {"png", "svg", "csv", "html"}


@pytest.mark.parametrize("marginals", [None, {}])
def test_run_without_fixed_effects_writes_the_whole_report(marginals, tmp_path, monkeypatch, capsys):
    results = {**small_results(["a"]), "summary.fixed": None, "marginals.fixed": marginals}
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: results)
    assert dunmere.main(["--model", "m", "--out", str(tmp_path), "--dpi", "30"]) == 0
    assert sorted(os.listdir(tmp_path)) == ["marginal_hyper_prec.png"] + HYPER_TABLES
    assert capsys.readouterr().out.startswith("Wrote reports to ")


def test_missing_run_stops_before_the_output_directory(tmp_path):
    with pytest.raises(RuntimeError, match="collect_keld_results returned no results."):
        dunmere.main(["--model", str(tmp_path / "none"), "--out", str(tmp_path / "out")])
    assert not (tmp_path / "out").exists()


def test_run_as_a_program(fit_dir, tmp_path):
    out = tmp_path / "report"
    proc = subprocess.run([sys.executable, "-m", "velmor.dunmere", "--model", fit_dir, "--out", str(out)],
                          capture_output=True, text=True, env={**os.environ, "MPLBACKEND": "Agg"})
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"Wrote reports to {out}\n", "")
    assert Image.open(out / "marginals_fixed_grid.png").size == (1800, 420)
    assert Image.open(out / "marginal_fixed_x_2_b.png").size == (750, 480)
    proc = subprocess.run([sys.executable, "-m", "velmor.dunmere"], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stderr.startswith("usage: python -m velmor.dunmere [-h] --model MODEL --out OUT")
    assert "the following arguments are required: --model, --out" in proc.stderr
