"""The predictor's link test on 10^7 predictions beside plain numpy, measured in the same run:
a link vector without any assignment (all NaN, read to the end) and one whose first entry
assigns (the package stops there, numpy still reads everything).

Run: .venv/bin/python bench/bench_control.py [n]
"""

import sys

import numpy as np

import velmor._api as api
from timing import best_of_each

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000


def numpy_has_assignment(link):
    return bool((~np.isnan(link)).any())


def main():
    unassigned = np.full(N, np.nan)
    first = unassigned.copy()
    first[0] = 1.0
    print(f"link vectors of {N} predictions; times in ms, ratio = package / numpy")
    for label, link in (("no assignment", unassigned), ("first assigns", first)):
        assert api._link_has_assignments(link) is numpy_has_assignment(link)
        ours, base = best_of_each([lambda: api._link_has_assignments(link), lambda: numpy_has_assignment(link)])
        print(f"{label:>14}: package {ours * 1e3:8.3f}  numpy {base * 1e3:8.3f}  ratio {ours / base:6.3f}")


if __name__ == "__main__":
    main()
