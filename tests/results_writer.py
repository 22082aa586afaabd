"""Writes engine results directories for tests, in exactly the formats of docs/engine-results.md.

Everything here is plain numpy and struct, written apart from the C++ readers so that a test
compares two independent readings of the contract. The byte-level writers return bytes; the
`Results` builder places files in a results directory.

    res = Results(tmp_path)                 # tmp_path/keld.model/results.files-0000000000
    res.offsets([0.0, 0.0]).theta_mode([0.1, 0.2]).ok()
    res.write("fixed.effect0000000001/quantiles.dat", quantile_block([0.025, 0.975], [[1.0, 2.0]]))
"""

import os
import struct

import numpy as np

from formats import trellan_bytes  # noqa: F401  (re-exported: the trellan matrix file)


# --- float64 vector files -------------------------------------------------------------------

def f64_plain(values):
    """The plain form: the values as little-endian float64, nothing else."""
    return np.asarray(values, dtype="<f8").reshape(-1).tobytes()


def f64_counted(values):
    """The counted form: an int32 count, then the values (at least one)."""
    values = np.asarray(values, dtype="<f8").reshape(-1)
    assert values.size >= 1, "a counted float64 vector file holds at least one value"
    return struct.pack("<i", values.size) + values.tobytes()


# --- engine vector files (velmor.binary_io layouts, written in the plain form) --------------

def record_vector(rows):
    """A record vector: each record is its width followed by its values; all of one width."""
    out = []
    for row in rows:
        row = [float(v) for v in row]
        out.append(float(len(row)))
        out.extend(row)
    return f64_plain(out)


def vector_list(densities):
    """A vector of vectors: per element a count n, then n (x, y) pairs."""
    out = []
    for d in densities:
        d = np.asarray(d, dtype=float).reshape(-1, 2)
        out.append(float(d.shape[0]))
        out.extend(d.reshape(-1).tolist())
    return f64_plain(out)


def quantile_block(labels, values):
    """quantiles.dat or cdf.dat of a block: one record per probability (or point) made of the
    pairs (p, value of element i). `values[i][r]` is element i at label r."""
    values = np.asarray(values, dtype=float).reshape(-1, len(labels))
    rows = []
    for r, p in enumerate(labels):
        rec = []
        for i in range(values.shape[0]):
            rec += [p, values[i, r]]
        rows.append(rec)
    return record_vector(rows)


def mode_block(modes):
    """mode.dat of a block: one record of the pairs (0, mode of element i)."""
    rec = []
    for m in modes:
        rec += [0.0, m]
    return record_vector([rec])


def summary_triples(ids, means, sds):
    """summary.dat of a block: flat (ID, mean, sd) triples."""
    return f64_plain(np.column_stack([ids, means, sds]).reshape(-1))


# --- text -----------------------------------------------------------------------------------

def text(lines, end="\n"):
    """UTF-8 text: each line followed by `end`."""
    return "".join(line + end for line in lines).encode("utf-8")


# --- the directory --------------------------------------------------------------------------

class Results:
    """A run directory with one results directory under construction.

    `root` is the parent directory; the run directory is `root/run_name` and the results
    directory `results.files-` plus the counter in ten digits (or `results.files` when
    `counter` is None). Nothing is marked complete until `ok()` is called.
    """

    def __init__(self, root, run_name="keld.model", counter=0):
        self.run_dir = os.path.join(str(root), run_name)
        name = "results.files" if counter is None else "results.files-%010d" % counter
        self.path = os.path.join(self.run_dir, name)
        os.makedirs(self.path, exist_ok=True)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def write(self, relpath, data):
        """Writes bytes (or text, as UTF-8) at `relpath`, creating directories on the way."""
        full = self.join(relpath)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(full, "wb") as f:
            f.write(data)
        return self

    def ok(self):
        return self.write(".ok", b"")

    def offsets(self, values):
        return self.write(os.path.join("totaloffset", "totaloffset.dat"), f64_plain(values))

    def theta_mode(self, theta):
        """`.theta_mode`: the count, then the hyperparameter mode."""
        return self.write(".theta_mode", f64_plain([len(theta), *theta]))

    def x_mode(self, x):
        return self.write(".x_mode", f64_plain([len(x), *x]))

    def gitid(self, line):
        return self.write(".gitid", text([line]))

    def cpu_intern(self, lines):
        return self.write("cpu-intern", text(lines))

    def dryrun(self, lines):
        return self.write("dryrun", text(lines))

    def joint(self, rows):
        """`joint.dat`: one line of blank-separated numbers per integration point."""
        return self.write("joint.dat", text([" ".join(repr(float(v)) for v in row) for row in rows]))

    def theta_tags(self, tags):
        return self.write(os.path.join("misc", "theta-tags"), text(tags))

    def minimal(self):
        """The smallest complete results directory: offsets and the marker."""
        return self.offsets([]).ok()


