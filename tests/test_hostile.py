"""Hostile and careless calls: self-referring containers, named pipes and devices where files are
expected, wrong kinds, unencodable texts, numbers out of range and truncated files.

Each call runs in a child process limited to 10 s and a 2 GB address space, and must end in a
clean exception of the expected type (with a message a user can read) or in the expected result:
never a crash, a hang, an unbounded read or an internal error. The cases run a batch to a child;
a case that hangs or kills its child is reported and the batch goes on in a new child.
"""

import json
import os
import selectors
import subprocess
import sys
import time

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CASE_SECONDS = 10
START_SECONDS = 60  # importing the package in a fresh interpreter, before the first case
MEMORY_BYTES = 2 * 1024**3

# (id, code, expected): the code runs with `tmp` (an empty directory of its own), `fifo()` (a new
# named pipe in it), `write(name, data)` (a file in it), numpy as np, os, the package's modules
# and the test helpers of results_writer. `expected` is ("raises", type, pattern) or ("result",
# check), where `check` is an expression over `result`, the value the code left in `result`.
CASES = [
    # Recursion over the caller's containers stops with the interpreter's guard.
    ("trim-sparse-matrix", "import scipy.sparse as s; utils.keld_trim(s.csr_matrix((3, 5)))",
     ("raises", "RecursionError", "maximum recursion depth")),
    ("trim-self-containing-list", "l = []; l.append(l); utils.keld_trim(l)",
     ("raises", "RecursionError", "maximum recursion depth")),
    ("trim-list-nested-100000-deep",
     "l = ['x']\nfor _ in range(100000): l = [l]\nutils.keld_trim(l)",
     ("raises", "RecursionError", "maximum recursion depth")),
    ("trim-nested-within-the-limit", "result = utils.keld_trim([[[' a ']], ' b\\t'])",
     ("result", "result == [[['a']], 'b']")),

    # Named pipes and devices are refused where a regular file is read or appended to.
    ("readLines-fifo", "utils.keld_readLines(fifo())", ("raises", "OSError", "not a regular file")),
    ("readLines-dev-zero", "utils.keld_readLines('/dev/zero')", ("raises", "OSError", "not a regular file")),
    ("readLines-directory", "utils.keld_readLines(tmp)", ("raises", "IsADirectoryError", "")),
    ("read-state-fifo", "utils.keld_read_state(fifo())", ("raises", "OSError", "not a regular file")),
    ("read-state-dev-zero", "utils.keld_read_state('/dev/zero')", ("raises", "OSError", "not a regular file")),
    ("read-graph-fifo", "from velmor.read_graph import keld_read_graph; keld_read_graph(fifo())",
     ("raises", "OSError", "not a regular file")),
    ("collect-read-lines-fifo", "collect._read_lines(fifo())", ("raises", "OSError", "not a regular file")),
    ("collect-read-lines-dev-zero", "collect._read_lines('/dev/zero')", ("raises", "OSError", "not a regular file")),
    ("collect-float64-fifo", "collect._read_float64_auto(fifo())", ("raises", "OSError", "not a regular file")),
    ("collect-numeric-dev-zero", "collect._read_numeric_text_or_binary('/dev/zero')",
     ("raises", "OSError", "not a regular file")),
    ("collect-trellan-fifo", "result = collect._read_trellan(fifo())", ("result", "result is None")),
    ("collect-pbm-fifo", "result = collect._read_pbm_pixels(fifo())", ("result", "result is None")),
    ("section-writer-fifo", "sections.keld_keld_section(file=fifo(), keld_spec={}, data_dir='data')",
     ("raises", "OSError", "not a regular file")),
    ("section-writer-dev-zero", "sections.keld_keld_section(file='/dev/zero', keld_spec={}, data_dir='data')",
     ("raises", "OSError", "not a regular file")),
    ("collect-log-fifo",
     "res = Results(tmp).minimal(); collect.collect_keld_results(res.run_dir, file_log=fifo())",
     ("raises", "OSError", "not a regular file")),
    ("collect-log-dev-zero",
     "res = Results(tmp).minimal(); collect.collect_keld_results(res.run_dir, file_log='/dev/zero')",
     ("raises", "OSError", "not a regular file")),
    ("lincomb-count-file-is-a-fifo",
     "res = Results(tmp); res.write('lincomb.x/summary.dat', b''); os.mkfifo(res.join('lincomb.x/N'))\n"
     "result = collect._collect_lincomb(res.path, False)['summary.lincomb']",
     ("result", "result.shape == (0, 3)")),
    ("misc-link-file-on-dev-zero",
     "res = Results(tmp); os.makedirs(res.join('misc'))\n"
     "os.symlink('/dev/zero', res.join('linkfunctions.link')); collect._collect_misc(res.path)",
     ("raises", "OSError", "not a regular file")),
    ("misc-link-file-with-3-GB-after-its-fields",
     "res = Results(tmp); os.makedirs(res.join('misc')); res.write('linkfunctions.names', 'a\\nb\\n')\n"
     "p = res.write('linkfunctions.link', np.array([2], '<i4').tobytes() + np.array([0.0, 1.0]).tobytes())\n"
     "os.truncate(res.join('linkfunctions.link'), 3 * 2**30)\n"
     "result = collect._collect_misc(res.path)",
     ("result", "list(result['linkfunctions']['link']) == [1.0, 2.0] and list(result['family']) == [1.0, 2.0]")),

    # The reference model of a fit: a special file is refused at once and counts as no reference.
    ("reference-model-ini-fifo",
     "import warnings, velmor._api as api\n"
     "with warnings.catch_warnings(record=True) as seen:\n"
     "    warnings.simplefilter('always'); names = api._parse_reference_model_ini(fifo())\n"
     "result = (names, [str(w.message) for w in seen])",
     ("result", "result[0] == {'data': {}, 'predictor': {}, 'fixed': [], 'random': []} "
                "and len(result[1]) == 1 and 'pipe1' in result[1][0] and 'not a regular file' in result[1][0]")),
    ("reference-run-directory-with-a-fifo-model-ini",
     "import warnings, velmor._api as api\n"
     "os.mkdir(os.path.join(tmp, 'keld.model')); os.mkfifo(os.path.join(tmp, 'keld.model', 'Model.ini'))\n"
     "with warnings.catch_warnings(record=True) as seen:\n"
     "    warnings.simplefilter('always')\n"
     "    names = api._parse_reference_model_ini(api._resolve_reference_path(tmp, None))\n"
     "result = (names, len(seen))",
     ("result", "result == ({'data': {}, 'predictor': {}, 'fixed': [], 'random': []}, 1)")),
    ("fit-beside-a-fifo-model-ini-in-a-shared-parent",
     "import contextlib, io, warnings, velmor._api as api\n"
     "os.mkdir(os.path.join(tmp, 'keld.model-x')); os.mkfifo(os.path.join(tmp, 'keld.model-x', 'Model.ini'))\n"
     "with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings(record=True) as seen:\n"
     "    warnings.simplefilter('always')\n"
     "    fit = api.velmor(model={'response': 'y'}, data={'y': [0.5, 1.0, 2.0]}, dry_run=True,\n"
     "                     working_directory=os.path.join(tmp, 'work'))\n"
     "result = (fit.call, [str(w.message) for w in seen])",
     ("result", "result[0] == '(dry run: built Model.ini and data files)' and len(result[1]) == 1 "
                "and os.path.join('keld.model-x', 'Model.ini') in result[1][0]")),
    ("fit-reusing-names-from-dev-zero",
     "import contextlib, io, warnings, velmor._api as api\n"
     "with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings(record=True) as seen:\n"
     "    warnings.simplefilter('always')\n"
     "    fit = api.velmor(model={'response': 'y'}, data={'y': [0.5, 1.0, 2.0]}, dry_run=True,\n"
     "                     working_directory=tmp, reuse_filenames_from='/dev/zero')\n"
     "result = [str(w.message) for w in seen]",
     ("result", "len(result) == 1 and '/dev/zero' in result[0]")),

    # No internal error reaches the caller.
    ("interpret-vector-text", "binary_io.keld_interpret_vector('x')", ("raises", "ValueError", "could not convert")),
    ("interpret-vector-list-dict", "binary_io.keld_interpret_vector_list({})", ("raises", "TypeError", "dict")),
    ("collect-interpret-vector-list-texts", "collect._interpret_vector_list(np.array(['a']))",
     ("raises", "ValueError", "could not convert")),
    ("secsep-lone-surrogate", "sections.keld_secsep('\\ud800')", ("raises", "UnicodeEncodeError", "surrogate")),
    ("trellan-path-with-escaped-byte",
     "result = sections.keld_write_trellan_file(np.eye(2), os.path.join(tmp, '\\udcff'))",
     ("result", "result is None and os.path.exists(os.path.join(os.fsencode(tmp), b'\\xff'))")),
    ("data-file-directory-lone-surrogate",
     "from velmor.create_data_file import create_data_file\n"
     "create_data_file(y_orig=np.array([1.0, 2.0]), family='gaussian', data_dir='\\ud800')",
     ("raises", "UnicodeEncodeError", "surrogates not allowed")),
    ("data-file-directory-escaped-byte",
     "from velmor.create_data_file import create_data_file\n"
     "d = os.path.join(tmp, '\\udcff'); os.mkdir(d)\n"
     "result = create_data_file(y_orig=np.array([1.0, 2.0]), family='gaussian', data_dir=d)",
     ("result", "os.path.exists(os.path.join(os.fsencode(tmp), b'\\xff', b'lik-1-data.dat'))")),
    ("mode-block-huge-row-count",
     "p = write('mode.dat', np.array([3, 0, 1, 2], '<f8').tobytes()); result = collect._read_mode_block(p, -10**30)",
     ("result", "result is None")),
    ("num-width-beyond-index", "utils.keld_num([1, 2], width=2**64)",
     ("raises", "OverflowError", "cannot fit 'int' into an index-sized integer")),
    ("num-width-beyond-memory", "utils.keld_num([1, 2], width=2**40, digits=4)",
     ("raises", "MemoryError", "cannot allocate a text of width 1099511627776")),
    ("replicate-list-beyond-memory", "utils.keld_replicate_list([1, 2], 2**31)",
     ("raises", "MemoryError", "cannot allocate a list of 2147483648 repetitions")),
    ("readLines-truncated", "utils.keld_readLines(write('lines', b'\\x02\\x00\\x00\\x00\\x01\\x00'))",
     ("raises", "struct.error", "unpack requires a buffer of 4 bytes")),
    ("read-state-truncated", "utils.keld_read_state(write('state', b'\\x00' * 10))",
     ("raises", "struct.error", "unpack requires a buffer of 4 bytes")),
    ("fit-family-lone-surrogate",
     "import contextlib, io, velmor._api as api\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    api.velmor(model={'response': 'y'}, family='gau\\udcffssian', data={'y': [0.5, 1.0]})",
     ("raises", "api.VelmorError", "gau\udcffssian")),
    ("fit-control-fixed-key-lone-surrogate",
     "import contextlib, io, velmor._api as api\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    api.velmor(model={'response': 'y'}, data={'y': [0.5, 1.0]}, control_fixed={'\\udcff': 1})",
     ("raises", "api.VelmorError", "unsupported key\\(s\\): \udcff")),
    ("fit-control-key-none",
     "import contextlib, io, velmor._api as api\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    api.velmor(model={'response': 'y'}, data={'y': [0.5, 1.0]}, control={None: {'dic': True}},\n"
     "               working_directory=tmp, dry_run=True)",
     ("raises", "AttributeError", "control keys must be texts")),
    ("work-parent-lone-surrogate-below-a-file",
     "import velmor._api as api; api._resolve_work_parent(os.path.join(write('f', b''), '\\udcff'))",
     ("raises", "api.VelmorError", "^Failed to prepare Velmor working directory at '.*\udcff'")),
    ("reference-root-names-a-file",
     "import velmor._api as api; os.environ['VELMOR_REFERENCE_ROOT'] = write('f', b'')\n"
     "try:\n    api._resolve_reference_path(None, tmp)\nfinally:\n    del os.environ['VELMOR_REFERENCE_ROOT']",
     ("raises", "NotADirectoryError", "Not a directory")),

    # Damaged sparse matrices are refused before scipy's conversions index them.
    ("qinv-csr-index-pointer-out-of-range",
     "import scipy.sparse as sp; from velmor.qinv import qinv\n"
     "m = sp.csr_matrix(np.eye(3)); m.indptr[1] = 10**6; qinv(m)",
     ("raises", "ValueError", "^Q is a malformed sparse matrix: indptr")),
    ("scale-model-coo-negative-index",
     "import scipy.sparse as sp; from velmor.scale_model import scale_model\n"
     "m = sp.coo_matrix(np.eye(3)); m.col[:] = -7; scale_model(m)",
     ("raises", "ValueError", "^Q is a malformed sparse matrix: negative")),
    ("scale-model-internal-bsr-index-out-of-range",
     "import scipy.sparse as sp; from velmor.scale_model import scale_model_internal\n"
     "m = sp.bsr_matrix(np.eye(4), blocksize=(2, 2)); m.indices[0] = 10**6; scale_model_internal(m)",
     ("raises", "ValueError", "^Q is a malformed sparse matrix: ")),
    ("qsample-csc-index-out-of-range",
     "import scipy.sparse as sp; from velmor.sampling import keld_qsample\n"
     "m = sp.csc_array(np.eye(3)); m.indices[1] = 10**6; keld_qsample(m, np.zeros(3))",
     ("raises", "ValueError", "^Q is a malformed sparse matrix: indices")),

    # Prior and report arguments out of any usable range.
    ("det-rankdef-beyond-64-bits", "import velmor.ravelin as rv; rv.sparse_det_bym(np.eye(2), rankdef=10**400)",
     ("raises", "OverflowError", "^rankdef is too large")),
    ("phi-rankdef-beyond-64-bits",
     "import velmor.ravelin as rv; rv.ravelin_phi(eigenvalues=[1.0], marginal_variances=1.0, rankdef=2**64, alpha=0.5)",
     ("raises", "OverflowError", "^rankdef is too large")),
    ("report-grid-huge-column-count",
     "import matplotlib; matplotlib.use('Agg'); import velmor.dunmere as d\n"
     "d.plot_fixed_marginals({'marginals.fixed': {'a': {'x': [0, 1], 'y': [1, 1]}}}, ncols=10**9)",
     ("raises", "ValueError", "^ncols=1000000000: matplotlib cannot lay out a grid of 1000000000 columns")),
    ("report-dpi-beyond-int",
     "import matplotlib; matplotlib.use('Agg'); import velmor.dunmere as d\n"
     "d.save_fixed_marginals_individual({'marginals.fixed': {'a': {'x': [0, 1], 'y': [1, 1]}}}, out_dir=tmp, dpi=2**31)",
     ("raises", "ValueError", "^dpi=2147483648: matplotlib cannot draw png images")),

    # Texts without a UTF-8 form in messages.
    ("tmarginal-method-lone-surrogate",
     "from velmor.pure.marginal_utils import keld_tmarginal\n"
     "keld_tmarginal(np.exp, np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 1.0]]), method='\\udcff')",
     ("raises", "ValueError", "method must be 'quantile' or 'linear'")),
    ("random-weights-label-lone-surrogate",
     "from velmor.safety.exposure import enforce_random_weights_values; from velmor.safety import SafetyError\n"
     "enforce_random_weights_values([np.inf], '\\udcff')",
     ("raises", "SafetyError", "random effect '\\udcff' weights must be finite")),

    # Counts an engine can write are built, and an allocation too large says what it was for.
    ("predictor-names-beyond-memory",
     "res = Results(tmp); element_block(res, 'predictor', means=[1.0], sds=[1.0], size=(2**31 - 1, 0, 0, 1, 1))\n"
     "collect._collect_predictor(res.path)",
     ("raises", "MemoryError", "allocate")),
    ("random-count-beyond-memory",
     "res = Results(tmp); element_block(res, 'random.effect1', tag='a', count='1e9')\n"
     "collect._collect_random(res.path)",
     ("raises", "MemoryError", "allocate")),
]

