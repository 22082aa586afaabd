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
PROG = "python -m velmor.dunmere"  # as run from a shell
HERE = os.path.basename(sys.argv[0])  # the parser's name for itself in this process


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


def broken_run(tmp_path):
    run = tmp_path / "run"
    (run / "results.files").mkdir(parents=True)
    (run / "results.files" / ".ok").touch()  # finished, but without its required files
    return str(run)


@pytest.mark.parametrize("model, line", [
    (lambda tmp: str(tmp / "none"), "argument --model: collect_keld_results returned no results."),
    (broken_run, "argument --model: Missing required file: "),
])
def test_unreadable_run_is_one_line_and_status_1(model, line, tmp_path, capsys):
    assert dunmere.main(["--model", model(tmp_path), "--out", str(tmp_path / "out")]) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.startswith(f"{HERE}: error: {line}") and captured.err.count("\n") == 1
    assert not (tmp_path / "out").exists()


def existing_file(tmp):
    (tmp / "file").write_text("x")
    return str(tmp / "file")


def dangling_link(tmp):
    os.symlink(tmp / "nowhere", tmp / "link")
    return str(tmp / "link")


def table_name_taken(tmp):
    (tmp / "out" / "summary_fixed.csv").mkdir(parents=True)
    return str(tmp / "out")


@pytest.mark.parametrize("out, error", [
    (existing_file, "File exists"),
    (lambda tmp: "/dev/null", "File exists"),
    (dangling_link, "File exists"),
    (lambda tmp: existing_file(tmp) + "/sub", "Not a directory"),
    (table_name_taken, "Is a directory"),
    (lambda tmp: "a\0b", "embedded null character"),
])
def test_unwritable_output_is_one_line_and_status_1(out, error, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: small_results())
    assert dunmere.main(["--model", "m", "--out", out(tmp_path), "--dpi", "20"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"{HERE}: error: argument --out: ") and error in err and err.count("\n") == 1


def test_results_that_cannot_be_drawn_name_the_model(tmp_path, monkeypatch, capsys, plt):
    results = {**small_results(), "marginals.fixed": {"a": None}}
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: results)
    assert dunmere.main(["--model", "m", "--out", str(tmp_path)]) == 1
    assert capsys.readouterr().err == f"{HERE}: error: argument --model: 'NoneType' object is not subscriptable\n"


def test_out_is_taken_as_written(fit_results, tmp_path, monkeypatch, capsys):
    # Plots and tables go to one place: a leading ~ of --out is not expanded for either.
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: fit_results)
    assert dunmere.main(["--model", "m", "--out", "~/x", "--dpi", "20"]) == 0
    assert sorted(os.listdir(tmp_path / "~" / "x")) == sorted(EVERYTHING)
    assert list(home.iterdir()) == []


def test_tables_match_the_table_library(fit_results, tmp_path):
    dunmere.save_summary_tables(fit_results, out_dir=tmp_path)
    for key, stem in [("summary.fixed", "summary_fixed"), ("summary.hyperpar", "summary_hyperpar")]:
        assert (tmp_path / f"{stem}.csv").read_bytes() == fit_results[key].to_csv().encode()
        assert (tmp_path / f"{stem}.html").read_bytes() == fit_results[key].to_html().encode()


