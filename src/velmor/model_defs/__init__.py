"""Model definitions served to the model registry (`velmor.models`)."""
