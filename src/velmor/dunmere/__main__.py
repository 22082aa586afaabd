"""The report tool's command line: python -m velmor.dunmere --model RUN_DIR --out DIR."""

import sys

from velmor.dunmere import main

# Usage and error lines name the command that was typed, not this file.
sys.argv[0] = "python -m velmor.dunmere"
raise SystemExit(main())
