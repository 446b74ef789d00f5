# Front door. `make test` is what CI runs; `make build` builds build/bindle;
# `make demo` runs it here with a sample library and a stand-in service.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
LAUNCHER   := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build demo test sanitize clean

all: build

deps:
	@scripts/deps.sh $(EXTRA_PACKAGES)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs; Ctrl-C ends it (scripts/demo.sh).
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target bindle bindle-standin kobo-fixture
	@scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer: proves the
# code builds with clang (-Werror) and runs the unit tests under both.
sanitize: deps
	cmake -S . -B build-sanitize -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBINDLE_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 600 -LE blackbox

clean:
	rm -rf $(BUILD) build-sanitize