@pytest.mark.parametrize("argv, message", [
    (["--dpi", "0"], "argument --dpi: matplotlib cannot draw png images of 5 by 3.2 inches at 0 dots per inch: "
                     "dpi must be positive\n"),
    (["--dpi", "3", "--which", "hyper"], "argument --dpi: matplotlib cannot draw png images of 5 by 3.2 inches at 3 "
                                         "dots per inch: FT_Set_Char_Size "),
    (["--dpi", "2147483648"], "argument --dpi: matplotlib cannot draw png images of 5 by 3.2 inches at 2147483648 "
                              "dots per inch\n"),
])
def test_undrawable_dpi_is_a_usage_error(argv, message, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        dunmere.main(["--model", "m", "--out", "o", *argv])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("argv", [["--dpi", "4"], ["--dpi", "0", "--fmt", "pdf"], ["--dpi", "0", "--which"]])
def test_every_dpi_that_draws_or_is_not_drawn_is_taken(argv):
    # 4 dpi draws; a vector format draws at any resolution; without images the resolution is not used.
    assert dunmere._parse_args(["--model", "m", "--out", "o", *argv]).dpi == int(argv[1])


@pytest.mark.parametrize("cols, message", [
    ("100000", "argument --cols: matplotlib cannot lay out a grid of 100000 columns, 400000 by 2.8 inches, at the "
               "figure's 100 dots per inch: Image size of 40000000x280 pixels is too large. It must be less than "
               "2^23 in each direction.\n"),
    ("20000", "argument --cols: matplotlib cannot draw a png grid of 20000 columns, 80000 by 2.8 inches, at 150 dots "
              "per inch: Image size of 12000000x420 pixels is too large. It must be less than 2^23 in each direction.\n"),
])
def test_undrawable_grid_is_one_line_and_nothing_is_written(cols, message, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: small_results())
    assert dunmere.main(["--model", "m", "--out", str(tmp_path / "out"), "--cols", cols]) == 1
    assert capsys.readouterr().err == f"{HERE}: error: {message}"
    assert list(tmp_path.iterdir()) == []


def test_one_column_grid_of_one_effect(tmp_path, monkeypatch, capsys):
    # The grid is sized by --cols whatever the number of panels: one effect in three columns.
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: small_results(["(Intercept)"]))
    assert dunmere.main(["--model", "m", "--out", str(tmp_path), "--which", "fixed"]) == 0
    assert Image.open(tmp_path / "marginals_fixed_grid.png").size == (1800, 420)  # 12.0 x 2.8 inches at 150 dpi


def failing(error):
    def fail(*args, **kwargs):
        raise error
    return fail


def chained(error, cause):
    error.__cause__ = cause
    return error


@pytest.mark.parametrize("step, error, line", [
    ("ensure_results", chained(ImportError("initialization failed"), ModuleNotFoundError("No module named 'x'")),
     "initialization failed: No module named 'x'"),
    ("ensure_results", chained(RuntimeError("collect_keld_results failed"), OSError(5, "Input/output error")),
     "argument --model: collect_keld_results failed: [Errno 5] Input/output error"),
    ("save_summary_tables", chained(ValueError("bad table"), KeyError("mean")), "argument --model: bad table: 'mean'"),
    ("save_summary_tables", RuntimeError("pandas is required to export summary tables."),
     "pandas is required to export summary tables."),
    ("save_fixed_marginals_grid", MemoryError(), "argument --dpi: MemoryError"),
    ("save_hyper_marginals_individual", chained(PermissionError(13, "Permission denied"), None),
     "argument --out: [Errno 13] Permission denied"),
])
def test_one_line_errors_name_the_option_and_keep_the_cause(step, error, line, tmp_path, monkeypatch, capsys):
    if step != "ensure_results":
        monkeypatch.setattr(dunmere, "ensure_results", lambda entry: small_results())
    monkeypatch.setattr(dunmere, step, failing(error))
    assert dunmere.main(["--model", "m", "--out", str(tmp_path / "out")]) == 1
    assert capsys.readouterr().err == f"{HERE}: error: {line}\n"


def test_missing_matplotlib_names_no_option(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(dunmere, "ensure_results", lambda entry: small_results())
    monkeypatch.setattr(dunmere, "plt", None)
    assert dunmere.main(["--model", "m", "--out", str(tmp_path)]) == 1
    assert capsys.readouterr().err == f"{HERE}: error: matplotlib is required for plotting.\n"


def test_run_as_a_program(fit_dir, tmp_path):
    out = tmp_path / "report"
    proc = subprocess.run([sys.executable, "-m", "velmor.dunmere", "--model", fit_dir, "--out", str(out)],
                          capture_output=True, text=True, env={**os.environ, "MPLBACKEND": "Agg"})
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"Wrote reports to {out}\n", "")
    assert Image.open(out / "marginals_fixed_grid.png").size == (1800, 420)
    assert Image.open(out / "marginal_fixed_x_2_b.png").size == (750, 480)
    proc = subprocess.run([sys.executable, "-m", "velmor.dunmere", "--model", str(tmp_path / "none"), "--out", str(out)],
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"{PROG}: error: argument --model: collect_keld_results returned no results.\n"
    proc = subprocess.run([sys.executable, "-m", "velmor.dunmere"], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stderr.startswith("usage: python -m velmor.dunmere [-h] --model MODEL --out OUT")
    assert "the following arguments are required: --model, --out" in proc.stderr
