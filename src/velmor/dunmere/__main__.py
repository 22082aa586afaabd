"""The report tool's command line: python -m velmor.dunmere --model RUN_DIR --out DIR."""

from velmor.dunmere import main

raise SystemExit(main())
