# The two commands a fresh machine needs: `make demo` and `make test`.
PY        := .venv/bin/python
BUILD_DIR ?= build/dev
ASAN_DIR  ?= build/asan
JOBS      ?= $(shell nproc)
CMAKE     := .venv/bin/cmake
export CCACHE_DIR ?= $(CURDIR)/build/ccache

.PHONY: setup build stubs test test-cpp test-asan test-python test-types test-wheel demo bench install clean

setup:
	bash scripts/setup.sh

build: setup
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	$(BUILD_DIR)/ravu_cpp_tests --gtest_brief=1

# The C++ tests and the whole pytest suite against modules built with ASan and UBSan.
# The interpreter is not instrumented: libasan is preloaded, Python's allocator is
# replaced by malloc so ASan sees every object, and reports go to files that are printed
# when the run fails. Instrumented code makes no tail calls, so deep chains of C++
# awaits need a larger stack than in the optimised build.
ASAN_LOGS := $(CURDIR)/$(ASAN_DIR)/logs
ASAN_ENV  = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:detect_odr_violation=0:abort_on_error=1:log_path=$(ASAN_LOGS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(ASAN_LOGS)/ubsan
test-asan: setup
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DRAVU_SANITIZE=ON -DRAVU_PYTHON_MODULES=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(ASAN_DIR)/ravu_cpp_tests --gtest_brief=1
	rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	ulimit -s 262144 && $(ASAN_ENV) PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/python $(PY) -m pytest -q $(PYTEST_ARGS) \
		|| { for f in $(ASAN_LOGS)/*; do [ -f "$$f" ] && { echo "== $$f"; cat "$$f"; }; done; exit 1; }
	@for f in $(ASAN_LOGS)/*; do [ -f "$$f" ] && { echo "== $$f"; cat "$$f"; exit 1; }; done; true

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) -m pytest -q $(PYTEST_ARGS)

# The typing stubs under stubs/ are written from the built modules by `make stubs`.
# test-types fails when they are stale, when stubtest finds them untrue to the modules,
# or when mypy misreads the typed README examples or misses the planted mistakes.
stubs: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) scripts/gen_stubs.py stubs

test-types: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) tests/typing/run.py

# The release wheel, as `pip install .` builds it, installed with its dependencies into a
# fresh virtual environment and imported from outside the source tree (-I: no PYTHONPATH,
# no current directory). The wheel's build folder is kept, so a rebuild is incremental.
WHEEL_DIST := build/wheel-dist
WHEEL_VENV := build/wheel-venv
test-wheel: setup
	rm -rf $(WHEEL_DIST) $(WHEEL_VENV)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel . -q --no-build-isolation --no-deps -w $(WHEEL_DIST)
	$(PY) -m venv --without-pip $(WHEEL_VENV)
	$(PY) -m pip --python $(WHEEL_VENV)/bin/python install -q $(WHEEL_DIST)/*.whl
	cd $(WHEEL_VENV) && bin/python -I -c 'import ravu_core, ravu_inference, ravu_inference._image, ravu_inference._audio, sys; \
		import ravu_inference._resample, ravu_inference._camera, ravu_inference._portaudio; \
		assert all(m.__file__.startswith(sys.prefix) for m in (ravu_core, ravu_inference)), "not the installed modules"; \
		print("wheel: installed and imported", ravu_inference.__file__)'
	# The stubs and markers come with the wheel: mypy reads the package from that
	# environment alone (no stubs/ on its path, run from outside the checkout).
	cp tests/typing/readme_typed.py $(WHEEL_VENV)/
	cd $(WHEEL_VENV) && $(CURDIR)/$(PY) -m mypy --strict --cache-dir=/dev/null \
		--python-executable bin/python readme_typed.py

test: test-cpp test-asan test-python test-types test-wheel

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/demo.py

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/run.py

install: setup
	$(PY) -m pip install .

clean:
	rm -rf build .skbuild
