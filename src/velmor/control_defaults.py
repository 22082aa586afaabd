"""Default settings of the control sections of a model fit.

One factory per section of the control tree. Each returns a new plain dictionary, with new
nested values on every call, so that the caller may change what it gets. Keys are written with
underscores, the way the control tree stores them; the values are what the section writers of
`velmor.sections` write into Model.ini and what the bundled engine reads (docs/engine-input.md).
A value of None means "not set": the writers leave such keys out.

The main module merges the user's control over these dictionaries section by section.
"""

__all__ = [
    "control_compute",
    "control_predictor",
    "control_family",
    "control_keld",
    "control_fixed",
    "control_mode",
    "control_expert",
    "control_hazard",
    "control_lp_scale",
    "control_pardiso",
    "control_stiles",
    "control_taucs",
    "control_numa",
    "control_vb",
]


def control_compute():
    """What the engine computes and returns; read by the driver for the problem section."""
    return {
        "hyperpar": True,
        "return_marginals": True,
        "return_marginals_predictor": False,
        "dic": False,
        "cpo": False,
        "po": False,
        "waic": False,
        "mlik": True,
        "q": False,
        "graph": False,
        "config": False,
        "likelihood_info": False,
        "smtp": "default",
        "openmp_strategy": "default",
        # No `control_gcpo` here: the group-wise predictive ordinates are off unless the user
        # gives them, and a user's settings then stay as written ("group.selection"), which
        # is how the driver reads them.
    }


def control_predictor():
    """The linear predictor section.

    `compute` reports the linear predictor and fitted values. `hyper` None lets the driver add
    its fixed tiny noise precision.
    """
    return {
        "compute": True,
        "cdf": None,
        "quantiles": None,
        "hyper": None,
        "A": None,
        "link": None,
        "cross": None,
    }


def control_family():
    """The control of one likelihood. `hyper` is completed from the model registry."""
    return {
        "hyper": None,
        "link": "default",
        "control_link": {"model": "default"},
    }


def control_vb():
    """The variational correction of the posterior mean (off unless asked for)."""
    return {
        "enable": False,
        "strategy": "mean",
        "iter_max": 25,
    }


def control_keld():
    """The engine's own approximation and optimisation settings (the KELD.Keld section)."""
    return {
        "strategy": "auto",
        "int_strategy": "auto",
        "optimise_strategy": "smart",
        "tolerance": 0.005,
        "compute_initial_values": True,
        "force_diagonal": False,
        "lincomb_derived_correlation_matrix": False,
        "control_vb": control_vb(),
    }


def control_fixed():
    """Priors and outputs of the fixed effects (a setting may also be a dictionary keyed by
    the effect's label, with `default` for the others)."""
    return {
        "mean": 0.0,
        "mean_intercept": 0.0,
        "prec": 0.001,
        "prec_intercept": 0.0,
        "compute": True,
        "cdf": None,
        "quantiles": None,
        "correlation_matrix": False,
        "expand_factor_strategy": "model.matrix",
    }


def control_mode():
    """Starting values of the hyperparameter search (the KELD.Mode section)."""
    return {
        "theta": None,
        "x": None,
        "restart": True,
        "fixed": False,
    }


def control_expert():
    """Expert settings (the KELD.Expert section)."""
    return {
        "cpo_manual": False,
        "cpo_idx": None,
        "disable_gaussian_check": False,
    }


def control_hazard():
    """The baseline hazard of a Cox proportional-hazards model."""
    return {
        "model": "rw1",
        "n_intervals": 15,
        "cutpoints": None,
        "constr": True,
        "strata_name": None,
    }


def control_lp_scale():
    """Scaling of the linear predictor (the KELD.LpScale section); its records are written
    only when the run gives scaling indices."""
    return {
        "hyper": None,
    }


def control_pardiso():
    """Settings of the pardiso solver (the KELD.Pardiso section)."""
    return {
        "verbose": False,
        "debug": False,
        "parallel_reordering": True,
        "nrhs": -1,
    }


def control_stiles():
    """Settings of the tiled solver (the KELD.Stiles section)."""
    return {
        "verbose": False,
        "debug": False,
    }


def control_taucs():
    """Settings of the taucs solver (the KELD.Taucs section)."""
    return {
        "block_size": 40,
    }


def control_numa():
    """Memory placement (the KELD.Numa section)."""
    return {
        "enable": False,
    }
