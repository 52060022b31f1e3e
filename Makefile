# Every target does its own set-up from a fresh clone: dependencies, configure, build, then run.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j2

# Build metadata: reproducible builds set SOURCE_DATE_EPOCH; Git fills URL and hash when it can.
GIT_URL := $(shell git config --get remote.origin.url 2>/dev/null)
GIT_HASH := $(shell git rev-parse HEAD 2>/dev/null)
META := -DbuildMetaBuildTime="$(SOURCE_DATE_EPOCH)" -DbuildMetaGitURL="$(GIT_URL)" -DbuildMetaGitHash="$(GIT_HASH)"
# The project's own builds treat every warning as an error; a plain cmake configure does not.
META += -DMORV_WERROR=ON

SERVICE = $(BUILD_DIR)/bin/morv-tervala-ondrith
# RelWithDebInfo for working on the code; CI tests a Release build (make test BUILD_TYPE=Release).
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all deps build run test test-asan test-tsan bench package clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(META) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR)

CONTROL_PORT ?= 22000
DATA_PORT ?= 22001

# The service on the simulated detector, network output on the default ports, in the foreground.
run: build
	@echo "morv-tervala-ondrith on the simulated detector (examples/simulator.ini). In another terminal:"
	@echo "  $(BUILD_DIR)/bin/morv-receive -port $(DATA_PORT) -series 1 &"
	@echo "  curl -X PUT -d '{\"value\": 3000}' http://localhost:$(CONTROL_PORT)/v1/config/exposure-time"
	@echo "  curl -X POST http://localhost:$(CONTROL_PORT)/v1/start"
	@echo "Stop the service with Ctrl-C."
	cd $(BUILD_DIR) && ./bin/morv-tervala-ondrith serve -control-port $(CONTROL_PORT) -data-port $(DATA_PORT) \
	  $(CURDIR)/examples/simulator.ini

test: build
	ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

# The sanitizer builds optimise at -O1, as the sanitizers' own documentation suggests, and keep
# line tables only (-g1): their reports name functions and lines, and compiling takes about 40 %
# less time than at -O2 with full debug information.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja $(META) $(SANITIZE_FLAGS) -DMORV_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR)
	ctest --test-dir $(ASAN_DIR) $(CTEST_FLAGS)

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja $(META) $(SANITIZE_FLAGS) -DMORV_SANITIZE=thread
	cmake --build $(TSAN_DIR)
	TSAN_OPTIONS="halt_on_error=1" ctest --test-dir $(TSAN_DIR) $(CTEST_FLAGS)

# Every figure of docs/engineering/performance.md, in its order: micro-benchmarks, the control interface
# (three runs, then under a 5 M events/s series), the end-to-end runs (with the simulator's share
# measured alone), then with the HDF5 writer, then the Python client against morv-receive.
bench: build
	$(BUILD_DIR)/bin/bench_decode --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BUILD_DIR)/bin/bench_serialize --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BUILD_DIR)/bin/bench_parse --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BUILD_DIR)/bin/bench_send --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	taskset -c 0,1 $(BUILD_DIR)/bin/bench_pipeline 60000000 50000 3
	for run in 1 2 3; do $(BUILD_DIR)/bin/bench_http 2>/dev/null || exit 1; done
	bench/throughput/throughput.py --build $(BUILD_DIR) --rate 5000000 --http-load --seconds 10 --runs 3
	bench/throughput/throughput.py --build $(BUILD_DIR) --seconds 10 --runs 3 --sim-alone
	bench/throughput/throughput.py --build $(BUILD_DIR) --rate 1000000 --rate 5000000 --seconds 10 --runs 3 --writer
	bench/python/client_throughput.py --build $(BUILD_DIR) --rate 5000000 --rate max --seconds 3 --runs 3

# The Debian package of the build, stripped, in $(BUILD_DIR) (docs/operations.md installs it).
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# libFuzzer targets in a clang build of their own (AddressSanitizer and UBSan), each for
# FUZZ_SECONDS on its checked-in seeds plus a working corpus in $(FUZZ_DIR)/corpus/<target>,
# FUZZ_JOBS of them at a time. Crashing inputs land in $(FUZZ_DIR)/crashes/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)
FUZZ_CXX ?= clang++-19
FUZZ_CC ?= clang-19
FUZZ_TARGETS ?= decoder_fuzz:src/decoder/fuzz_corpus \
  commands_fuzz:src/cmd/morv-tervala-ondrith/fuzz_corpus \
  ini_fuzz:sim/fuzz_corpus \
  json_body_fuzz:src/httpserver/fuzz_corpus/json_body \
  http_fuzz:src/httpserver/fuzz_corpus/http \
  receive_fuzz:tools/morv-receive/fuzz_corpus

.PHONY: fuzz soak
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DMORV_FUZZ=ON
	cmake --build $(FUZZ_DIR) --target fuzz
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The service under a long run of series, with control-interface load; see tests/soak/soak.py.
SOAK_DIR ?= build-soak
SOAK_SERIES ?= 500
SOAK_FLAGS ?=

soak: deps
	cmake -S . -B $(SOAK_DIR) -G Ninja $(META) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(SOAK_DIR) --target morv-tervala-ondrith morv-receive scTDC
	tests/soak/soak.py --build $(SOAK_DIR) --series $(SOAK_SERIES) $(SOAK_FLAGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
