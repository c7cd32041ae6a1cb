# make run   - build the daemon and start it in the foreground
# make test  - build and run every test under the sanitizers, and the fuzz targets
#              (the ThreadSanitizer build compiles in the background at idle priority)
# make check - the plain build's tests, for a quick local round
# make build-stats - CPU seconds of each phase of the last make test, then of a clean plain build and its slowest files

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
# A quarter of a sanitizer test run is spent waiting (on fake servers, child
# programs and the timeouts under test), so CTest keeps one test more than
# there are cores: on two cores that took the AddressSanitizer suites from
# 490 s to 398 s, at the same CPU time.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) + 1 )))
CTEST_ARGS = --output-on-failure -j $(TEST_JOBS) --timeout 600
CTEST      = ctest $(CTEST_ARGS)

.PHONY: setup configure build run check test test-asan test-tsan tsan-compile tsan-run test-fuzz build-stats clean map-count

# SETUP_DONE: set by `make test` for the makes it starts, once it has run it.
setup:
	@[ -n "$(SETUP_DONE)" ] || scripts/setup.sh

# Configure every time: module and test folders are found when CMake runs.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the daemon: starting it needs none of the tests or benchmarks.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target orvo-daemon
	@scripts/run-daemon.sh $(BUILD)/daemon/orvo-daemon $(ARGS)

# The suites that start real agent programs run in a pass of their own, first
# (scripts/ctest-passes.sh).
CTEST_PASSES = $(CURDIR)/scripts/ctest-passes.sh $(CTEST_ARGS)

check: build
	cd $(BUILD) && $(CTEST_PASSES)

# One clang build holds the AddressSanitizer and UndefinedBehaviorSanitizer
# tests and the fuzz targets (scripts/sanitize-configure.sh), so that its
# libraries compile once for both. The sanitizer builds keep line tables only
# (-g1): reports still name every frame's file and line, at about a fifth less
# compile time than full -g.
# A burst of requests starts thousands of request threads (none waits for
# another), and under a sanitizer each thread holds several memory mappings:
# Debian's default of 65530 mappings per process is then too few. Raised only
# where this user may, and never lowered.
MAP_COUNT = /proc/sys/vm/max_map_count
map-count:
	@if [ -w $(MAP_COUNT) ] && [ "$$(cat $(MAP_COUNT))" -lt 262144 ]; then echo 262144 > $(MAP_COUNT); fi

# Each phase records the CPU seconds of its compile and of its run in its
# build folder (scripts/phase-time.sh); `make build-stats` prints them.
PHASE = $(CURDIR)/scripts/phase-time.sh

# clang checks for use after return by giving each thread a fake stack, by
# default 1 MiB for each frame size. The request bursts of the server tests
# start thousands of threads, and filling those fake stacks took about a
# tenth of the run's CPU time (half of the hub suite's). 64 KiB each keeps
# the check; a returned frame is only reused sooner.
ASAN_RUN_OPTIONS = detect_leaks=1:abort_on_error=1:max_uar_stack_size_log=16

test-asan: setup map-count
	scripts/sanitize-configure.sh $(ASAN_BUILD)
	$(PHASE) $(ASAN_BUILD)/phases.txt asan-compile cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PHASE) phases.txt asan-run $(CTEST_PASSES)

# The threads of the server: the daemon, hub and end-to-end tests under
# ThreadSanitizer, one CTest entry per suite like the other builds.
# clang at -O0, as the other sanitizer build: it compiled these targets in a
# seventh less CPU time than g++ at -Og, and they ran in the same time.
TSAN_MODULES = base daemon e2e e2e_hub e2e_core providers_deepseek
empty :=
space := $(empty) $(empty)
tsan-compile:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_TSAN=ON -DORVO_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null
	$(PHASE) $(TSAN_BUILD)/phases.txt tsan-compile \
	  cmake --build $(TSAN_BUILD) -j $(JOBS) --target orvo-daemon $(addprefix test_,$(TSAN_MODULES))

tsan-run: map-count
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(PHASE) phases.txt tsan-run $(CTEST) -R '^($(subst $(space),|,$(TSAN_MODULES)))\.'

test-tsan: setup
	$(MAKE) --no-print-directory tsan-compile
	$(MAKE) --no-print-directory tsan-run

test-fuzz: setup
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  JOBS=$(JOBS) ORVO_PHASE_FILE=$(abspath $(ASAN_BUILD))/phases.txt scripts/fuzz.sh $(ASAN_BUILD); fi

# The AddressSanitizer tests spend about a third of their time waiting
# (for agent programs, fake servers and the timeouts under test) with the
# cores idle. The ThreadSanitizer build compiles in that time: from the start
# of `make test`, in the background, at idle priority (scripts/idle.sh), so
# that it takes only CPU time nothing else wants and does not slow the timed
# children of a test. Its output is shown once it is done; the
# ThreadSanitizer tests run last, so that the log ends with a CTest summary.
# The plain build's tests are `make check`: the sanitizer builds run the same
# tests with their checks on, and a third build would double the time of
# `make test` on a two-core machine.
IDLE_COMPILE_LOG = $(TSAN_BUILD)/idle-compile.log
test: setup map-count
	@mkdir -p $(TSAN_BUILD); \
	setsid -w scripts/idle.sh $(MAKE) SETUP_DONE=1 --no-print-directory tsan-compile >$(IDLE_COMPILE_LOG) 2>&1 & compile=$$!; \
	trap 'kill -TERM -$$compile 2>/dev/null' EXIT INT TERM; \
	$(MAKE) --no-print-directory SETUP_DONE=1 test-fuzz test-asan || exit 1; \
	echo "make test: waiting for the ThreadSanitizer build"; \
	status=0; wait $$compile || status=$$?; trap - EXIT INT TERM; \
	cat $(IDLE_COMPILE_LOG); \
	if [ $$status -ne 0 ]; then echo "make test: the ThreadSanitizer build failed ($$status)" >&2; exit 1; fi; \
	$(MAKE) --no-print-directory SETUP_DONE=1 tsan-run

build-stats: setup
	JOBS=$(JOBS) ASAN_BUILD=$(ASAN_BUILD) TSAN_BUILD=$(TSAN_BUILD) scripts/build-stats.sh build-stats

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-stats
