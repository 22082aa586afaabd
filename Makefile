# velmor: build and test entry points. `make test` works on a fresh machine.
SHELL := /bin/bash
PY := .venv/bin/python
BUILD := build/dev
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 10
JOBS ?= $(shell nproc)
export JOBS

.PHONY: setup configure build ctest fuzz fuzz-build engine-sanitized pytest wheel test demo bench clean

setup:
	@tools/setup.sh

# Every build of the checkout compiles through tools/ccache-launch.sh, which shares one compiler
# cache under build/ between them (see docs/developing.md).
$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_INPLACE=ON \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=$(CURDIR)/tools/ccache-launch.sh \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null

configure: setup $(BUILD)/CMakeCache.txt

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A passing run prints ctest's summary; a failing one prints everything, failed tests' output included.
ctest: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) >$(BUILD)/ctest.log 2>&1 \
	  && grep -E "tests passed|Total Test time" $(BUILD)/ctest.log || { cat $(BUILD)/ctest.log; exit 1; }

fuzz: setup
	@tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-build: setup
	@tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) build

# The engine's tests once more, against the engine that the fuzz build makes under AddressSanitizer
# and UBSan (see tools/engine-sanitized.sh). Within make test the build has run in the stage
# before, and is not run again beside the lane that tests it.
engine-sanitized: $(if $(MAKE_TEST_BUILT),,build) fuzz-build
	@tools/engine-sanitized.sh $(FUZZ_BUILD)

# The tests run in one worker process per processor (pytest-xdist); each test keeps to its own
# temporary directory, environment and children, so that any of them may run beside any other.
# An idle worker takes tests from a busy one's share, so that a few long tests do not leave the
# others waiting at the end. numpy's BLAS keeps to one thread in each worker: with a worker per
# processor, a BLAS thread per processor in each of them spent three times the CPU time of the
# tests themselves on waiting for each other.
PYTEST_WORKERS ?= $(shell nproc)
pytest: build
	@OPENBLAS_NUM_THREADS=1 $(PY) -m pytest -q -n $(PYTEST_WORKERS) --dist worksteal tests

# Builds the wheel with `pip install .`'s backend, installs it into a virtual environment of its
# own and fits a model from the installed package, away from the source tree.
wheel: setup
	@tools/wheel-check.sh

# Setup, then the build; then the C++ tests and pytest, the fuzz targets' build (with the
# sanitized engine) and its engine tests, and the wheel side by side (each step's output shows
# when it ends); last the fuzz runs, which take every processor and would slow pytest beside
# them. The time of each step is printed at the end.
test: export MAKE_TEST_BUILT := 1
test:
	@tools/steps.sh $(MAKE) setup build 'ctest pytest | fuzz-build engine-sanitized | wheel' fuzz

demo: build
	@$(PY) examples/fit.py

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build
