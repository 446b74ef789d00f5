# Front door. `make test` is what CI runs; `make build` builds build/bindle;
# `make demo` runs it here with a sample library and a stand-in service.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
LAUNCHER   := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Cache entries keyed by paths relative to the checkout, so another clone
# of the same sources reuses them.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps build demo test sanitize fuzz tsan bench bench-devlibs link-order bench-read bench-watch clean device-deps device-libs device package device-unit-test device-test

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

# Every test, side by side: JOBS tests that keep a processor busy (the unit
# tests, fuzz replays and black-box tests marked CPU_BOUND) and beside them
# up to SANDBOXES black-box tests, which mostly wait on the daemon's timers,
# each in a sandbox of its own. The two pools are the ctest resources "cores"
# and "sandboxes" that tests/CMakeLists.txt has each test take.
SANDBOXES ?= $(shell echo $$(( 6 * $(JOBS) )))
TEST_RESOURCES = $(BUILD)/test-resources.json
test: build
	@printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %s}], "sandboxes": [{"id": "0", "slots": %s}]}]}\n' \
	  $(JOBS) $(SANDBOXES) >$(TEST_RESOURCES)
	ctest --test-dir $(BUILD) --output-on-failure -j $$(( $(JOBS) + $(SANDBOXES) )) \
	  --resource-spec-file $(abspath $(TEST_RESOURCES)) --timeout 600

# clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer: proves the
# code builds with clang (-Werror) and runs the unit tests under both. The
# same build folder holds the libFuzzer programs that `make fuzz` runs.
SANITIZE_BUILD := build-sanitize
SANITIZE_ARGS   = -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBINDLE_SANITIZE=ON -DBINDLE_FUZZ=ON $(CMAKE_ARGS)
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) $(SANITIZE_ARGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) --timeout 600 -LE blackbox

# ThreadSanitizer (clang 14) over the tests labelled tsan, those that run
# threads against each other: web handlers and sync passes together, the web
# server, the connection workers, the sync service and its scheduler, the
# state store, the mDNS watcher and responder threads.
tsan: deps
	cmake -S . -B build-tsan -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBINDLE_TSAN=ON $(CMAKE_ARGS)
	cmake --build build-tsan -j $(JOBS) --target tsan-tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 600 -L tsan

# libFuzzer targets of tests/fuzz, each run for FUZZ_SECONDS (clang 14), in
# the sanitizer build folder.
FUZZ_SECONDS ?= 20
fuzz: deps
	JOBS=$(JOBS) FUZZ_BUILD=$(CURDIR)/$(SANITIZE_BUILD) scripts/fuzz.sh $(FUZZ_SECONDS)

# The e-reader: ARMv7 hard-float build with Debian's cross toolchain, the
# install archive build-armhf/KoboRoot.tgz, and its tests under qemu-arm.
DEVICE_BUILD ?= build-armhf
device-deps:
	@scripts/deps.sh --device

# The e-reader's library set: everything but the C library linked
# statically. libcurl (HTTPS only, on mbedTLS), libldns (without OpenSSL)
# and libsqlite3 (a section per function) are built from Debian's sources
# into the build folder, once per version (scripts/build-device-curl.sh,
# build-device-ldns.sh and build-device-sqlite3.sh say why).
device-libs: device-deps
	@mkdir -p $(DEVICE_BUILD)
	@JOBS=$(JOBS) scripts/build-device-curl.sh $(DEVICE_BUILD) armhf
	@JOBS=$(JOBS) scripts/build-device-ldns.sh $(DEVICE_BUILD) armhf
	@JOBS=$(JOBS) scripts/build-device-sqlite3.sh $(DEVICE_BUILD) armhf

# Configured again when this file or the toolchain file changes, so that an
# older build folder picks up the options above.
$(DEVICE_BUILD)/build.ninja: Makefile cmake/armhf.cmake | device-deps device-libs
	cmake -S . -B $(DEVICE_BUILD) -G Ninja $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DBINDLE_DEVICE_LIBS=$(abspath $(DEVICE_BUILD)) $(CMAKE_ARGS)

device: device-deps device-libs $(DEVICE_BUILD)/build.ninja
	cmake --build $(DEVICE_BUILD) -j $(JOBS) --target bindle
	scripts/package-device.sh $(DEVICE_BUILD)

package: device