# --- summary blocks (fixed effects, random effects, linear combinations, predictor, ---------
# --- hyperparameters) ------------------------------------------------------------------------

def size_dat(n, N=0, Ntotal=0, ngroup=1, nrep=1):
    """size.dat of a block: the five sizes n, N, Ntotal, ngroup, nrep (plain form)."""
    return f64_plain([n, N, Ntotal, ngroup, nrep])


def hyperpar_pairs(pairs):
    """quantiles.dat or cdf.dat of a hyperparameter: the header (0, number of pairs), then the
    (p, value) pairs."""
    flat = [v for pair in pairs for v in pair]
    return f64_plain([0.0, float(len(pairs)), *flat])


def hyperpar_mode(mode):
    """mode.dat of a hyperparameter: (0, 1, 0, mode)."""
    return f64_plain([0.0, 1.0, 0.0, mode])


def element_block(res, name, *, means=None, sds=None, ids=None, quantiles=None, modes=None, cdf=None,
                  kld=None, densities=None, tag=None, model=None, size=None, id_names=None, names=None,
                  count=None):
    """A block directory of elements under `res` (random effect, SPDE block, linear combination or
    predictor). `quantiles` and `cdf` are (labels, values[element][label]); `kld` one value per
    element; `densities` one (x, y) pair list per element; `size` the five sizes; `count` the
    text of N. Only the files whose arguments are given are written."""
    def put(file, data):
        res.write(os.path.join(name, file), data)

    if means is not None:
        ids = list(range(1, len(means) + 1)) if ids is None else ids
        put("summary.dat", summary_triples(ids, means, sds))
    if quantiles is not None:
        put("quantiles.dat", quantile_block(*quantiles))
    if modes is not None:
        put("mode.dat", mode_block(modes))
    if cdf is not None:
        put("cdf.dat", quantile_block(*cdf))
    if kld is not None:
        put("symmetric-kld.dat", f64_plain([v for i, k in enumerate(kld) for v in (i, k)]))
    if densities is not None:
        put("marginal-densities.dat", vector_list(densities))
    for file, lines in (("TAG", tag), ("MODEL", model), ("id-names.dat", id_names), ("NAMES", names),
                        ("N", count)):
        if lines is not None:
            put(file, text([lines] if isinstance(lines, str) else lines))
    if size is not None:
        put("size.dat", size_dat(*size))
    return res


def single_block(res, name, *, tag=None, summary=None, quantiles=None, mode=None, cdf=None, kld=None,
                 density=None):
    """A directory of one element (a fixed effect): `summary` the raw values of summary.dat (the
    engine writes (ID, mean, sd)); `quantiles` and `cdf` (p, value) pairs, written as records of
    width 2; `mode` one value; `kld` the raw values of symmetric-kld.dat; `density` (x, y) pairs."""
    def put(file, data):
        res.write(os.path.join(name, file), data)

    if tag is not None:
        put("TAG", text([tag]))
    if summary is not None:
        put("summary.dat", f64_plain(summary))
    if quantiles is not None:
        put("quantiles.dat", record_vector(quantiles))
    if mode is not None:
        put("mode.dat", record_vector([[0.0, mode]]))
    if cdf is not None:
        put("cdf.dat", record_vector(cdf))
    if kld is not None:
        put("symmetric-kld.dat", f64_plain(kld))
    if density is not None:
        put("marginal-densities.dat", record_vector(density))
    return res


# --- fit diagnostics and the misc block ------------------------------------------------------

def scattered(n, records):
    """cpo/*.dat, po/po.dat: the count n, then the records (position, value, ...) flattened, in
    the plain form."""
    return f64_plain([n, *[v for rec in records for v in rec]])


