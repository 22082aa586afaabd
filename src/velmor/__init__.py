"""velmor: Bayesian latent Gaussian models fitted with the keld inference engine.

    from velmor import velmor
    result = velmor(model={...}, family="gaussian", data=..., control={...})

The package's modules are native extension modules; this initialiser imports none of them, so
that each loads only when it is used. The entry object `velmor` comes from `velmor._api`, which
is imported on first access.
"""

__all__ = ["velmor"]


def __getattr__(name):
    if name == "velmor":
        from velmor._api import velmor

        return velmor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
