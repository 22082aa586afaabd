"""Latent model tables: `multidim`, `autoregressive`, `spde` and `copy`.

Each module holds one dictionary `MODELS` from model name to its definition; the model
registry (`velmor.models.KELDModels`) reads them. Nothing here imports them.
"""
