# Top-level driver: configure and build with CMake/Ninja into build/.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build deps test demo deb bench bench-startup bench-python tsan asan fuzz fuzz-selftest clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: deps
	@$(MAKE) --no-print-directory build
	python3 scripts/demo.py $(BUILD_DIR)

# The Debian package, in $(BUILD_DIR)/: version $(VERSION), else the
# project's own.
deb: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) \
	  $(if $(VERSION),-DTESSARO_VERSION=$(VERSION),-UTESSARO_VERSION)
	@$(MAKE) --no-print-directory build
	cd $(BUILD_DIR) && cpack -G DEB

bench: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-release BUILD_TYPE=Release
	$(if $(PROFILE),BENCH_PROFILE=$(PROFILE)) python3 bench/http/bench.py build-release
	@[ "$${BENCH_STARTUP:-1}" = 0 ] || scripts/bench_startup.sh build-release
	@[ "$${BENCH_PYTHON:-1}" = 0 ] || python3 bench/python/todo_bench.py build-release

# Cold and warm start of real programs, and Apache's start with a large module.
bench-startup: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-release BUILD_TYPE=Release
	scripts/bench_startup.sh build-release

# The Python to-do application's latency, beside mod_cgid with python3.
bench-python: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-release BUILD_TYPE=Release
	bench/http/install-peers.sh packages
	python3 bench/python/todo_bench.py build-release

# The registries' stress tests under ThreadSanitizer.
tsan: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-tsan CMAKE_FLAGS=-DCORVANE_TSAN=ON
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp" ctest --test-dir build-tsan --output-on-failure -R 'Stress'

# Every test, Apache's included, under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails.
asan: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-asan CMAKE_FLAGS=-DCORVANE_ASAN=ON
	scripts/asan.sh build-asan

# The fuzz targets (clang's libFuzzer, in build-fuzz/), each run for
# FUZZ_SECONDS; a finding fails. CI runs it after make test.
FUZZ_SECONDS ?= 30
FUZZ_FLAGS = -DCORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
fuzz: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-fuzz CMAKE_FLAGS="$(FUZZ_FLAGS)"
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Plants a known fault for each fuzz target and shows it caught (minutes; not
# part of CI).
fuzz-selftest: deps
	scripts/fuzz_selftest.sh

clean:
	rm -rf $(BUILD_DIR) build-release build-tsan build-asan build-fuzz build-fuzz-selftest
