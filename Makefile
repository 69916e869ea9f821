# Entry points named by the README.
#   make test   installs what is missing, builds with ASan/UBSan and runs every test
#   make bench  builds and runs the benchmarks (optimised build)
#   make fuzz   builds the libFuzzer targets with clang
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps test build run bench fuzz clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O0" -DQUIL_SANITIZE=ON
	cmake --build $(BUILD) -j $(JOBS)

# Runs the installer on a local root (target solo, daemon not started) and lists what it
# wrote. The run ends at the first step whose subsystem is not built yet (exit 255), so
# make carries on to show the files.
run: build
	-$(BUILD)/tools/hox-installer/hox-installer --root $(CURDIR)/quil-root --target solo --no-start
	@echo "files written under quil-root:"; find quil-root -type f | sort

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIL_BUILD_TESTS=OFF -DQUIL_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/*_bench; do $$b; done

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_BUILD_TESTS=OFF -DQUIL_BUILD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-bench build-fuzz
