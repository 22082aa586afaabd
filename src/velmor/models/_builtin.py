"""The likelihoods and latent models that the registry defines itself.

Records have the form of the latent model tables: a single hyperparameter is keyed "theta",
several are keyed "theta1", "theta2", ...; `initial` is on the internal scale and `to_theta`
/ `from_theta` map between the user's scale and that scale. Each record owns its `param`
list and its pair of transform functions. Hyperparameter numbers (`hyperid`) are unique over
the registry, tables included.
"""
import numpy as np

# Default prior of a precision: log-gamma with shape 1 and rate 5e-05 on the precision.
_PREC_PRIOR = ("loggamma", (1, 5e-05))


def _log_pair():
    def to_theta(x):
        return np.log(x)

    def from_theta(x):
        return np.exp(x)

    return to_theta, from_theta


def _identity_pair():
    def to_theta(x):
        return x

    def from_theta(x):
        return x

    return to_theta, from_theta


def _logit_pair():
    def to_theta(x):
        return np.log(x / (1 - x))

    def from_theta(x):
        return np.exp(x) / (1 + np.exp(x))

    return to_theta, from_theta


def _correlation_pair():
    def to_theta(x):
        return np.log((1 + x) / (1 - x))

    def from_theta(x):
        return 2 * np.exp(x) / (1 + np.exp(x)) - 1

    return to_theta, from_theta


def _dof_pair():
    # Degrees of freedom above 2, so that the variance exists.
    def to_theta(x):
        return np.log(x - 2)

    def from_theta(x):
        return np.exp(x) + 2

    return to_theta, from_theta


_SCALES = {
    "log": _log_pair,
    "identity": _identity_pair,
    "logit": _logit_pair,
    "correlation": _correlation_pair,
    "dof": _dof_pair,
}


def _hyper(hyperid, name, short_name, initial, prior, scale, fixed=False):
    prior_name, param = prior
    to_theta, from_theta = _SCALES[scale]()
    return {
        "hyperid": hyperid,
        "name": name,
        "short_name": short_name,
        "initial": initial,
        "fixed": fixed,
        "prior": prior_name,
        "param": list(param),
        "to_theta": to_theta,
        "from_theta": from_theta,
    }


def _precision(hyperid, initial=4, prior=_PREC_PRIOR, name="log precision", short_name="prec"):
    return _hyper(hyperid, name, short_name, initial, prior, "log")


def _keyed(records):
    if len(records) == 1:
        return {"theta": records[0]}
    return {f"theta{i}": record for i, record in enumerate(records, start=1)}


_LATENT_LAYOUT_KEYS = ("constr", "nrow_ncol", "augmented", "aug_factor", "aug_constr", "n_div_by", "n_required",
                       "set_default_values")


def _latent(doc, records, pdf, **layout):
    unknown = set(layout) - set(_LATENT_LAYOUT_KEYS)
    if unknown:
        raise TypeError(f"unknown layout keys {sorted(unknown)}")
    definition = {
        "doc": doc,
        "hyper": _keyed(records),
        "constr": False,
        "nrow_ncol": False,
        "augmented": False,
        "aug_factor": 1,
        "aug_constr": None,
        "n_div_by": None,
        "n_required": False,
        "set_default_values": False,
        "pdf": pdf,
    }
    definition.update(layout)
    return definition


def _likelihood(doc, records=(), survival=False, pdf=None, name=None):
    return {"doc": doc, "hyper": _keyed(list(records)) if records else {}, "survival": survival, "pdf": pdf or name}


def latent_models():
    """The latent models that the registry defines itself, in a new dictionary."""
    return {
        "iid": _latent("Gaussian random effects in dim=1", [_precision(1001)], "iid"),
        "linear": _latent("Alternative interface to a fixed effect", [], "linear"),
        "z": _latent("The z-model in a classical mixed model formulation", [_precision(2001)], "z"),
        "generic": _latent("A generic model given by a precision matrix", [_precision(3001)], "generic"),
        "rw1": _latent("Random walk of order 1", [_precision(4001)], "rw1", constr=True),
        "rw2": _latent("Random walk of order 2", [_precision(5001)], "rw2", constr=True),
        "besag": _latent("The Besag area model (CAR-model)", [_precision(6001)], "besag", constr=True),
        "besagproper": _latent(
            "A proper version of the Besag model",
            [_precision(7001, initial=2, prior=("loggamma", (1, 0.0005))),
             _hyper(7002, "log diagonal", "diag", 1, ("loggamma", (1, 1)), "log")],
            "besagproper",
        ),
        "besagproper2": _latent(
            "An alternative proper version of the Besag model",
            [_precision(8001, initial=2, prior=("loggamma", (1, 0.0005))),
             _hyper(8002, "logit lambda", "lambda", 3, ("normal", (0, 0.45)), "logit")],
            "besagproper2",
        ),
        "besag2": _latent(
            "The shared Besag model",
            [_precision(9001), _hyper(9002, "log scaling parameter a", "a", 0, ("loggamma", (10, 10)), "log")],
            "besag2",
            constr=True,
        ),
        # The latent vector of bym and bym2 is (combined effect, spatial effect): two blocks,
        # and the sum-to-zero constraint sits on the second.
        "bym": _latent(
            "Convolution model (iid + besag)",
            [_precision(10001, prior=("loggamma", (1, 0.0005)), name="log unstructured precision",
                        short_name="prec.unstruct"),
             _precision(10002, prior=("loggamma", (1, 0.0005)), name="log spatial precision",
                        short_name="prec.spatial")],
            "bym",
            constr=True, augmented=True, aug_factor=2, aug_constr=[2],
        ),
        "bym2": _latent(
            "The BYM model with a scaled spatial effect and a mixing parameter",
            [_precision(11001, prior=("pc.prec", (1, 0.01))),
             _hyper(11002, "logit phi", "phi", -3, ("pc", (0.5, 0.5)), "logit")],
            "bym2",
            constr=True, augmented=True, aug_factor=2, aug_constr=[2],
        ),
        "seasonal": _latent("Seasonal model for time series", [_precision(12001)], "seasonal"),
    }


