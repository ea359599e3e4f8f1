# The two commands: `make run` and `make test`. Every target installs what is
# missing first (scripts/deps.sh), so a fresh Debian 12 machine needs nothing else.
# `make test` builds the release and the test builds (a compiler warning fails
# it; the test build compiles the benchmarks too, so they cannot fall behind),
# runs every test under ASan and UBSan, then the tests of the threaded modules
# under ThreadSanitizer (`make test-tsan` alone).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-build test-tsan bench clean

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLOT_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@scripts/run.sh build/release

test-build: deps
	@JOBS=$(JOBS) scripts/quiet-build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQUILLOT_TESTS=OFF $(CMAKE_FLAGS)
	@JOBS=$(JOBS) scripts/quiet-build.sh build/test -DCMAKE_BUILD_TYPE=Debug -DQUILLOT_SANITIZE=ON -DQUILLOT_BENCH=ON $(CMAKE_FLAGS)

test: test-build
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory test-tsan

# The labels of the modules with threads of their own; GTK and WebKit, which
# are not built with ThreadSanitizer, are suppressed in tests/tsan.supp.
TSAN_LABELS := sshx|tunnel|gui|runner|fsx|sessionlog|history
# GCC 12's ThreadSanitizer cannot map its shadow memory under the widest
# address randomisation; switched off for the run where the system allows it.
NO_ASLR = $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

test-tsan: deps
	@JOBS=$(JOBS) scripts/quiet-build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLOT_TSAN=ON $(CMAKE_FLAGS)
	@cd build/tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 $(TSAN_OPTIONS)" \
		$(NO_ASLR) ctest --output-on-failure -j $(JOBS) --timeout 600 -L '$(TSAN_LABELS)'

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLOT_TESTS=OFF -DQUILLOT_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@scripts/bench.sh build/bench

clean:
	rm -rf build
