# The two commands: `make run` and `make test`. Every target installs what is
# missing first (scripts/deps.sh), so a fresh Debian 12 machine needs nothing else.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-build bench clean

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLOT_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@scripts/run.sh build/release

test-build: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLOT_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/test -j $(JOBS)

test: test-build
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLOT_TESTS=OFF -DQUILLOT_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@scripts/bench.sh build/bench

clean:
	rm -rf build
