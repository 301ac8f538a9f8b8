# The two commands a fresh machine needs: `make demo` and `make test`.
PY        := .venv/bin/python
BUILD_DIR ?= build/dev
ASAN_DIR  ?= build/asan
JOBS      ?= $(shell nproc)
CMAKE     := .venv/bin/cmake
export CCACHE_DIR ?= $(CURDIR)/build/ccache

.PHONY: setup build test test-cpp test-asan test-python demo bench install clean

setup:
	bash scripts/setup.sh

build: setup
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	$(BUILD_DIR)/ravu_cpp_tests --gtest_brief=1

test-asan: setup
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DRAVU_SANITIZE=ON -DRAVU_PYTHON_MODULES=OFF >/dev/null
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS) --target ravu_cpp_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(ASAN_DIR)/ravu_cpp_tests --gtest_brief=1

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) -m pytest -q $(PYTEST_ARGS)

test: test-cpp test-asan test-python

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/demo.py

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/run.py

install: setup
	$(PY) -m pip install .

clean:
	rm -rf build
