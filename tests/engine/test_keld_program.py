"""The bundled engine as a program: command line, results directories, refusals and bad input."""

import os
import subprocess

import numpy as np
import pytest

from engine_run import KELD, EngineRun, precision


def small_model(tmp_path, family="gaussian", **problem):
    rng = np.random.default_rng(1)
    n = 12
    run = EngineRun(tmp_path, n=n, **problem)
    y = rng.poisson(3, n).astype(float) if family in ("poisson", "binomial") else rng.normal(size=n)
    if family == "binomial":
        y = np.minimum(y, 5)
    hyper = [precision()] if family == "gaussian" else []
    run.likelihood(family, y, hyper=hyper, **({"Ntrials": np.full(n, 5.0)} if family == "binomial" else {}))
    run.fixed("(Intercept)", np.ones(n))
    return run


def test_results_directories_count_up_and_end_with_the_marker(tmp_path):
    run = small_model(tmp_path).random("g", "iid", rows=np.arange(12), positions=np.arange(12) % 3, n=3)
    run.write()
    first = run.run()
    assert first.returncode == 0, first.stderr
    assert first.stderr == ""
    assert "results.files-0000000000" in first.stdout.splitlines()[-1]
    second = run.run("-s", "-t2:1", "-P", "twostage")
    assert second.returncode == 0 and second.stdout == ""  # -s: no progress
    assert sorted(m.replace(run.dir, "") for m in run.ok_markers()) == [
        "/results.files-0000000000/.ok", "/results.files-0000000001/.ok"]
    for counter in ("0000000000", "0000000001"):
        ok = os.path.join(run.dir, "results.files-" + counter, ".ok")
        newest = max(os.path.getmtime(os.path.join(b, f)) for b, _, fs in os.walk(os.path.dirname(ok)) for f in fs)
        assert os.path.getmtime(ok) == newest


def refuse_likelihood(run):
    run._likelihoods[0] = ("weibull", run._likelihoods[0][1], [], {}, {})


def refuse_model(run):
    run.random("u", "ar1", rows=np.arange(12), positions=np.arange(12), n=12)


def refuse_prior(run):
    run.random("u", "iid", rows=np.arange(12), positions=np.arange(12) % 4, n=4,
               hyper=[precision(prior="flat", param=())])


def refuse_link(run):
    run._likelihoods[0] = ("binomial", np.ones(12), [], {"link": "probit"}, {"Ntrials": np.full(12, 2.0)})


def refuse_free_predictor_noise(run):
    return {"predictor": {"hyper": [precision(11.0, fixed=False)]}}


def refuse_lincomb(run):
    return {"lincomb": {"lc1": {"(Intercept)": 1.0}}}


UNSUPPORTED = [
    (refuse_likelihood, {}, "likelihood 'weibull'"),
    (refuse_model, {}, "model 'ar1' of random effect 'u'"),
    (refuse_prior, {}, "prior 'flat' of random effect 'u'"),
    (refuse_link, {}, "link 'probit' of likelihood 'binomial'"),
    (refuse_free_predictor_noise, {}, "a free noise precision of the linear predictor"),
    (refuse_lincomb, {}, "linear combinations"),
    (None, {"q": True}, "option 'q'"),
]


@pytest.mark.parametrize("change, problem, reason", UNSUPPORTED, ids=[u[2] for u in UNSUPPORTED])
def test_an_unsupported_model_is_refused_in_one_line(tmp_path, change, problem, reason):
    run = small_model(tmp_path, **problem)
    write = (change(run) if change else None) or {}
    run.write(**write)
    proc = run.run()
    assert proc.returncode == 3
    assert proc.stderr == f"not supported by the bundled engine: {reason}\n"
    assert run.ok_markers() == []
    assert not [d for d in os.listdir(run.dir) if d.startswith("results.files")]


def corrupt_response(run):
    path = os.path.join(run.data_dir, sorted(f for f in os.listdir(run.data_dir) if f.endswith("-data.dat"))[0])
    with open(path, "r+b") as f:
        f.truncate(30)
    return f"keld: the response file '{path}': not a trellan matrix file"


def response_index_out_of_range(run):
    from velmor.sections import keld_write_trellan_file

    path = os.path.join(run.data_dir, sorted(f for f in os.listdir(run.data_dir) if f.endswith("-data.dat"))[0])
    keld_write_trellan_file(np.array([[0.0, 1.0], [12.0, 2.0]]), path)
    return f"keld: the response file '{path}': row 1 holds the position 12.000000; expected a whole number from 0 to 11"


def broken_model_ini(run):
    with open(run.ini, "a") as f:
        f.write("stray line\n")
    return f"keld: Model.ini line {sum(1 for _ in open(run.ini))}: a line outside a section"


@pytest.mark.parametrize("damage", [corrupt_response, response_index_out_of_range, broken_model_ini])
def test_bad_input_fails_with_the_reason_and_no_results(tmp_path, damage):
    run = small_model(tmp_path)
    run.write()
    message = damage(run)
    proc = run.run()
    assert proc.returncode == 1
    assert proc.stderr == message + "\n"
    assert not [d for d in os.listdir(run.dir) if d.startswith("results.files")]


@pytest.mark.parametrize("args, message", [
    ([], "keld: no model description (Model.ini) given"),
    (["-x", "Model.ini"], "keld: unknown option '-x'"),
    (["-P", "fast", "Model.ini"], "keld: -P takes classic, twostage or compact, not 'fast'"),
    (["-tmany", "Model.ini"], "keld: -t takes a thread count such as 0:1, not 'many'"),
])
def test_bad_command_line(args, message):
    proc = subprocess.run([KELD, *args], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[0] == message


def test_a_missing_model_description(tmp_path):
    path = str(tmp_path / "Model.ini")
    proc = subprocess.run([KELD, path], capture_output=True, text=True)
    assert proc.returncode == 1
    assert proc.stderr == f"keld: cannot read the model description '{path}'\n"


def test_a_search_that_stops_short_of_the_mode_fails_in_one_line(tmp_path):
    """Started 450 units below its mode, the log precision cannot get there in the optimiser's
    iterations (at most 2 units each): no results, one line saying where and why."""
    run = small_model(tmp_path)
    run.write(mode={"theta": [-450.0]})
    proc = run.run()
    assert proc.returncode == 1
    assert proc.stderr.startswith("keld: the hyperparameter search stopped before the mode at theta = (")
    assert proc.stderr.endswith(": its 200 iterations ran out\n") and proc.stderr.count("\n") == 1
    assert run.ok_markers() == []
    assert not [d for d in os.listdir(run.dir) if d.startswith("results.files")]


def besag_without_edges(run):
    run.random("area", "besag", rows=np.arange(12), positions=np.arange(12) % 4, n=4, graph=np.zeros((4, 4)))
    return ("keld: the fit failed: block 'area': the graph of a besag model has no edges, so that no node has a "
            "neighbour and the model gives their values no prior; give the graph its edges, or use model iid")


@pytest.mark.parametrize("change", [besag_without_edges])
def test_a_model_without_a_prior_fails_saying_what_is_wrong(tmp_path, change):
    run = small_model(tmp_path)
    message = change(run)
    run.write()
    proc = run.run()
    assert proc.returncode == 1
    assert proc.stderr == message + "\n"
    assert not [d for d in os.listdir(run.dir) if d.startswith("results.files")]
