# Front door. `make test` is what CI runs; `make build` builds build/bindle.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
LAUNCHER   := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build test sanitize bench clean

all: build

deps:
	@scripts/deps.sh $(EXTRA_PACKAGES)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer: proves the
# code builds with clang (-Werror) and runs the unit tests under both.
sanitize: deps
	cmake -S . -B build-sanitize -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBINDLE_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 600 -LE blackbox

# Figures of speed and footprint on a large library, each beside a reference
# measured in the same run: an optimised build in build-bench, run in the
# sandbox (as root). Needs wrk, which the bench adds to the packages.
bench: EXTRA_PACKAGES += wrk
bench: deps
	cmake -S . -B build-bench -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE='-O2 -DNDEBUG' -DCMAKE_C_FLAGS_RELEASE='-O2 -DNDEBUG' $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS) --target bindle bindle-standin kobo-fixture bindle-curl-floor
	scripts/sandbox.sh /usr/bin/python3 tests/bench/bench.py build-bench

clean:
	rm -rf $(BUILD) build-sanitize build-bench
