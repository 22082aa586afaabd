"""Reading engine result files with velmor.collect beside np.fromfile on the same bytes.

A 10^7-value float64 vector file (counted form) and a 10^6-triplet sparse trellan matrix
file. The readers are expected to stay within 1.5 times the raw read.
"""

import os
import struct
import tempfile

import numpy as np

import velmor.collect as collect
from timing import best_of_each


def report(label, ours_fn, base_fn):
    ours, base = best_of_each([ours_fn, base_fn])
    print(f"{label:<40} velmor {ours * 1e3:8.2f} ms   np.fromfile {base * 1e3:8.2f} ms   ratio {ours / base:5.2f}")


def main():
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as d:
        vec_path = os.path.join(d, "vector.dat")
        values = rng.standard_normal(10**7)
        with open(vec_path, "wb") as f:
            f.write(struct.pack("<i", values.size))
            f.write(values.astype("<f8").tobytes())

        n, extent = 10**6, 10**5
        rows = rng.integers(0, extent, n, dtype="<i4")
        cols = rng.integers(0, extent, n, dtype="<i4")
        data = rng.standard_normal(n).astype("<f8")
        mat_path = os.path.join(d, "matrix.dat")
        with open(mat_path, "wb") as f:
            f.write(struct.pack("<7i", 6, 0, n, extent, extent, 1, 1))
            f.write(rows.tobytes() + cols.tobytes() + data.tobytes())

        got = collect._read_float64_auto(vec_path)
        assert np.array_equal(got, values)
        m = collect._read_trellan(mat_path)
        assert m.nnz == n and np.array_equal(m.data, data)

        report("float64 vector file, 10^7 values", lambda: collect._read_float64_auto(vec_path),
               lambda: np.fromfile(vec_path, dtype="<f8", offset=4))

        def raw():
            return np.fromfile(mat_path, dtype=np.uint8)

        report("trellan sparse file, 10^6 triplets", lambda: collect._read_trellan(mat_path), raw)
        # The same without building the coo_matrix: what reading and decoding the triplets
        # costs. The reader checks every index once, in one pass over both index arrays.
        collect._HAS_SCIPY = False
        report("  triplets only (dictionary form)", lambda: collect._read_trellan(mat_path), raw)
        collect._HAS_SCIPY = True
        # Through a replacement of the module's coordinate-matrix class, which the reader calls
        # as it is: scipy's constructor then checks every index itself.
        own = collect._scipy_coo
        collect._scipy_coo = lambda *args, **kwargs: own(*args, **kwargs)
        report("  through scipy's constructor", lambda: collect._read_trellan(mat_path), raw)
        collect._scipy_coo = own


if __name__ == "__main__":
    main()