def configs_postopt(n, pairs, blocks, *, ntheta=0, constraints=None, nconfig=None):
    """misc/config/configs.dat. `pairs` is the list of stored (row, column) pairs; each block is
    a dict with log_post, log_post_orig, theta (ntheta values), mean, improved_mean, skewness,
    offsets (n values each), Q and Qinv (one value per pair) and prior_diag (n values).
    `constraints` = (A as nc rows of n values, e)."""
    rows = [p[0] for p in pairs]
    cols = [p[1] for p in pairs]
    out = struct.pack("<3i", n, len(pairs), ntheta)
    out += struct.pack(f"<{len(pairs)}i", *rows) + struct.pack(f"<{len(pairs)}i", *cols)
    nc = 0 if constraints is None else len(constraints[1])
    out += struct.pack("<2i", len(blocks) if nconfig is None else nconfig, nc)
    if nc:
        out += f64_plain(constraints[0]) + f64_plain(constraints[1])
    for b in blocks:
        out += f64_plain([b["log_post"], b["log_post_orig"], *b.get("theta", [])])
        for key in ("mean", "improved_mean", "skewness", "offsets", "Q", "Qinv", "prior_diag"):
            out += f64_plain(b[key])
    return out


def configs_preopt(header, blocks, *, stride=None, tail=b""):
    """misc/config_preopt/configs.dat. `header` is a dict with lite, mpred, npred, mnpred, Npred,
    n, pairs, prior_pairs, ntheta, offsets and optionally constraints (A rows, e) and nconfig.
    Each block is a dict with log_post, log_post_orig, theta, mean, improved_mean, Q, Qinv,
    Qprior, flags (two values), cpo and gcpo moments (Npred rows of 3, written when their flag
    is positive) and optionally payload = (flag, means, variances). A block is padded with
    zero bytes to `stride` when given; `tail` follows the last block."""
    h = header
    pairs, prior = h.get("pairs", []), h.get("prior_pairs", [])
    out = struct.pack("<9i", h.get("lite", 0), h["mpred"], h["npred"], h["mnpred"], h.get("Npred", 0),
                      h["n"], len(pairs), len(prior), h.get("ntheta", 0))
    for seq in ([p[0] for p in pairs], [p[1] for p in pairs], [p[0] for p in prior], [p[1] for p in prior]):
        out += struct.pack(f"<{len(seq)}i", *seq)
    constraints = h.get("constraints")
    nc = 0 if constraints is None else len(constraints[1])
    out += struct.pack("<2i", h.get("nconfig", len(blocks)), nc)
    if nc:
        out += f64_plain(constraints[0]) + f64_plain(constraints[1])
    out += f64_plain(h.get("offsets", []))
    for b in blocks:
        block = f64_plain([b["log_post"], b["log_post_orig"], *b.get("theta", [])])
        for key in ("mean", "improved_mean", "Q", "Qinv", "Qprior"):
            block += f64_plain(b.get(key, []))
        flags = b.get("flags", (0.0, 0.0))
        block += f64_plain(flags)
        if flags[0] > 0:
            block += f64_plain(b["cpo"])
        if flags[1] > 0:
            block += f64_plain(b["gcpo"])
        if "payload" in b:
            flag, means, variances = b["payload"]
            block += f64_plain([flag, *means, *variances])
        if stride is not None:
            assert len(block) <= stride
            block += bytes(stride - len(block))
        out += block
    return out + tail


def opt_trace(nt, counts, f, theta):
    """misc/opt-trace.dat: nt, niter, the counts, the objective values, then theta row by row."""
    return struct.pack("<2i", nt, len(counts)) + struct.pack(f"<{len(counts)}i", *counts) + \
        f64_plain(f) + f64_plain(theta)


def link_functions(links):
    """linkfunctions.link: the count, then the 0-based link numbers (NaN for none)."""
    return struct.pack("<i", len(links)) + f64_plain(links)


def pbm(rows, *, plain=False):
    """A PBM picture of `rows` (lists of 0 white / 1 black), raw (P4) or plain (P1)."""
    height, width = len(rows), len(rows[0]) if rows else 0
    if plain:
        body = "\n".join(" ".join(str(b) for b in row) for row in rows)
        return f"P1\n{width} {height}\n{body}\n".encode("ascii")
    raster = b"".join(np.packbits(np.asarray(row, dtype=np.uint8)).tobytes() for row in rows)
    return f"P4\n{width} {height}\n".encode("ascii") + raster
