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
# RelWithDebInfo for working on the code; CI builds Release (make test package BUILD_TYPE=Release).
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

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja $(META) -DMORV_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR)
	ctest --test-dir $(ASAN_DIR) $(CTEST_FLAGS)

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja $(META) -DMORV_SANITIZE=thread
	cmake --build $(TSAN_DIR)
	TSAN_OPTIONS="halt_on_error=1" ctest --test-dir $(TSAN_DIR) $(CTEST_FLAGS)

# Micro-benchmarks, the control interface under load, then the end-to-end throughput runs.
bench: build
	$(BUILD_DIR)/bin/bench_decode --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	$(BUILD_DIR)/bin/bench_serialize --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	$(BUILD_DIR)/bin/bench_send --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	$(BUILD_DIR)/bin/bench_http 2>/dev/null
	bench/throughput/throughput.py --build $(BUILD_DIR) --seconds 10 --runs 3

# The Debian package of the build, stripped, in $(BUILD_DIR) (docs/operations.md installs it).
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
