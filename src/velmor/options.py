"""Where the bundled engine lives.

`keld_call_builtin()` returns the path of the engine program `keld` in the engine directory:
`KELD_PATH` when that names a directory, else the package's `bin` directory when it exists, else
the package directory (where the engine is looked for as `bin/keld`).
"""

import importlib
import os

__all__ = ["keld_call_builtin"]


def _engine_directory():
    # One rule for the whole package: the main module's, looked up when called (the main
    # module imports this one while it loads).
    return importlib.import_module("._api", __package__)._default_keld_path()


def keld_call_builtin():
    """Path of the bundled engine program.

    Looks for an executable `keld`, then `bin/keld`, in the engine directory (see the module
    docstring). Raises FileNotFoundError naming the places it looked when there is none.
    """
    directory = _engine_directory()
    candidates = [os.path.join(directory, "keld"), os.path.join(directory, "bin", "keld")]
    for candidate in candidates:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError(
        "The bundled keld engine was not found (looked for "
        + " and ".join(repr(c) for c in candidates)
        + "). Set KELD_PATH to the engine's directory or pass keld_call."
    )
