"""velmor: Bayesian latent Gaussian models fitted with the keld inference engine.

The package's modules are native extension modules; this initialiser imports none of them,
so that each loads only when it is used.
"""
