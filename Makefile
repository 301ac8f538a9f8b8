# The two commands a fresh machine needs: `make demo` and `make test`.
PY        := .venv/bin/python
BUILD_DIR ?= build/dev
ASAN_DIR  ?= build/asan
JOBS      ?= $(shell nproc)
CMAKE     := .venv/bin/cmake
export CCACHE_DIR ?= $(CURDIR)/build/ccache

# The extension modules users import: what the demo and the benchmarks need (no C++
# test binary, no test extension).
MODULES := ravu_core ravu_inference _image _audio _resample _camera _portaudio

.PHONY: setup configure build modules stubs test test-cpp test-asan test-python test-types \
	test-wheel wheel-venv demo bench install clean fuzz-build fuzz-regress fuzz

setup:
	bash scripts/setup.sh

# The development build (build/dev): incremental, with the C++ tests and the test extension.
# Line tables only by default (backtraces and profiles name files and lines; full debug
# info costs 40% more compile time): DEV_FLAGS="-O2 -g -DNDEBUG" for a debugger session.
DEV_FLAGS ?= -O2 -g1 -DNDEBUG
configure: setup
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(DEV_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(DEV_FLAGS)" >/dev/null

build: configure
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

modules: configure
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target $(MODULES)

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
# fresh virtual environment. Its build folder (build/wheel) is kept, so a rebuild is
# incremental; it also builds the C++ tests and the test extension, which the wheel
# leaves out.
WHEEL_BUILD   := build/wheel
WHEEL_DIST    := build/wheel-dist
WHEEL_VENV    := build/wheel-venv
WHEEL_TESTING := build/wheel-testing
WHEEL_PY      := $(CURDIR)/$(WHEEL_VENV)/bin/python
wheel-venv: setup
	rm -rf $(WHEEL_DIST) $(WHEEL_VENV) $(WHEEL_TESTING)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel . -q --no-build-isolation --no-deps -w $(WHEEL_DIST) \
		-C build-dir=$(WHEEL_BUILD) -C cmake.define.RAVU_BUILD_TESTS=ON
	$(PY) -m venv --without-pip $(WHEEL_VENV)
	$(PY) -m pip --python $(WHEEL_PY) install -q $(WHEEL_DIST)/*.whl
	# The test extension alone, for the suite's PYTHONPATH (the rest of its build folder
	# holds a copy of the modules, which must not shadow the installed ones).
	mkdir -p $(WHEEL_TESTING) && ln -s $(CURDIR)/$(WHEEL_BUILD)/python/_rt_testing*.so $(WHEEL_TESTING)/

# Everything below runs from outside the checkout on the installed copy. First the wheel
# and its dependencies alone (-I: no PYTHONPATH, no current directory): the modules
# import, every module of the layout imports with every name of its __all__, and mypy
# reads the typing stubs the wheel ships (no stubs/ on its path). Then the development
# tools are added to that environment (after its own packages) and the plain suite and
# the typing checks run on it.
test-wheel: wheel-venv
	$(WHEEL_BUILD)/ravu_cpp_tests --gtest_brief=1
	cd $(WHEEL_VENV) && bin/python -I -c 'import ravu_core, ravu_inference, ravu_inference._image, ravu_inference._audio, sys; \
		import ravu_inference._resample, ravu_inference._camera, ravu_inference._portaudio; \
		assert all(m.__file__.startswith(sys.prefix) for m in (ravu_core, ravu_inference)), "not the installed modules"; \
		print("wheel: installed and imported", ravu_inference.__file__)'
	cd $(WHEEL_VENV) && bin/python -I $(CURDIR)/scripts/package_walk.py $(CURDIR)/stubs
	cp tests/typing/readme_typed.py $(WHEEL_VENV)/
	cd $(WHEEL_VENV) && $(CURDIR)/$(PY) -m mypy --strict --cache-dir=/dev/null \
		--python-executable bin/python readme_typed.py
	$(PY) -c 'import sysconfig; print("import site; site.addsitedir(%r)" % sysconfig.get_path("purelib"))' \
		> "$$($(WHEEL_PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/_ravu_dev_tools.pth"
	cd $(WHEEL_VENV) && RAVU_TEST_INSTALLED=1 PYTHONPATH=$(CURDIR)/$(WHEEL_TESTING) \
		bin/python -m pytest -q -c $(CURDIR)/pyproject.toml --rootdir=$(CURDIR) $(CURDIR)/tests/python $(PYTEST_ARGS)
	$(WHEEL_PY) tests/typing/run.py

# The libFuzzer harnesses (tests/fuzz): built with clang in build/fuzz, every object
# instrumented and checked by ASan and UBSan. fuzz-regress replays each committed
# corpus and compares the decodes with their references (seconds); `make fuzz
# FUZZ_SECONDS=N` runs a campaign of N seconds per harness, FUZZ_PARALLEL at once,
# new inputs kept in build/fuzz/corpus and its figures in build/fuzz/campaign.txt,
# then N seconds of the reply-reader fuzzer (tests/fuzz/replies.py) on the modules of
# the development build, its findings in build/fuzz/replies, its figures beside the
# harnesses'. Its committed corpus is replayed by the suite
# (tests/python/_providers/test_reply_corpus.py).
FUZZ_DIR      ?= build/fuzz
FUZZ_SECONDS  ?= 60
FUZZ_PARALLEL ?= 3
fuzz-build: setup
	$(CMAKE) -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
		-DRAVU_FUZZ=ON -DRAVU_PYTHON_MODULES=OFF -DRAVU_BUILD_TESTS=OFF >/dev/null
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS)

fuzz-regress: fuzz-build
	$(PY) tests/fuzz/run.py regress $(FUZZ_DIR)
	RAVU_FUZZ_DIR=$(CURDIR)/$(FUZZ_DIR) $(PY) -m pytest -q -p no:cacheprovider tests/fuzz

fuzz: fuzz-build modules
	$(PY) tests/fuzz/run.py campaign $(FUZZ_DIR) --seconds $(FUZZ_SECONDS) --parallel $(FUZZ_PARALLEL) $(FUZZ_ARGS); \
	harnesses=$$?; PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) tests/fuzz/replies.py campaign \
		--seconds $(FUZZ_SECONDS) --out $(CURDIR)/$(FUZZ_DIR)/replies; replies=$$?; \
	exit $$(( harnesses || replies ))

# Every test: the C++ tests, the plain suite and the typing checks on the release wheel
# as installed, then the fuzz harnesses over their corpora, then the C++ tests and the
# whole suite under ASan and UBSan. The development build is not needed.
test: test-wheel fuzz-regress test-asan

demo: modules
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/demo.py

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/run.py

install: setup
	$(PY) -m pip install .

clean:
	rm -rf build .skbuild
