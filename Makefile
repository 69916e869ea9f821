# Entry points named by the README.
#   make test   installs what is missing, builds with ASan/UBSan and runs every test
#               once (each test executable runs as a few gtest shards); a failed test
#               is a failure
#   make test-release  builds the transport's tests in an optimised build (no
#               sanitizers) and runs each once: a case that reads the real clock where it
#               means its own, or waits on an event's timing, shows there
#   make bench  builds and runs the benchmarks (optimised build)
#   make fuzz   builds the libFuzzer targets with clang
#   make fuzz-check  builds them (quicker, -O0) and runs each once over its seed corpus (CI)
#   make fuzz-campaign  builds them (-O1) and runs each for FUZZ_TIME seconds
#   make tsan   builds the threaded components' tests under ThreadSanitizer and runs them
#   make compdb writes build-compdb/compile_commands.json, one entry per source (for tools)
#   make syntax-check  compiles every source on its own (-fsyntax-only); run it before a
#               submission that changes includes
#   make names-check  fails where two files of one unity batch define one file-local name,
#               or a product source keeps helpers outside a namespace named after it
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps test test-release build run demo-peers bench fuzz fuzz-check fuzz-campaign tsan compdb syntax-check names-check clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" -DQUIL_SANITIZE=ON
	cmake --build $(BUILD) -j $(JOBS)

# Runs a whole install on a local root (target solo): a local package repository with a
# demo hox-daemon package is put under quil-root/repo_store first, then the installer
# writes the configuration, loads the daemon environment, installs the package and
# starts the stand-in daemon. Lists what it wrote.
# The files the installer wrote: newer than the mark set once the demo repository is in
# place (the daemon's own daemon.pid left out: the daemon writes it after it started).
run: build
	bash scripts/demo-repo.sh $(CURDIR)/quil-root
	@touch $(BUILD)/.run-mark
	$(BUILD)/tools/hox-installer/hox-installer --root $(CURDIR)/quil-root --target solo
	@echo "files written by the installer under quil-root:"; \
	  find quil-root -newer $(BUILD)/.run-mark \( -type f -o -type l \) ! -name daemon.pid | sort
	@echo "the demo daemon stays up for two minutes (its pid: quil-root/services/hox-daemon/daemon.pid)"

# Starts the peers of the modes that need them (the meta-service stand-in with the
# service lists and an application, and a named-data holder keeping their packages),
# prepares a root for each mode under DEMO_ROOT (quil-root-peers by default) and prints
# the command of each mode; serves until Ctrl-D or Ctrl-C and then ends the peers.
DEMO_ROOT ?= $(CURDIR)/quil-root-peers
demo-peers: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" -DQUIL_SANITIZE=ON -DQUIL_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target hox-installer sync_repo_holder
	bash scripts/demo-peers.sh $(DEMO_ROOT) $(BUILD)/bench/sync_repo_holder

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The transport's test executables in an optimised build without sanitizers, in their own
# folder: the sanitized build runs several times slower, which hides a case that races
# the code it tests. Each executable runs as its gtest shards, like `make test`.
REL_BUILD ?= build-rel
test-release: deps
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_BUILD) -j $(JOBS) --target quil_zav_tests
	cd $(REL_BUILD) && ctest --output-on-failure -j $(JOBS) -R '^quil_zav_'

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIL_BUILD_TESTS=OFF -DQUIL_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@failed=; for b in build-bench/bench/*_bench; do $$b || failed="$$failed $${b##*/}"; done; \
	  if [ -n "$$failed" ]; then echo "benches that failed:$$failed"; exit 1; fi

# The fuzz targets with clang (ASan and UBSan, line tables only), and only the libraries
# they link. make fuzz: build type Fuzz (-O1) in build-fuzz/, for fuzzing. make
# fuzz-check: build type FuzzCheck (-O0, half the compile time) in build-fuzz-check/,
# then each target once over its seed corpus (fuzz/corpus/<name>/) with the options of
# fuzz/<name>.options; a target that fails to build or fails on a seed fails it.
# FUZZ_RUN_ARGS go to every target.
# make fuzz-campaign: the Fuzz build's targets (FUZZ_TARGETS, default all), each for
# FUZZ_TIME seconds (default 600), JOBS at once, new inputs and crashes in a work folder
# that fuzz/run.sh names at the end. FUZZ_LONG=1 has the targets whose max_len is 64 KiB
# or more try inputs that long from the start (-len_control=0): seed-only and short runs
# never grow inputs past a few kilobytes. FUZZ_LONG=only runs only those targets.
FUZZ_BUILD ?= build-fuzz
FUZZ_CHECK_BUILD ?= build-fuzz-check
fuzz_tree = CC=clang-16 CXX=clang++-16 cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) -DQUIL_BUILD_TESTS=OFF -DQUIL_BUILD_FUZZ=ON && \
	cmake --build $(1) -j $(JOBS) --target fuzz_targets
fuzz: deps
	$(call fuzz_tree,$(FUZZ_BUILD),Fuzz)

fuzz-check: deps
	$(call fuzz_tree,$(FUZZ_CHECK_BUILD),FuzzCheck)
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_CHECK_BUILD)/fuzz -- -runs=0 $(FUZZ_RUN_ARGS)