CHILD = r"""
import json, os, re, resource, struct, sys, tempfile, traceback
resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
sys.path.insert(0, TESTS)
import numpy as np
import velmor.binary_io as binary_io
import velmor.collect as collect
import velmor.sections as sections
import velmor.utils as utils
from results_writer import Results, element_block

INTERNAL = ("Internal error", "Unable to cast", "C ssize_t", "C long", "error_already_set")
print(json.dumps({"ready": True}), flush=True)
for case_id, code, expected in json.loads(sys.stdin.readline()):
    tmp = tempfile.mkdtemp()
    counter = [0]

    def fifo():
        counter[0] += 1
        path = os.path.join(tmp, "pipe%d" % counter[0])
        os.mkfifo(path)
        return path

    def write(name, data):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    ns = dict(globals(), tmp=tmp, fifo=fifo, write=write)
    report = {"id": case_id}
    try:
        exec(code, ns)
    except BaseException as exc:
        text = str(exc)
        report["raised"] = "%s: %s" % (type(exc).__qualname__, text[:300])
        if expected[0] == "raises":
            ok = isinstance(exc, eval(expected[1], ns)) and re.search(expected[2], text) is not None
            report["ok"] = bool(ok and text and not any(s in text for s in INTERNAL))
        else:
            report["ok"] = False
    else:
        if expected[0] == "result":
            try:
                report["ok"] = bool(eval(expected[1], dict(ns, result=ns.get("result"))))
            except Exception as exc:
                report["ok"] = False
                report["raised"] = "check: %r" % exc
            report["result"] = repr(ns.get("result"))[:300]
        else:
            report["ok"] = False
            report["result"] = repr(ns.get("result"))[:300]
    print(json.dumps(report), flush=True)
"""


