"""Checks an installed velmor: run with the interpreter of the environment it is installed in,
from a directory outside the source tree. Every extension module of the installed package
must import from there, and the bundled engine must be an executable file beside them."""

import importlib
import os
import pathlib
import sys
import sysconfig

import velmor

package = pathlib.Path(velmor.__file__).resolve().parent
if not package.is_relative_to(pathlib.Path(sys.prefix).resolve()):
    sys.exit(f"wheel: velmor was imported from {package}, not from the environment at {sys.prefix}")

suffix = sysconfig.get_config_var("EXT_SUFFIX")
modules = []
for path in sorted(package.rglob("*" + suffix)):
    parts = list(path.relative_to(package.parent).parts)
    parts[-1] = parts[-1][: -len(suffix)]
    if parts[-1] == "__init__":
        parts.pop()
    modules.append(".".join(parts))
if "velmor.collect" not in modules:
    sys.exit(f"wheel: no extension modules found under {package}")
for name in modules:
    module = importlib.import_module(name)
    if not pathlib.Path(module.__file__).resolve().is_relative_to(package):
        sys.exit(f"wheel: {name} was imported from {module.__file__}")

keld = package / "bin" / "keld"
if not (keld.is_file() and os.access(keld, os.X_OK)):
    sys.exit(f"wheel: the bundled engine {keld} is missing or not executable")
print(f"wheel: {len(modules)} extension modules import from {package}")