FUZZ_TIME ?= 600
FUZZ_LONG ?= 0
FUZZ_TARGETS ?=
fuzz-campaign: fuzz
	FUZZ_JOBS=$(JOBS) FUZZ_LONG=$(FUZZ_LONG) bash fuzz/run.sh $(FUZZ_BUILD)/fuzz $(FUZZ_TARGETS) -- \
	  -max_total_time=$(FUZZ_TIME) $(FUZZ_RUN_ARGS)

# The threaded components' tests under ThreadSanitizer (-O1, no ASan: the two do not
# mix; -Wno-tsan quiets g++'s note that TSan does not model the fences Asio uses), in
# their own folder, built with 3 jobs: the transport, daemon supervision, the bind
# controller and its HTTP server (hox-control, quil-http-server, quil-util and
# quil-async-h1), diagnostics,
# the utilities and platform layer, and the named-data and chunk clients. Every executable runs even when one
# fails; a reported race fails the run (TSan exits non-zero at the end of a run that
# reported one), and so does a failed case. TSAN_TEST_ARGS goes to every executable.
TSAN_BUILD ?= build-tsan
TSAN_TESTS = component/quil-zav/quil_zav_protocol_tests \
  component/quil-zav/quil_zav_interface_tests \
  component/quil-zav/quil_zav_tunnel_tests \
  component/quil-zav/quil_zav_sn_tests \
  component/quil-zav/quil_zav_builder_tests \
  component/quil-zav/quil_zav_stream_tests \
  component/quil-zav/quil_zav_ndn_tests \
  component/quil-zav/quil_zav_stack_tests \
  service/hox-daemon/hox_daemon_tests \
  service/hox-daemon-named-data/hox_daemon_named_data_tests \
  service/hox-control/hox_control_tests \
  component/quil-util/quil_util_tests \
  component/quil-http-server/quil_http_server_tests \
  quil-async-h1/quil_async_h1_tests \
  component/quil-debug/quil_debug_tests \
  component/quil-platform/quil_platform_tests \
  tools/quil-client/quil_client_tests \
  tools/quil-chunk-client/quil_chunk_client_tests
# Cases that cannot run under TSan are left out per executable: TSAN_SKIP_<executable>
# holds their gtest patterns (joined by ':'), beside a comment saying why.
# One executable's run: its skipped cases filtered out; a failure is noted, not fatal.
tsan_run = echo "== $(1)"; \
	  QUIL_WAITER_ROUNDS=1000000 TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ./$(1) $(if $(TSAN_SKIP_$(notdir $(1))),--gtest_filter=-$(TSAN_SKIP_$(notdir $(1)))) $(TSAN_TEST_ARGS) \
	  || failed="$$failed $(notdir $(1))";
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= -DQUIL_SANITIZE=OFF \
	  -DCMAKE_C_FLAGS="-fsanitize=thread -O1 -g -fno-omit-frame-pointer" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g -fno-omit-frame-pointer -Wno-tsan" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build $(TSAN_BUILD) -j 3 --target $(notdir $(TSAN_TESTS))
	cd $(TSAN_BUILD) && failed=""; $(foreach t,$(TSAN_TESTS),$(call tsan_run,$(t))) \
	if [ -n "$$failed" ]; then echo "ThreadSanitizer run failed:$$failed"; exit 1; fi; \
	echo "ThreadSanitizer run: no race reported, every case passed"

# The unity build's own compile database names the batch files only; tools that read one
# entry per source (clangd, clang-tidy, the syntax check below) use this tree, which is
# configured and never built. Its generated headers (if any) come from a configure run.
COMPDB_BUILD ?= build-compdb
compdb: deps
	cmake -S . -B $(COMPDB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIL_UNITY=OFF \
	  -DQUIL_BUILD_TESTS=ON -DQUIL_BUILD_BENCH=ON >/dev/null
	@echo "$(COMPDB_BUILD)/compile_commands.json: one entry per source"

# Every source compiles alone, whatever batch the unity build puts it in.
# SYNTAX_RECENT=N checks only the sources changed in the last N commits.
syntax-check: compdb
	python3 scripts/syntax-check.py $(COMPDB_BUILD)/compile_commands.json $(JOBS) \
	  $(if $(SYNTAX_RECENT),--recent $(SYNTAX_RECENT))

# No two files of a unity batch define one file-local name (in an anonymous namespace or
# static at namespace scope): the batches merge such names without an error. A product
# source's anonymous namespace stands in a namespace named after its file. Reads the
# batch lists of a unity tree that is configured, never built; the clashes left in code
# that is being reworked are listed in scripts/names-allow.txt.
NAMES_BUILD ?= build-names
names-check: deps
	cmake -S . -B $(NAMES_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIL_UNITY=ON \
	  -DQUIL_BUILD_TESTS=ON -DQUIL_BUILD_BENCH=ON >/dev/null
	python3 scripts/names_check_test.py -q
	python3 scripts/names-check.py $(NAMES_BUILD) --allow scripts/names-allow.txt

clean:
	rm -rf $(BUILD) $(REL_BUILD) build-bench $(FUZZ_BUILD) $(FUZZ_CHECK_BUILD) $(COMPDB_BUILD) $(NAMES_BUILD)