def likelihoods():
    """The likelihood families that the registry knows, in a new dictionary."""
    def lik(name, doc, records=(), survival=False):
        return name, _likelihood(doc, records, survival=survival, name=name)

    entries = [
        lik("gaussian", "The Gaussian likelihood", [_precision(60001)]),
        lik("stdgaussian", "The Gaussian likelihood with unit precision"),
        lik("bcgaussian", "The Gaussian likelihood after a Box-Cox transformation",
            [_precision(61001),
             _hyper(61002, "Box-Cox transformation parameter", "lambda", 1, ("normal", (1, 10)), "identity",
                    fixed=True)]),
        lik("exppower", "The exponential power likelihood",
            [_precision(62001),
             _hyper(62002, "log power", "power", 0.6931471805599453, ("normal", (0.6931471805599453, 1)), "log",
                    fixed=True)]),
        lik("poisson", "The Poisson likelihood"),
        lik("binomial", "The binomial likelihood"),
        lik("xbinomial", "The binomial likelihood with real-valued trials"),
        lik("nbinomial", "The negative binomial likelihood",
            [_hyper(63001, "log size", "size", 2.302585092994046, ("pc.mgamma", (7,)), "log")]),
        lik("nbinomial2", "The negative binomial likelihood parameterised by trials"),
        lik("betabinomial", "The beta-binomial likelihood",
            [_hyper(64001, "overdispersion", "rho", 0, ("normal", (0, 0.4)), "logit")]),
        lik("beta", "The beta likelihood",
            [_hyper(65001, "precision parameter", "phi", 2.302585092994046, ("loggamma", (1, 0.1)), "log")]),
        lik("logistic", "The logistic likelihood", [_precision(66001, initial=1)]),
        lik("loglogistic", "The log-logistic likelihood",
            [_hyper(67001, "log alpha", "alpha", 1, ("loggamma", (25, 25)), "log")]),
        lik("loglogisticsurv", "The log-logistic likelihood for survival data",
            [_hyper(68001, "log alpha", "alpha", 1, ("loggamma", (25, 25)), "log")], survival=True),
        lik("weibull", "The Weibull likelihood",
            [_hyper(69001, "log alpha", "alpha", 0, ("pc.alphaw", (5,)), "log")]),
        lik("weibullsurv", "The Weibull likelihood for survival data",
            [_hyper(70001, "log alpha", "alpha", 0, ("pc.alphaw", (5,)), "log")], survival=True),
        lik("exponential", "The exponential likelihood"),
        lik("exponentialsurv", "The exponential likelihood for survival data", survival=True),
        lik("lognormal", "The log-normal likelihood", [_precision(71001, initial=0)]),
        lik("lognormalsurv", "The log-normal likelihood for survival data", [_precision(72001, initial=0)],
            survival=True),
        lik("sn", "The skew-normal likelihood",
            [_precision(73001),
             _hyper(73002, "logit skew", "skew", 0, ("pc.sn", (10,)), "correlation")]),
        lik("t", "The Student-t likelihood",
            [_precision(74001, initial=0),
             _hyper(74002, "log degrees of freedom", "dof", 5, ("pc.dof", (15, 0.5)), "dof")]),
        lik("gamma", "The gamma likelihood",
            [_hyper(75001, "precision parameter", "prec", 4.605170185988092, ("loggamma", (100, 1)), "log")]),
        lik("gammasurv", "The gamma likelihood for survival data",
            [_hyper(76001, "precision parameter", "prec", 4.605170185988092, ("loggamma", (100, 1)), "log")],
            survival=True),
        # A Cox proportional-hazards fit is rewritten as a Poisson fit before it reaches the engine.
        lik("coxph", "The Cox proportional-hazards model"),
    ]
    return dict(entries)


# How many parameters each prior takes, for spreading a flat `param` vector over the records
# of a model. A prior that is not listed keeps the count of the record's own `param` list.
PRIOR_PARAM_COUNTS = {
    "none": 0,
    "flat": 0,
    "loggamma": 2,
    "gaussian": 2,
    "normal": 2,
    "laplace": 2,
    "logtnormal": 2,
    "logtgaussian": 2,
    "pc": 2,
    "pc.prec": 2,
    "pc.cor0": 2,
    "pc.cor1": 2,
    "pc.range": 2,
    "pc.dof": 2,
    "pc.mgamma": 1,
    "pc.alphaw": 1,
    "pc.sn": 1,
    "pc.gamma": 1,
    "pcmatern": 3,
}
