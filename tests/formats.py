"""Writers of the engine's binary file formats for tests, written independently of the C++ core."""

import struct

import numpy as np


def trellan_bytes(values, rows, cols, *, sparse=None, int32=False, header_words=None, n=None):
    """The bytes of a trellan matrix file.

    Dense: `values` in column-major order. Sparse: `sparse` = (row indices, column indices).
    `header_words` overrides the header (after the length word); `n` the stored-element count.
    """
    values = np.asarray(values, dtype="<i4" if int32 else "<f8")
    count = len(values) if n is None else n
    words = header_words if header_words is not None else [0, count, rows, cols, 1 if sparse else 0, 0 if int32 else 1]
    out = struct.pack("<i", len(words)) + struct.pack(f"<{len(words)}i", *words)
    if sparse:
        out += np.asarray(sparse[0], dtype="<i4").tobytes() + np.asarray(sparse[1], dtype="<i4").tobytes()
    return out + values.tobytes()


def f64_counted_bytes(values):
    values = np.asarray(values, dtype="<f8")
    return struct.pack("<i", len(values)) + values.tobytes()


def f64_plain_bytes(values):
    return np.asarray(values, dtype="<f8").tobytes()