# Every unit test program under emulation, one after another, each run once
# as one test; only tests labelled host-only are left out (tests/CMakeLists.txt).
# mdns_test runs too: qemu-user refuses the IP_MULTICAST_ALL socket option,
# as some kernels may, and the responder must answer without it.
device-unit-test: device-deps device-libs $(DEVICE_BUILD)/build.ninja
	cmake --build $(DEVICE_BUILD) -j $(JOBS) --target unit-tests
	ctest --test-dir $(DEVICE_BUILD) --output-on-failure --timeout 600 -LE host-only

# The packaged daemon under qemu-arm against the stand-in service and a
# sample library, both of them programs of the host build.
device-test: device device-unit-test $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target bindle-standin kobo-fixture
	scripts/device-test.sh $(DEVICE_BUILD) $(BUILD)

# Figures of speed and footprint on a large library, each beside a reference
# measured in the same run: an optimised build in build-bench, run in the
# sandbox (as root). Needs wrk and strace, which the bench adds to the packages.
# build-bench-devlibs is the daemon built as the e-reader build builds it
# (size-optimised, the e-reader's library set, libcurl and libldns built
# natively), so that start-up and resident memory are also measured with
# what ships.
BENCH_FLAGS := -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE='-O2 -DNDEBUG' -DCMAKE_C_FLAGS_RELEASE='-O2 -DNDEBUG'
BENCH_DEVLIBS := build-bench-devlibs
bench: EXTRA_PACKAGES += wrk strace libmbedtls-dev tcl lld
bench: deps bench-devlibs
	cmake -S . -B build-bench $(BENCH_FLAGS) $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS) --target bindle bindle-standin kobo-fixture kobo_bench bindle-curl-floor
	scripts/sandbox.sh /usr/bin/python3 tests/bench/bench.py build-bench $(BENCH_DEVLIBS)

bench-devlibs: EXTRA_PACKAGES += libmbedtls-dev tcl lld
bench-devlibs: deps
	@mkdir -p $(BENCH_DEVLIBS)
	@JOBS=$(JOBS) scripts/build-device-curl.sh $(BENCH_DEVLIBS) native
	@JOBS=$(JOBS) scripts/build-device-ldns.sh $(BENCH_DEVLIBS) native
	@JOBS=$(JOBS) scripts/build-device-sqlite3.sh $(BENCH_DEVLIBS) native
	cmake -S . -B $(BENCH_DEVLIBS) -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=MinSizeRel \
	  -DBINDLE_DEVICE_LIBS=$(abspath $(BENCH_DEVLIBS)) $(CMAKE_ARGS)
	cmake --build $(BENCH_DEVLIBS) -j $(JOBS) --target bindle bindle-libs-floor

# The order in which the daemon first runs its functions, which the linker
# follows for the e-reader's library set: cmake/link-order/, one file per
# processor (x86-64 for the bench's twin, ARMv7 for the reader), each made
# by running that build's daemon under qemu (tests/bench/link_order.py).
# Made again after changes that move much code: a stale order costs memory,
# never correctness.
link-order: bench-devlibs device $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target bindle-standin kobo-fixture
	scripts/sandbox.sh /usr/bin/python3 tests/bench/link_order.py $(BUILD) $(BENCH_DEVLIBS) cmake/link-order/x86_64.txt
	scripts/sandbox.sh /usr/bin/python3 tests/bench/link_order.py $(BUILD) $(DEVICE_BUILD) cmake/link-order/armv7l.txt

# The passes over the large library while a writer holds it open in WAL
# mode (no change, reading position touched), each beside cp in the same run.
bench-read: deps
	cmake -S . -B build-bench $(BENCH_FLAGS) $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS) --target bindle bindle-standin kobo-fixture kobo_bench
	scripts/sandbox.sh /usr/bin/python3 tests/bench/library_read_bench.py build-bench

# The pass that follows library changes: a highlight's time to reach the
# service with Wi-Fi on, a reading session's passes and CPU time, and the
# wake-ups of library writes with Wi-Fi down. About 40 minutes with the
# defaults; WATCH_BENCH_ARGS="medium 1" shortens both stretches to a minute.
WATCH_BENCH_ARGS ?= medium 5
bench-watch: deps
	cmake -S . -B build-bench $(BENCH_FLAGS) $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS) --target bindle bindle-standin kobo-fixture
	scripts/sandbox.sh /usr/bin/python3 tests/bench/library_watch_bench.py build-bench $(WATCH_BENCH_ARGS)

# Every build folder that a target above makes.
clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-tsan build-bench $(BENCH_DEVLIBS) $(DEVICE_BUILD)
