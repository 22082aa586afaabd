"""Small collected results and a result-like object for the report tool's tests."""

import numpy as np
import pandas as pd
import scipy.stats


def normal_marginal(mean, sd):
    x = np.linspace(mean - 4 * sd, mean + 4 * sd, 41)
    return pd.DataFrame({"x": x, "y": scipy.stats.norm.pdf(x, mean, sd)})


def small_results(names=("a", "b", "c"), hyper=("prec",)):
    """Collected results with normal marginals for the named fixed effects and hyperparameters."""
    fixed = {name: normal_marginal(i, 1.0 + i) for i, name in enumerate(names)}
    hyp = {name: normal_marginal(5.0, 1.0) for name in hyper}
    summary = pd.DataFrame({"mean": np.arange(len(names), dtype=float), "sd": np.ones(len(names))},
                           index=list(names))
    hsummary = pd.DataFrame({"mean": [5.0] * len(hyper), "sd": [1.0] * len(hyper)}, index=list(hyper))
    return {"summary.fixed": summary, "summary.hyperpar": hsummary if hyper else None,
            "marginals.fixed": fixed or None, "marginals.hyperpar": hyp}


class ResultLike:
    """A result object as the entry returns it: attributes, mapping methods, but no mapping type."""

    def __init__(self, results=None, args=None):
        self.results = results
        self.args = args if args is not None else {}
        self.summary_fixed = None
        self.marginals_fixed = None

    def get(self, key, default=None):
        return (self.results or {}).get(key, default)

    def keys(self):
        return (self.results or {}).keys()

    def __getitem__(self, key):
        return self.results[key]

    def __contains__(self, key):
        return key in (self.results or {})
