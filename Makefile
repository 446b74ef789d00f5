# Front door. `make test` is what CI runs; `make build` builds build/bindle;
# `make demo` runs it here with a sample library and a stand-in service.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
LAUNCHER   := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build demo test sanitize clean device-deps device-curl device package device-unit-test device-test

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

# The e-reader: ARMv7 hard-float build with Debian's cross toolchain, the
# install archive build-armhf/KoboRoot.tgz, and its tests under qemu-arm.
DEVICE_BUILD ?= build-armhf
# Unit test programs run under emulation by device-unit-test. mdns_test is
# left out: qemu-user does not emulate the IP_MULTICAST_ALL socket option.
DEVICE_TESTS ?= base_test state_test logging_test kobo_test config_test graphql_body_test \
  graphql_client_test graphql_trusted_roots_test web_test

device-deps:
	@scripts/deps.sh --device

# Static HTTPS-only libcurl from Debian's curl source, built once per version
# (scripts/build-device-curl.sh says why).
DEVICE_CURL := $(DEVICE_BUILD)/curl/prefix

device-curl: device-deps
	@mkdir -p $(DEVICE_BUILD)
	@JOBS=$(JOBS) scripts/build-device-curl.sh $(DEVICE_BUILD)

# Configured again when this file changes, so that an older build folder
# picks up the options above.
$(DEVICE_BUILD)/build.ninja: Makefile | device-deps device-curl
	cmake -S . -B $(DEVICE_BUILD) -G Ninja $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DBINDLE_DEVICE_CURL=$(abspath $(DEVICE_CURL)) $(CMAKE_ARGS)

device: device-deps device-curl $(DEVICE_BUILD)/build.ninja
	cmake --build $(DEVICE_BUILD) -j $(JOBS) --target bindle
	scripts/package-device.sh $(DEVICE_BUILD)

package: device

device-unit-test: device-deps device-curl $(DEVICE_BUILD)/build.ninja
	cmake --build $(DEVICE_BUILD) -j $(JOBS) --target $(DEVICE_TESTS)
	scripts/device-unit-test.sh $(DEVICE_BUILD) $(DEVICE_TESTS)

device-test: device device-unit-test
	scripts/device-test.sh $(DEVICE_BUILD)

clean:
	rm -rf $(BUILD) build-sanitize $(DEVICE_BUILD)