def _run_batch(cases):
    """Runs `cases` in one child; returns the reports it gave and, for a case it did not finish
    (a hang or a crash), a report saying so. Cases after such a case are not run."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    source = CHILD.replace("MEMORY", str(MEMORY_BYTES)).replace("TESTS", repr(TESTS_DIR))
    child = subprocess.Popen([sys.executable, "-c", source], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, text=True)
    reports = {}
    selector = selectors.DefaultSelector()
    selector.register(child.stdout, selectors.EVENT_READ)
    try:
        deadline = time.monotonic() + START_SECONDS
        started = False
        pending = list(cases)
        while pending:
            remaining = deadline - time.monotonic()
            line = child.stdout.readline() if remaining > 0 and selector.select(remaining) else None
            if not line:
                child.kill()
                child.wait()
                if not started:
                    raise RuntimeError("the child did not start: " + child.stderr.read()[-2000:])
                why = "hung for %d s" % CASE_SECONDS if line is None else "killed the interpreter (%s)" % child.returncode
                reports[pending[0][0]] = {"id": pending[0][0], "ok": False, "raised": why}
                return reports
            report = json.loads(line)
            if report.get("ready"):
                started = True
                child.stdin.write(json.dumps(cases) + "\n")
                child.stdin.flush()
            else:
                reports[report["id"]] = report
                pending = [c for c in pending if c[0] != report["id"]]
            deadline = time.monotonic() + CASE_SECONDS
        return reports
    finally:
        selector.close()
        if child.poll() is None:
            child.kill()
        child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            stream.close()


@pytest.fixture(scope="module")
def reports():
    out = {}
    pending = [list(c) for c in CASES]
    while pending:
        out.update(_run_batch(pending))
        pending = [c for c in pending if c[0] not in out]
    return out


@pytest.mark.parametrize("case_id, code, expected", CASES, ids=[c[0] for c in CASES])
def test_hostile_call(reports, case_id, code, expected):
    report = reports[case_id]
    assert report["ok"], f"{code!r} expected {expected}, got {report}"
